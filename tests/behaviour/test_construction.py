"""SkorvelBloomFilter.__init__: argument binding, the clamp, the number
rules, the fields it leaves and what survives a failure. The values libbloom
cannot size are in tests/hazards/test_construction.py."""
import warnings

import pytest

from skorvel import SkorvelBloomFilter as Filter

from tests.support.model import bit_array_bytes

def size_and_rate(f):
    state = f.__getstate__()
    return state["size"], state["error_rate"]


class Size:
    """A size argument: `__lt__` answers `lt`, `__int__` answers `as_int`."""

    def __init__(self, lt=False, as_int=4000):
        self.lt, self.as_int, self.compared_with = lt, as_int, []

    def __repr__(self):
        return "Size(lt=%r, as_int=%r)" % (self.lt, self.as_int)

    def __lt__(self, other):
        self.compared_with.append(other)
        if isinstance(self.lt, BaseException):
            raise self.lt
        return self.lt

    def __int__(self):
        if isinstance(self.as_int, BaseException):
            raise self.as_int
        return self.as_int


class NoInt:
    def __lt__(self, other):
        return False

    def __repr__(self):
        return type(self).__name__ + "()"


class IndexOnly(NoInt):
    def __index__(self):
        return 4000


class Truth:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "Truth(%r)" % (self.value,)

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class StrictInt(int):
    def __int__(self):
        raise AssertionError("an int subclass is taken as it is")


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "AsFloat(%r)" % (self.value,)

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class FloatSub(float):
    pass


# --- binding ----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, size, rate, use", [
    ((5000, 0.02), {}, 5000, 0.02, False),
    ((5000, 0.02, "yes"), {}, 5000, 0.02, "yes"),
    ((), {"size": 5000, "error_rate": 0.02}, 5000, 0.02, False),
    ((5000,), {"error_rate": 0.02, "use_in_memory_set": True}, 5000, 0.02, True),
    ((), {"use_in_memory_set": 1, "error_rate": 0.02, "size": 5000}, 5000, 0.02, 1),
])
def test_arguments_bind_by_position_or_keyword(args, kwargs, size, rate, use):
    f = Filter(*args, **kwargs)
    assert size_and_rate(f) == (size, rate)
    assert f.use_in_memory_set is use


AT_LEAST = "__init__() takes at least 2 positional arguments (%d given)"
AT_MOST = "__init__() takes at most 3 positional arguments (%d given)"
UNEXPECTED = "__init__() got an unexpected keyword argument '%s'"
MULTIPLE = "__init__() got multiple values for keyword argument '%s'"

