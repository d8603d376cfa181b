"""Snapshot (_bf_to_bytes), restore (_set_state) and the override rule."""
import math
import sys

import pytest

import skorvel

F = skorvel.SkorvelBloomFilter

ENTITIES = ["New York", "Los Angeles City", "berlin", "  Rio de Janeiro  "]
TEXTS = [
    "I flew from New York to los angeles city via BERLIN",
    "rio de janeiro is not rio de  janeiro",
    "nothing here at all",
    "",
]
CONTEXT = "skorvel.SkorvelBloomFilter._set_state"


def array_bytes(entries, error):
    """Length of the bit array libbloom sizes for these values."""
    bits = int(entries * (-math.log(error) / (math.log(2) ** 2)))
    return bits // 8 + (1 if bits % 8 else 0)


def loaded(cls=F, size=2000, error=0.01, exact=True):
    f = cls(size, error, exact)
    for e in ENTITIES:
        f.add(e)
    return f


def args_of(f):
    """The six _set_state arguments that rebuild `f`."""
    s = f.__getstate__()
    return [s[k] for k in ("bf_bytes", "size", "error_rate", "max_word_amount_per_entity",
                           "use_in_memory_set", "in_memory_set")]


@pytest.fixture
def stderr_of(capsys):
    """Runs a call under the default error display and unraisable hook.

    Returns what they wrote to stderr. The hooks are replaced around the call
    itself: some pytest versions reinstall their own between test phases.
    """
    def run(call):
        saved_excepthook = sys.excepthook
        saved_unraisablehook = getattr(sys, "unraisablehook", None)
        sys.excepthook = sys.__excepthook__
        if saved_unraisablehook is not None:
            sys.unraisablehook = sys.__unraisablehook__
        capsys.readouterr()
        try:
            call()
        finally:
            sys.excepthook = saved_excepthook
            if saved_unraisablehook is not None:
                sys.unraisablehook = saved_unraisablehook
        return capsys.readouterr().err
    return run


def assert_reported(err, message):
    """`message` went through the restore's error path exactly once."""
    assert err.count(message) == 2, err
    assert err.count("Exception ignored in: '%s'" % CONTEXT) == 1, err


# --- snapshot --------------------------------------------------------------


@pytest.mark.parametrize("size,error", [(1000, 0.01), (5000, 0.001), (1234, 0.5)])
def test_snapshot_of_fresh_filter_is_zero_array_of_libbloom_length(size, error):
    b = F(size, error)._bf_to_bytes()
    assert type(b) is bytes
    assert b == bytes(array_bytes(size, error))


def test_snapshot_changes_with_add_and_never_constructed_is_empty():
    f = F(1000, 0.01)
    f.add("x")
    assert any(f._bf_to_bytes())
    assert F.__new__(F)._bf_to_bytes() == b""
    assert F(1000, 1.0)._bf_to_bytes() == b""  # saturated: no bits at all


# --- restore ---------------------------------------------------------------


def test_restore_into_new_object_answers_as_original():
    f = loaded()
    g = F.__new__(F)
    assert g._set_state(**f.__getstate__()) is None
    assert g._bf_to_bytes() == f._bf_to_bytes()
    assert g.in_memory_set is f.in_memory_set
    assert g.sliding_window_max_size == 3
    for t in TEXTS:
        assert g.find_all(t) == f.find_all(t)


def test_restore_replaces_everything_on_a_live_filter():
    f = loaded(exact=True)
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
    f = loaded()
    b, size, error, words, use, s = args_of(f)
    g = F.__new__(F)
    assert stderr_of(lambda: g._set_state(b + b"\xff" * 50, size, error, words, use, s)) == ""
    assert g._bf_to_bytes() == b


def test_none_snapshot_is_reported_and_leaves_empty_filter(stderr_of):
    f = loaded()
    s = set()
    result = []
    err = stderr_of(lambda: result.append(f._set_state(None, 1000, 0.01, 0, False, s)))
    assert result == [None]
    assert_reported(err, "TypeError: expected bytes, NoneType found")
    assert isinstance(sys.last_value, TypeError)
    assert str(sys.last_value) == "expected bytes, NoneType found"
    assert f._bf_to_bytes() == bytes(array_bytes(1000, 0.01))
    assert f.sliding_window_max_size == 0 and f.use_in_memory_set is False
    assert f.in_memory_set is s
    assert f.find_all("new york") == set()


