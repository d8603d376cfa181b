"""Snapshot (_bf_to_bytes), restore (_set_state, and __setstate__ on its
way there) and the override rule. What could crash a faulty build is in
tests/hazards/test_persistence.py."""
import sys

import pytest

import skorvel

from tests.support.filters import assert_restore_reported, loaded, state_args
from tests.support.model import bit_array_bytes
from tests.support.processes import run_child

F = skorvel.SkorvelBloomFilter

ENTITIES = ["New York", "Los Angeles City", "berlin", "  Rio de Janeiro  "]
TEXTS = [
    "I flew from New York to los angeles city via BERLIN",
    "rio de janeiro is not rio de  janeiro",
    "nothing here at all",
    "",
]


# --- snapshot --------------------------------------------------------------


@pytest.mark.parametrize("size,error", [(1000, 0.01), (5000, 0.001), (1234, 0.5)])
def test_snapshot_of_fresh_filter_is_zero_array_of_libbloom_length(size, error):
    b = F(size, error)._bf_to_bytes()
    assert type(b) is bytes
    assert b == bytes(bit_array_bytes(size, error))


def test_snapshot_changes_with_add_and_never_constructed_is_empty():
    f = F(1000, 0.01)
    f.add("x")
    assert any(f._bf_to_bytes())
    assert F.__new__(F)._bf_to_bytes() == b""
    assert F(1000, 1.0)._bf_to_bytes() == b""  # saturated: no bits at all


# --- restore ---------------------------------------------------------------


def test_restore_into_new_object_answers_as_original():
    f = loaded(ENTITIES, size=2000)
    g = F.__new__(F)
    assert g._set_state(**f.__getstate__()) is None
    assert g._bf_to_bytes() == f._bf_to_bytes()
    assert g.in_memory_set is f.in_memory_set
    assert g.sliding_window_max_size == 3
    for t in TEXTS:
        assert g.find_all(t) == f.find_all(t)


def test_restore_replaces_everything_on_a_live_filter():
    f = loaded(ENTITIES, size=2000)
    other = F(1000, 0.01)
    other.add("Paris")
    old_set = f.in_memory_set
    new_set = set()
    f._set_state(other._bf_to_bytes(), 1000, 0.01, 1, False, new_set)
    assert f.in_memory_set is new_set and f.in_memory_set is not old_set
    assert f.use_in_memory_set is False and f.sliding_window_max_size == 1
    assert f.find_all("paris and new york") == {"Paris"}
    assert f.__getstate__()["size"] == 1000


def test_longer_snapshot_restores_its_prefix(stderr_of):
    f = loaded(ENTITIES, size=2000)
    b, size, error, words, use, s = state_args(f)
    g = F.__new__(F)
    assert stderr_of(lambda: g._set_state(b + b"\xff" * 50, size, error, words, use, s)) == ""
    assert g._bf_to_bytes() == b


def test_none_snapshot_is_reported_and_leaves_empty_filter(stderr_of):
    f = loaded(ENTITIES, size=2000)
    s = set()
    result = []
    err = stderr_of(lambda: result.append(f._set_state(None, 1000, 0.01, 0, False, s)))
    assert result == [None]
    assert_restore_reported(err, "TypeError: expected bytes, NoneType found")
    assert isinstance(sys.last_value, TypeError)
    assert str(sys.last_value) == "expected bytes, NoneType found"
    assert f._bf_to_bytes() == bytes(bit_array_bytes(1000, 0.01))
    assert f.sliding_window_max_size == 0 and f.use_in_memory_set is False
    assert f.in_memory_set is s
    assert f.find_all("new york") == set()