BINDING_ERRORS = [
    ((), {}, AT_LEAST % 0),
    ((5000,), {}, AT_LEAST % 1),
    ((5000, 0.01, True, 4), {}, AT_MOST % 4),
    ((5000, 0.01, True, 4), {"size": 1}, AT_MOST % 4),
    ((), {"error_rate": 0.01}, AT_LEAST % 0),
    ((), {"use_in_memory_set": True, "bogus": 1}, AT_LEAST % 0),
    ((), {"size": 5000}, AT_LEAST % 1),
    ((5000,), {"use_in_memory_set": True}, AT_LEAST % 1),
    ((5000,), {"size": 5000}, AT_LEAST % 1),
    ((5000, 0.01), {"bogus": 1}, UNEXPECTED % "bogus"),
    ((), {"size": 5000, "error_rate": 0.01, "bogus": 1}, UNEXPECTED % "bogus"),
    ((5000, 0.01), {"size": 5}, MULTIPLE % "size"),
    ((5000,), {"size": 5, "error_rate": 0.01}, MULTIPLE % "size"),
    ((5000, 0.01, True), {"use_in_memory_set": False}, MULTIPLE % "use_in_memory_set"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        Filter(*args, **kwargs)
    assert str(e.value) == message


# --- clamp and integer rule -----------------------------------------------------

@pytest.mark.parametrize("size, stored", [
    (10, 1000), (-5, 1000), (0, 1000), (-2 ** 70, 1000), (True, 1000), (999.5, 1000),
    (1000, 1000), (1000.0, 1000), (1500.9, 1500), (StrictInt(5000), 5000),
    (Size(lt=True), 1000), (Size(lt=False), 4000), (Size(lt=None), 4000),
    (Size(lt=1), 1000), (Size(lt=[]), 4000), (Size(lt=Truth(True)), 1000),
    (Size(lt=Truth(False)), 4000),
], ids=repr)
def test_size_is_clamped_to_1000_then_converted(size, stored):
    f = Filter(size, 0.01)
    assert size_and_rate(f) == (stored, 0.01)
    assert len(f._bf_to_bytes()) == bit_array_bytes(stored, 0.01)


def test_clamp_compares_size_on_the_left_with_the_int_1000_once():
    size = Size(lt=False, as_int=2000)
    Filter(size, 0.01)
    assert size.compared_with == [1000]
    assert type(size.compared_with[0]) is int


def test_largest_int_passes_the_conversion():
    assert size_and_rate(Filter(2147483647, 0.99)) == (2147483647, 0.99)


TOO_LARGE = "value too large to convert to int"
HOST_LONG = "Python int too large to convert to C long"
NON_INT = "__int__ returned non-int (type %s)"
NOT_INTEGER = "an integer is required"

SIZE_ERRORS = [
    (2147483648, OverflowError, TOO_LARGE),
    (2 ** 63 - 1, OverflowError, TOO_LARGE),
    (2 ** 63, OverflowError, HOST_LONG),
    (2 ** 70, OverflowError, HOST_LONG),
    (1e10, OverflowError, TOO_LARGE),
    (Size(as_int=2 ** 31), OverflowError, TOO_LARGE),
    (Size(as_int=5000.0), TypeError, NON_INT % "float"),
    (Size(as_int="5000"), TypeError, NON_INT % "str"),
    (Size(as_int=KeyError("from __int__")), KeyError, "'from __int__'"),
    (NoInt(), TypeError, NOT_INTEGER),
    (IndexOnly(), TypeError, NOT_INTEGER),  # __index__ is never consulted
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (Size(lt=ValueError("from __lt__")), ValueError, "from __lt__"),
    (Size(lt=Truth(ZeroDivisionError("from __bool__"))), ZeroDivisionError, "from __bool__"),
]


@pytest.mark.parametrize("size, exc, message", SIZE_ERRORS, ids=repr)
def test_size_errors(size, exc, message):
    with pytest.raises(exc) as e:
        Filter(size, 0.01)
    assert str(e.value) == message


@pytest.mark.parametrize("size", ["5000", None, b"5000"], ids=repr)
def test_uncomparable_size_raises_the_hosts_comparison_error(size):
    with pytest.raises(TypeError) as host:
        size < 1000
    with pytest.raises(TypeError) as e:
        Filter(size, 0.01)
    assert str(e.value) == str(host.value)


STRICT_SUBCLASS_WARNING = (
    "__int__ returned non-int (type StrictInt).  The ability to return an instance of a "
    "strict subclass of int is deprecated, and may be removed in a future version of Python.")


def test_int_returning_an_int_subclass_warns_and_is_accepted():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = Filter(Size(as_int=StrictInt(6000)), 0.01)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, STRICT_SUBCLASS_WARNING)]
    assert size_and_rate(f) == (6000, 0.01)


# --- floating-point rule and the third argument ---------------------------------------

@pytest.mark.parametrize("rate, stored", [
    (0.02, 0.02), (FloatSub(0.02), 0.02), (AsFloat(0.03), 0.03), (1, 1.0), (True, 1.0),
], ids=repr)
def test_error_rate_is_converted_to_float(rate, stored):
    state = Filter(5000, rate).__getstate__()
    assert type(state["error_rate"]) is float and state["error_rate"] == stored