def test_error_path_with_default_hooks_prints_twice_and_returns_none():
    from conftest import run_child
    proc = run_child("""
        import sys, skorvel
        f = skorvel.SkorvelBloomFilter(1000, 0.01)
        r = f._set_state(None, 1000, 0.01, 0, False, set())
        print(r, type(sys.last_value).__name__, sys.last_value, sys.exc_info()[0])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "None TypeError expected bytes, NoneType found None\n"
    assert_reported(proc.stderr, "TypeError: expected bytes, NoneType found")
    # The display comes first, the unraisable report second.
    assert proc.stderr.index("TypeError") < proc.stderr.index("Exception ignored in")


def test_short_snapshot_is_refused_without_reading_past_it(stderr_of):
    f = loaded()
    g = F(1000, 0.01)
    err = stderr_of(lambda: g._set_state(b"\xff" * 10, 1000, 0.01, 3, True, set()))
    assert_reported(err, "ValueError: bf_bytes holds 10 bytes, the Bloom filter needs %d"
                    % array_bytes(1000, 0.01))
    assert g._bf_to_bytes() == bytes(array_bytes(1000, 0.01))
    assert g.sliding_window_max_size == 3
    assert f.find_all("new york")  # unrelated filter untouched


# Tampered values libbloom cannot size: reported, then the filter refuses to
# work instead of reaching libbloom. Run in a child: a faulty build crashes.
@pytest.mark.parametrize("size,error,message", [
    (999, 0.01, "ValueError: size must be at least 1000"),
    (0, 0.0, "ValueError: size must be at least 1000"),
    (-5, 0.01, "ValueError: size must be at least 1000"),
    (1000, 0.0, "ValueError: error_rate must be greater than 0"),
    (1000, float("nan"), "ValueError: error_rate must be greater than 0"),
    (1000, 2.0, "ValueError: error_rate must be greater than 0"),
    (1000, -0.5, "ValueError: error_rate must be greater than 0"),
    (2 ** 31 - 1, 0.01, "ValueError: a Bloom filter for 2147483647 entries"),
    (300000000, 1e-300, "ValueError: a Bloom filter for 300000000 entries"),
])
def test_tampered_sizes_are_reported_and_leave_unusable_filter(size, error, message):
    from conftest import run_child
    proc = run_child("""
        import pickle, skorvel
        F = skorvel.SkorvelBloomFilter
        f = F(1000, 0.01, True)
        f.add("new york")
        snap = f._bf_to_bytes()
        s = set()
        f._set_state(snap * 4, %d, float("%r"), 2, True, s)
        assert f.in_memory_set is s and f.sliding_window_max_size == 2
        assert f._bf_to_bytes() == b""
        for call in (lambda: f.add("x"), lambda: f.find_all("new york")):
            try:
                call()
            except RuntimeError as e:
                assert "not initialised" in str(e)
            else:
                raise AssertionError("no RuntimeError")
        g = pickle.loads(pickle.dumps(f))  # still picklable, reported again
        assert g._bf_to_bytes() == b""
        f.__init__(1000, 0.01)  # and usable again once constructed
        f.add("x")
        print("ok")
    """ % (size, error))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert proc.stderr.count(message) == 4, proc.stderr
    assert proc.stderr.count("Exception ignored in: '%s'" % CONTEXT) == 2


def test_saturated_restore_answers_every_candidate():
    g = F.__new__(F)
    g._set_state(b"", 1000, 1.0, 2, False, set())
    assert g._bf_to_bytes() == b""
    assert g.find_all("Any Words") == {"Any", "Words", "Any Words"}


# --- binding and conversion of _set_state ------------------------------------

SNAP = F(1000, 0.01)._bf_to_bytes()
COUNT = "_set_state() takes exactly 6 positional arguments (%d given)"


class BytesSub(bytes):
    pass


class Nine(object):
    def __int__(self):
        return 9


@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((SNAP, 1000, 0.01, 0, False), {}, TypeError, COUNT % 5),
    ((SNAP, 1000, 0.01, 0, False, set(), 1), {}, TypeError, COUNT % 7),
    ((), dict(bf_bytes=SNAP, error_rate=0.01, max_word_amount_per_entity=0,
              use_in_memory_set=False, in_memory_set=set()), TypeError, COUNT % 1),
    ((SNAP, 1000, 0.01, 0, False, set()), {"size": 1}, TypeError,
     "_set_state() got multiple values for keyword argument 'size'"),
    ((SNAP, 1000, 0.01, 0, False, set()), {"sizes": 1}, TypeError,
     "_set_state() got an unexpected keyword argument 'sizes'"),
    ((SNAP, 2 ** 31, 0.01, 0, False, set()), {}, OverflowError,
     "value too large to convert to int"),
    ((SNAP, "1000", 0.01, 0, False, set()), {}, TypeError, "an integer is required"),
    ((SNAP, 1000, "0.01", 0, False, set()), {}, TypeError, None),
    ((SNAP, 1000, 0.01, -1, False, set()), {}, OverflowError,
     "can't convert negative value to size_t"),
    ((SNAP, 1000, 0.01, 2 ** 64, False, set()), {}, OverflowError, None),
    ((SNAP, 1000, 0.01, "3", False, set()), {}, TypeError, "an integer is required"),
    ((bytearray(SNAP), 1000, 0.01, 0, False, set()), {}, TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got bytearray)"),
    ((memoryview(SNAP), 1000, 0.01, 0, False, set()), {}, TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got memoryview)"),
    ((BytesSub(SNAP), 1000, 0.01, 0, False, set()), {}, TypeError,
     "Argument 'bf_bytes' has incorrect type (expected bytes, got BytesSub)"),
])
def test_set_state_refusals_change_nothing(args, kwargs, exc, message):
    f = loaded()
    before = f.__getstate__()
    with pytest.raises(exc) as info:
        f._set_state(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    after = f.__getstate__()
    assert list(after) == list(before)
    for key in before:
        assert after[key] is before[key] or after[key] == before[key]
    assert f.in_memory_set is before["in_memory_set"]


@pytest.mark.parametrize("value,stored", [(3.9, 3), (True, 1), (Nine(), 9),
                                          (2 ** 64 - 1, 2 ** 64 - 1)])
def test_word_count_conversion(value, stored):
    f = F.__new__(F)
    f._set_state(SNAP, 1000, 0.01, value, False, set())
    assert type(f.sliding_window_max_size) is int
    assert f.sliding_window_max_size == stored


def test_keyword_and_positional_mix_binds_by_name():
    f = loaded()
    b, size, error, words, use, s = args_of(f)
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

    f = loaded()
    g = Sub.__new__(Sub)
    g.__setstate__(f.__getstate__())
    assert len(calls) == 1 and calls[0][0] == ()
    assert sorted(calls[0][1]) == sorted(f.__getstate__())
    assert g._bf_to_bytes() == f._bf_to_bytes()
    # The class's own method never looks for the override.
    F._set_state(g, *args_of(F(1000, 0.01)))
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
    assert F._bf_to_bytes(f) == bytes(array_bytes(1000, 0.01))


def test_bf_to_bytes_override_may_use_super_and_raise():
    class Sub(F):
        fail = False

        def _bf_to_bytes(self):
            if self.fail:
                raise KeyError("boom")
            return b"<" + super(Sub, self)._bf_to_bytes() + b">"

    f = Sub(1000, 0.01)
    assert f.__getstate__()["bf_bytes"] == b"<" + bytes(array_bytes(1000, 0.01)) + b">"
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
    real = bytes(array_bytes(1000, 0.01))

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
    assert f.__getstate__()["bf_bytes"] == bytes(array_bytes(1000, 0.01))
    f._bf_to_bytes = F._bf_to_bytes  # unbound descriptor: an override that fails
    with pytest.raises(TypeError):
        f.__getstate__()


# The table entry of _set_state is reached only by native callers; ctypes plays
# one. A faulty build may crash, so each runs in a child.
TABLE_PRELUDE = """
import ctypes, sys, io, skorvel
F = skorvel.SkorvelBloomFilter
ENTRY = ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                          ctypes.c_double, ctypes.c_size_t, ctypes.py_object,
                          ctypes.py_object)