def test_error_path_with_default_hooks_prints_twice_and_returns_none():
    proc = run_child("""
        import sys, skorvel
        f = skorvel.SkorvelBloomFilter(1000, 0.01)
        r = f._set_state(None, 1000, 0.01, 0, False, set())
        print(r, type(sys.last_value).__name__, sys.last_value, sys.exc_info()[0])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "None TypeError expected bytes, NoneType found None\n"
    assert_restore_reported(proc.stderr, "TypeError: expected bytes, NoneType found")
    # The display comes first, the unraisable report second.
    assert proc.stderr.index("TypeError") < proc.stderr.index("Exception ignored in")


def test_short_snapshot_is_refused_without_reading_past_it(stderr_of):
    f = loaded(ENTITIES, size=2000)
    g = F(1000, 0.01)
    err = stderr_of(lambda: g._set_state(b"\xff" * 10, 1000, 0.01, 3, True, set()))
    assert_restore_reported(err, "ValueError: bf_bytes holds 10 bytes, the Bloom filter needs %d"
                            % bit_array_bytes(1000, 0.01))
    assert g._bf_to_bytes() == bytes(bit_array_bytes(1000, 0.01))
    assert g.sliding_window_max_size == 3
    assert f.find_all("new york")  # unrelated filter untouched


def test_saturated_restore_answers_every_candidate():
    g = F.__new__(F)
    g._set_state(b"", 1000, 1.0, 2, False, set())
    assert g._bf_to_bytes() == b""
    assert g.find_all("Any Words") == {"Any", "Words", "Any Words"}


# --- binding, conversion and refusals of _set_state -------------------------

SNAP = F(1000, 0.01)._bf_to_bytes()
COUNT = "_set_state() takes exactly 6 positional arguments (%d given)"


class BytesSub(bytes):
    pass


class Nine(object):
    def __int__(self):
        return 9


def call(*args, **kwargs):
    return args, kwargs


def state_with(**changes):
    """The state of a filter other than the one under test (another size,
    more entities), with ``changes``: a new value, or KeyError to drop the key."""
    s = loaded(ENTITIES + ["Ünïcödé Straße"], size=3000).__getstate__()
    for k, v in changes.items():
        if v is KeyError:
            del s[k]
        else:
            s[k] = v
    return s


def with_extra(s, key, value):
    s[key] = value
    return s


# Refused restores, called directly (_set_state) or with a state dictionary
# (__setstate__, which calls _set_state with its items as keywords).
@pytest.mark.parametrize("path,arguments,exc,message", [
    ("_set_state", call(SNAP, 1000, 0.01, 0, False), TypeError, COUNT % 5),
    ("_set_state", call(SNAP, 1000, 0.01, 0, False, set(), 1), TypeError, COUNT % 7),
    ("_set_state", call(bf_bytes=SNAP, error_rate=0.01, max_word_amount_per_entity=0,
                        use_in_memory_set=False, in_memory_set=set()), TypeError, COUNT % 1),
    ("_set_state", call(SNAP, 1000, 0.01, 0, False, set(), size=1), TypeError,
     "_set_state() got multiple values for keyword argument 'size'"),
    ("_set_state", call(SNAP, 1000, 0.01, 0, False, set(), sizes=1), TypeError,
     "_set_state() got an unexpected keyword argument 'sizes'"),
    ("_set_state", call(SNAP, 2 ** 31, 0.01, 0, False, set()), OverflowError,
     "value too large to convert to int"),
    ("_set_state", call(SNAP, "1000", 0.01, 0, False, set()), TypeError,
     "an integer is required"),
    ("_set_state", call(SNAP, 1000, "0.01", 0, False, set()), TypeError, None),
    ("_set_state", call(SNAP, 1000, 0.01, -1, False, set()), OverflowError,
     "can't convert negative value to size_t"),
    ("_set_state", call(SNAP, 1000, 0.01, 2 ** 64, False, set()), OverflowError, None),
    ("_set_state", call(SNAP, 1000, 0.01, "3", False, set()), TypeError,
     "an integer is required"),
    ("_set_state", call(bytearray(SNAP), 1000, 0.01, 0, False, set()), TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got bytearray)"),
    ("_set_state", call(memoryview(SNAP), 1000, 0.01, 0, False, set()), TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got memoryview)"),
    ("_set_state", call(BytesSub(SNAP), 1000, 0.01, 0, False, set()), TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got BytesSub)"),
    ("__setstate__", call(None), TypeError, "argument after ** must be a mapping, not NoneType"),
    ("__setstate__", call(state_with(in_memory_set=KeyError)), TypeError, COUNT % 5),
    ("__setstate__", call(state_with(bf_bytes=KeyError)), TypeError, COUNT % 0),
    ("__setstate__", call(state_with(error_rate=KeyError, sizes=1)), TypeError, COUNT % 2),
    ("__setstate__", call(state_with(sizes=1)), TypeError,
     "_set_state() got an unexpected keyword argument 'sizes'"),
    ("__setstate__", call(with_extra(state_with(), 7, 1)), TypeError,
     "_set_state() keywords must be strings"),
    ("__setstate__", call(state_with(size=2 ** 40)), OverflowError,
     "value too large to convert to int"),
    ("__setstate__", call(state_with(size="x", error_rate="y")), TypeError,
     "an integer is required"),
    ("__setstate__", call(state_with(error_rate="y", max_word_amount_per_entity=-1)), TypeError,
     None),
    ("__setstate__", call(state_with(max_word_amount_per_entity=-1, bf_bytes=1)), OverflowError,
     "can't convert negative value to size_t"),
    ("__setstate__", call(state_with(max_word_amount_per_entity=None)), TypeError,
     "an integer is required"),
    ("__setstate__", call(state_with(bf_bytes=bytearray(3))), TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got bytearray)"),
    ("__setstate__", call(42), TypeError, None),  # dict(42) fails with its own message
])
def test_refused_restores_change_nothing(path, arguments, exc, message):
    f = loaded(ENTITIES, size=2000)
    before = f.__getstate__()
    found = [f.find_all(t) for t in TEXTS]
    args, kwargs = arguments
    with pytest.raises(exc) as info:
        getattr(f, path)(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    after = f.__getstate__()
    assert list(after) == list(before)
    for key in before:
        assert after[key] is before[key] or after[key] == before[key]
    assert f.in_memory_set is before["in_memory_set"]
    assert [f.find_all(t) for t in TEXTS] == found


@pytest.mark.parametrize("value,stored", [(3.9, 3), (True, 1), (Nine(), 9),
                                          (2 ** 64 - 1, 2 ** 64 - 1)])
def test_word_count_conversion(value, stored):
    f = F.__new__(F)
    f._set_state(SNAP, 1000, 0.01, value, False, set())
    assert type(f.sliding_window_max_size) is int
    assert f.sliding_window_max_size == stored


def test_keyword_and_positional_mix_binds_by_name():
    f = loaded(ENTITIES, size=2000)
    b, size, error, words, use, s = state_args(f)
    g = F.__new__(F)
    g._set_state(b, size, in_memory_set=s, use_in_memory_set=use, error_rate=error,
                 max_word_amount_per_entity=words)
    assert g._bf_to_bytes() == b and g.in_memory_set is s


# --- overrides -----------------------------------------------------------------


def test_set_state_override_with_super_runs_builtin_once():
    calls = []

    class Sub(F):
        def _set_state(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super(Sub, self)._set_state(*args, **kwargs)

    f = loaded(ENTITIES, size=2000)
    g = Sub.__new__(Sub)
    g.__setstate__(f.__getstate__())
    assert len(calls) == 1 and calls[0][0] == ()
    assert sorted(calls[0][1]) == sorted(f.__getstate__())
    assert g._bf_to_bytes() == f._bf_to_bytes()
    # The class's own method never looks for the override.
    F._set_state(g, *state_args(F(1000, 0.01)))
    assert len(calls) == 1
    assert g.find_all("new york") == set()


@pytest.mark.parametrize("result,exc,message", [
    ("abc", TypeError, "Expected bytes, got str"),
    (bytearray(b"a"), TypeError, "Expected bytes, got bytearray"),
    (BytesSub(b"a"), TypeError, "Expected bytes, got BytesSub"),
    (None, None, None),
    (b"raw", None, None),
])
def test_bf_to_bytes_override_result_is_checked(result, exc, message):
    class Sub(F):
        def _bf_to_bytes(self):
            return result

    f = Sub(1000, 0.01)
    if exc is None:
        assert f.__getstate__()["bf_bytes"] is result
    else:
        with pytest.raises(exc) as info:
            f.__getstate__()
        assert str(info.value) == message
    # The class's own method always gives the real snapshot.
    assert F._bf_to_bytes(f) == bytes(bit_array_bytes(1000, 0.01))


def test_bf_to_bytes_override_may_use_super_and_raise():
    class Sub(F):
        fail = False

        def _bf_to_bytes(self):
            if self.fail:
                raise KeyError("boom")
            return b"<" + super(Sub, self)._bf_to_bytes() + b">"

    f = Sub(1000, 0.01)
    assert f.__getstate__()["bf_bytes"] == b"<" + bytes(bit_array_bytes(1000, 0.01)) + b">"
    f.fail = True
    with pytest.raises(KeyError):
        f.__getstate__()


def override(tag):
    def _bf_to_bytes(self=None):
        return tag
    return _bf_to_bytes


def test_override_cache_sees_every_change():
    """Each change comes after a call that could have been remembered."""
    class B(F):
        pass

    class C(B):
        pass

    class B2(F):
        pass

    class Bare(F):  # no instance dictionary
        __slots__ = ()

    class Slotted(Bare):
        __slots__ = ()

    c = C(1000, 0.01)
    other = C(1000, 0.01)
    slotted = Slotted(1000, 0.01)
    real = bytes(bit_array_bytes(1000, 0.01))

    def snap(obj):
        return obj.__getstate__()["bf_bytes"]

    flag = [False]

    def dynamic_getattribute(self, name):
        if name == "_bf_to_bytes" and flag[0]:
            return override(b"ga")
        return object.__getattribute__(self, name)

    def dynamic_property(self):
        return override(b"prop") if flag[0] else F._bf_to_bytes.__get__(self)

    steps = [
        # (change, object checked, expected snapshot)
        (lambda: setattr(C, "_bf_to_bytes", override(b"C1")), c, b"C1"),
        (lambda: setattr(C, "_bf_to_bytes", override(b"C2")), c, b"C2"),
        (lambda: delattr(C, "_bf_to_bytes"), c, real),
        (lambda: setattr(B, "_bf_to_bytes", override(b"B1")), c, b"B1"),
        (lambda: delattr(B, "_bf_to_bytes"), c, real),
        (lambda: setattr(Slotted, "_bf_to_bytes", override(b"S1")), slotted, b"S1"),
        (lambda: delattr(Slotted, "_bf_to_bytes"), slotted, real),
        (lambda: setattr(Bare, "_bf_to_bytes", override(b"B2")), slotted, b"B2"),
        (lambda: delattr(Bare, "_bf_to_bytes"), slotted, real),
        (lambda: setattr(c, "_bf_to_bytes", override(b"i1")), c, b"i1"),
        (lambda: None, other, real),
        (lambda: setattr(c, "_bf_to_bytes", override(b"i2")), c, b"i2"),
        (lambda: c.__dict__.update(x=1), c, b"i2"),
        (lambda: delattr(c, "_bf_to_bytes"), c, real),
        (lambda: c.__dict__.update(_bf_to_bytes=override(b"i3")), c, b"i3"),
        (lambda: c.__dict__.clear(), c, real),
        # Lookups whose outcome changes with no class or instance change.
        (lambda: setattr(C, "__getattribute__", dynamic_getattribute), c, real),
        (lambda: flag.__setitem__(0, True), c, b"ga"),
        (lambda: flag.__setitem__(0, False), c, real),
        (lambda: delattr(C, "__getattribute__"), c, real),
        (lambda: setattr(C, "_bf_to_bytes", property(dynamic_property)), c, real),
        (lambda: flag.__setitem__(0, True), c, b"prop"),
        (lambda: flag.__setitem__(0, False), c, real),
        (lambda: delattr(C, "_bf_to_bytes"), c, real),
        (lambda: setattr(c, "__class__", B), c, real),
        (lambda: setattr(B, "_bf_to_bytes", override(b"B3")), c, b"B3"),
        (lambda: setattr(C, "__bases__", (B2,)), other, real),
        (lambda: setattr(C, "__bases__", (B,)), other, b"B3"),
    ]
    assert snap(c) == real and snap(other) == real and snap(slotted) == real
    for i, (change, obj, expected) in enumerate(steps):
        snap(obj)  # the lookup that may be remembered
        change()
        assert snap(obj) == expected, i
        assert snap(obj) == expected, i  # and again, now possibly remembered


def test_instance_attribute_holding_own_method_counts_as_no_override():
    class Sub(F):
        pass

    f = Sub(1000, 0.01)
    g = Sub(2000, 0.01)
    f._bf_to_bytes = F._bf_to_bytes.__get__(g)  # the built-in, bound to another
    assert f.__getstate__()["bf_bytes"] == bytes(bit_array_bytes(1000, 0.01))
    f._bf_to_bytes = F._bf_to_bytes  # unbound descriptor: an override that fails
    with pytest.raises(TypeError):
        f.__getstate__()