@pytest.mark.parametrize("rate, exc, message", [
    ("0.01", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (IndexOnly(), TypeError, "must be real number, not IndexOnly"),
    (AsFloat(KeyError("from __float__")), KeyError, "'from __float__'"),
], ids=repr)
def test_error_rate_errors(rate, exc, message):
    with pytest.raises(exc) as e:
        Filter(5000, rate)
    assert str(e.value) == message


@pytest.mark.parametrize("use", [1, 0, "", [], None, object()], ids=repr)
def test_use_in_memory_set_is_stored_unconverted(use):
    assert Filter(5000, 0.01, use).use_in_memory_set is use
    assert Filter(5000, 0.01).use_in_memory_set is False


# --- the constructed filter ------------------------------------------------------------

def test_construction_leaves_an_empty_filter():
    f, g = Filter(5000, 0.01), Filter(5000, 0.01)
    assert type(f.in_memory_set) is set and f.in_memory_set == set()
    assert f.in_memory_set is not g.in_memory_set
    assert type(f.sliding_window_max_size) is int and f.sliding_window_max_size == 0
    assert f._bf_to_bytes() == bytes(bit_array_bytes(5000, 0.01))
    assert f.find_all("any text at all") == set()


def test_repeated_init_empties_the_filter():
    f = Filter(5000, 0.01, True)
    for entity in ("New York", "new york city", "Paris"):
        f.add(entity)
    old_set = f.in_memory_set
    assert f.sliding_window_max_size == 3
    assert f.find_all("new york city") == {"New York", "New York City"}

    f.__init__(5000, 0.01, True)
    assert f.find_all("new york city paris") == set()
    assert f.in_memory_set == set() and f.in_memory_set is not old_set
    assert old_set == {b"new york", b"new york city", b"paris"}  # replaced, not emptied
    assert f.sliding_window_max_size == 0
    assert f._bf_to_bytes() == bytes(bit_array_bytes(5000, 0.01))

    f.__init__(size=20000, error_rate=0.001)
    assert f.use_in_memory_set is False
    assert len(f._bf_to_bytes()) == bit_array_bytes(20000, 0.001)


# --- failures on an existing filter ------------------------------------------------------

@pytest.fixture
def loaded():
    f = Filter(2000, 0.05, "flag")
    f.add("new york")
    f.in_memory_set = {b"kept"}
    return f


def assert_unchanged(f, before):
    after = f.__getstate__()
    for key in ("size", "error_rate", "bf_bytes", "max_word_amount_per_entity"):
        assert after[key] == before[key], key
    for key in ("use_in_memory_set", "in_memory_set"):
        assert after[key] is before[key], key
    f.use_in_memory_set = False
    assert f.find_all("in new york") == {"New York"}


FAILED_STEPS = [
    # (args, kwargs, exception)
    ((), {}, TypeError),
    ((5000, 0.01), {"bogus": 1}, TypeError),
    (("5000", 0.01), {}, TypeError),
    ((Size(lt=ValueError("boom")), 0.01), {}, ValueError),
    ((Size(lt=Truth(ZeroDivisionError("boom"))), 0.01), {}, ZeroDivisionError),
    ((2 ** 31, 0.01), {}, OverflowError),
    ((NoInt(), 0.01), {}, TypeError),
    # Every value is converted and checked before any field changes, so a
    # failing float conversion leaves the size as it was too.
    ((3000, "0.01"), {}, TypeError),
    ((10, AsFloat(KeyError("boom"))), {}, KeyError),
]


@pytest.mark.parametrize("args, kwargs, exc", FAILED_STEPS, ids=repr)
def test_failed_init_changes_no_field(loaded, args, kwargs, exc):
    before = loaded.__getstate__()
    with pytest.raises(exc):
        loaded.__init__(*args, **kwargs)
    assert_unchanged(loaded, before)


def test_strict_subclass_warning_as_error_changes_nothing(loaded):
    before = loaded.__getstate__()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as e:
            loaded.__init__(Size(as_int=StrictInt(6000)), 0.01)
    assert str(e.value) == STRICT_SUBCLASS_WARNING
    assert_unchanged(loaded, before)