def table_set_state(f, *args):
    # The table pointer follows the object header; set_state is its first slot.
    table = ctypes.c_void_p.from_address(id(f) + object.__basicsize__).value
    ENTRY(ctypes.c_void_p.from_address(table).value)(f, *args)

def captured(call):
    err, sys.stderr = sys.stderr, io.StringIO()
    try:
        call()
        return sys.stderr.getvalue()
    finally:
        sys.stderr = err

src = F(1000, 0.01, True)
src.add("new york")
SNAP = src._bf_to_bytes()
"""


def test_table_set_state_builtin_and_error_path(child):
    child(TABLE_PRELUDE + """
f = F.__new__(F)
s = set()
assert captured(lambda: table_set_state(f, SNAP, 1000, 0.01, 2, True, s)) == ""
assert f._bf_to_bytes() == SNAP and f.in_memory_set is s
assert f.sliding_window_max_size == 2
err = captured(lambda: table_set_state(f, None, 1000, 0.01, 0, False, s))
assert err.count("expected bytes, NoneType found") == 2, err
assert "Exception ignored in: 'skorvel.SkorvelBloomFilter._set_state'" in err
err = captured(lambda: table_set_state(f, SNAP, 10, 0.01, 0, False, s))
assert err.count("size must be at least 1000") == 2, err
assert f._bf_to_bytes() == b""
""")


def test_table_set_state_honours_override_and_its_changes(child):
    child(TABLE_PRELUDE + """
