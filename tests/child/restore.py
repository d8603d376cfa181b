"""The restore (_set_state) where a faulty build could crash: tampered sizes,
the class table's entry called as a native caller would, and re-entry while
the fields are replaced.

    python -m tests.child.restore GROUP [params...]
"""
import ctypes
import io
import pickle
import sys

import skorvel

from tests.child import main
from tests.support.filters import SET_STATE_CONTEXT, loaded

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


SNAP = loaded(["new york"])._bf_to_bytes()


def tampered_size(options):
    """Params: size, error rate. Prints ok."""
    size, error = int(options.params[0]), float(options.params[1])
    f = F(1000, 0.01, True)
    f.add("new york")
    snap = f._bf_to_bytes()
    s = set()
    f._set_state(snap * 4, size, error, 2, True, s)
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


def table_builtin(options):
    f = F.__new__(F)
    s = set()
    assert captured(lambda: table_set_state(f, SNAP, 1000, 0.01, 2, True, s)) == ""
    assert f._bf_to_bytes() == SNAP and f.in_memory_set is s
    assert f.sliding_window_max_size == 2
    err = captured(lambda: table_set_state(f, None, 1000, 0.01, 0, False, s))
    assert err.count("expected bytes, NoneType found") == 2, err
    assert "Exception ignored in: '%s'" % SET_STATE_CONTEXT in err
    err = captured(lambda: table_set_state(f, SNAP, 10, 0.01, 0, False, s))
    assert err.count("size must be at least 1000") == 2, err
    assert f._bf_to_bytes() == b""


def table_override(options):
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
    assert "Exception ignored in: '%s'" % SET_STATE_CONTEXT in err
    assert p.sliding_window_max_size == 5
    assert isinstance(sys.last_value, KeyError)


def reentry_fields_replaced(options):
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

    sys.stderr = io.StringIO()
    for size in (200000, 10, None):
        f = F(1000, 0.01)
        f.in_memory_set = Trap(f, size)
        f._set_state(snap, 1000, 0.01, 1, False, set())
        f.find_all("new york") if size != 10 else None
    sys.stderr = sys.__stderr__
    assert log == [200000, 10, None], log
    print("ok")


GROUPS = dict((g.__name__, g) for g in (
    tampered_size, table_builtin, table_override, reentry_fields_replaced))

if __name__ == "__main__":
    main(GROUPS)