calls = []
class Sub(F):
    def _set_state(self, *args, **kwargs):
        calls.append((args, kwargs))
        super(Sub, self)._set_state(*args, **kwargs)

class Plain(F):
    pass

f = Sub.__new__(Sub)
s = set()
table_set_state(f, SNAP, 1000, 0.25, 2 ** 64 - 1, True, s)
(args, kwargs), = calls
assert kwargs == {}
assert args[0] is SNAP and args[4] is True and args[5] is s
assert args[1:4] == (1000, 0.25, 2 ** 64 - 1)
assert [type(a) for a in args[1:4]] == [int, float, int]
assert f.in_memory_set is s and f.sliding_window_max_size == 2 ** 64 - 1

p = Plain.__new__(Plain)
table_set_state(p, SNAP, 1000, 0.01, 1, True, s)  # remembered: no override
assert p._bf_to_bytes() == SNAP
Plain._set_state = lambda self, *a: calls.append(a)
table_set_state(p, None, 1000, 0.01, 1, True, s)
assert len(calls) == 2 and p._bf_to_bytes() == SNAP
del Plain._set_state
p._set_state = lambda *a: calls.append(a)
table_set_state(p, None, 1000, 0.01, 5, True, s)
assert len(calls) == 3 and p.sliding_window_max_size == 1
del p._set_state
err = captured(lambda: table_set_state(p, None, 1000, 0.01, 5, True, s))
assert err.count("expected bytes, NoneType found") == 2, err
assert p.sliding_window_max_size == 5

def boom(*a):
    raise KeyError("boom")
p._set_state = boom
err = captured(lambda: table_set_state(p, SNAP, 1000, 0.01, 6, True, s))
assert err.count("KeyError: 'boom'") == 2, err
assert "Exception ignored in: 'skorvel.SkorvelBloomFilter._set_state'" in err
assert p.sliding_window_max_size == 5
assert isinstance(sys.last_value, KeyError)
""")


def test_reentry_while_fields_are_replaced_stays_in_bounds(child):
    # Releasing the old set runs __del__, which rebuilds the same filter
    # larger and then smaller: the copy must use the array held at that moment.
    child("""
        import skorvel
        F = skorvel.SkorvelBloomFilter
        src = F(1000, 0.01)
        src.add("new york")
        snap = src._bf_to_bytes()
        log = []

        class Trap(set):
            def __init__(self, target, size):
                set.__init__(self)
                self.target, self.size = target, size
            def __del__(self):
                log.append(self.size)
                self.target._set_state(None if self.size is None else b"",
                                       self.size or 1000, 0.01, 0, False, set())

        import io, sys
        sys.stderr = io.StringIO()
        for size in (200000, 10, None):
            f = F(1000, 0.01)
            f.in_memory_set = Trap(f, size)
            f._set_state(snap, 1000, 0.01, 1, False, set())
            f.find_all("new york") if size != 10 else None
        sys.stderr = sys.__stderr__
        assert log == [200000, 10, None], log
        print("ok")
    """)


def test_restoring_a_live_filter_many_times_keeps_memory_flat(child):
    out = child("""
        import sys, skorvel
        F = skorvel.SkorvelBloomFilter

        def rss():
            with open("/proc/self/statm") as fh:
                return int(fh.read().split()[1]) * 4096

        f = F(20000, 0.01, True)
        f.add("new york")
        args = [f._bf_to_bytes(), 20000, 0.01, 2, True, f.in_memory_set]
        shared = f.in_memory_set
        for _ in range(1000):
            f._set_state(*args)
        base, refs = rss(), sys.getrefcount(shared)
        for _ in range(100000):
            f._set_state(*args)
        assert sys.getrefcount(shared) == refs
        assert f.find_all("new york") == {"New York"}
        print(rss() - base)
    """)
    # A leaked bit array would be 24 kB per restore, 2.4 GB in all.
    assert int(out) < 32 * 1024 * 1024
