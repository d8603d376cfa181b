"""Interpreter exit during a call, deep chains released, states seen
half-built, failing allocations: each group may crash a faulty build.

    python -m tests.child.reliability <group> [params]
"""
import pickle
import sys
import threading
import time

import skorvel
from tests.child import main

S = skorvel.SkorvelBloomFilter


# --- interpreter exit while a daemon thread is inside a call ----------------

class Slow(str):
    """A text or entity whose lower() runs Python code that waits."""

    def lower(self):
        time.sleep(0.001)
        return str.lower(self)


class SlowSet(set):
    def add(self, item):
        time.sleep(0.001)
        set.add(self, item)

    def __contains__(self, item):
        time.sleep(0.001)
        return set.__contains__(self, item)


class SlowLimit:
    """A longest-entity count whose comparisons wait."""

    def __gt__(self, other):
        time.sleep(0.001)
        return False

    __lt__ = __ge__ = __le__ = __gt__

    def __index__(self):
        time.sleep(0.001)
        return 2

    __int__ = __index__


def forever(call):
    while True:
        call()


def slow_items():
    while True:
        time.sleep(0.001)
        yield "x"


def daemon_exit(options):
    """Param: the call site."""
    site = options.params[0]
    f = S(1000, 0.01)
    f.add("new york")
    if site == "add":
        body = lambda: forever(lambda: f.add(Slow("x")))
    elif site == "add_exact_set":
        g = S(1000, 0.01, True)
        g.in_memory_set = SlowSet()
        body = lambda: forever(lambda: g.add("x"))
    elif site == "find_all":
        body = lambda: forever(lambda: f.find_all(Slow("in new york")))
    elif site == "find_all_exact_set":
        g = S(1000, 0.01, True)
        g.add("new york")
        g.in_memory_set = SlowSet(g.in_memory_set)
        body = lambda: forever(lambda: g.find_all("in new york"))
    elif site == "find_all_limit":
        f.sliding_window_max_size = SlowLimit()
        body = lambda: forever(lambda: f.find_all("in new york"))
    elif site == "send":
        def body():
            gen = f.add_from_coroutine()
            next(gen)
            forever(lambda: gen.send(Slow("x")))
    elif site == "iterator":
        body = lambda: f.add_from_iterator(slow_items())
    else:
        raise SystemExit("unknown site %r" % site)
    threading.Thread(target=body, daemon=True).start()
    time.sleep(0.2)


# --- deep recursion through an overridden add ------------------------------

def deep_feeding(options):
    """Params: the path (map, iterator or coroutine) and a recursion limit.
    A subclass's add feeds the filter again, until the limit; prints the
    error that ended it. `map` is the host's own builtin, for comparison."""
    path, limit = options.params[0], int(options.params[1])

    class Deep(S):
        def add(self, item):
            if path == "map":
                list(map(self.add, [item]))
            elif path == "iterator":
                self.add_from_iterator([item])
            else:
                g = self.add_from_coroutine()
                next(g)
                g.send(item)

    sys.setrecursionlimit(limit)
    try:
        Deep(1000, 0.01).add("x")
    except RecursionError:
        print("RecursionError")


# --- a long chain of feeding generators -------------------------------------

def generator_chain(options):
    """Param: the number of links."""
    links = options.params[0]
    class F(S):
        def add(self, item):
            pass

    f, prev = F(1000, 0.01), None
    for _ in range(int(links)):
        g = f.add_from_coroutine()
        next(g)
        if prev is not None:
            g.send(prev)
        prev = g
    del g
    del prev


# --- a failed __init__ leaves a filter whose pickle restores it -------------

REFUSED_INIT = [
    (5000, 2.0),
    (5000, 0.0),
    (5000, -0.5),
    (5000, float("nan")),
    (2 ** 31 - 1, 1e-300),  # overflowing bit count
    (5000, "0.01"),  # failing float conversion
    (5000, object()),
    (2 ** 31, 0.01),  # failing integer conversion
]


def failed_init(options):
    problems = []
    for args in REFUSED_INIT:
        f = S(1000, 0.01, True)
        f.add("new york")
        before = f.__getstate__()
        try:
            f.__init__(*args)
        except (ValueError, TypeError, OverflowError):
            pass
        else:
            problems.append("%r: accepted" % (args,))
            continue
        state = f.__getstate__()
        if state != before:
            problems.append("%r: state changed to %r" % (args, state))
        copy = pickle.loads(pickle.dumps(f))
        if copy.find_all("new york") != {"New York"} or f.find_all("new york") != {"New York"}:
            problems.append("%r: restored copy answers differently" % (args,))
    if problems:
        raise SystemExit("\n".join(problems))


# --- states Python code sees in the middle of a call -------------------------

def restored(state):
    """A filter rebuilt from `state`, failing on any reported restore error."""
    reports = []
    old = getattr(sys, "unraisablehook", None)
    if old is not None:
        sys.unraisablehook = reports.append
    try:
        g = S.__new__(S)
        g._set_state(**state)
    finally:
        if old is not None:
            sys.unraisablehook = old
    if reports:
        raise SystemExit("restoring a snapshot reported %r" % (reports[0].exc_value,))
    return g


def expected_bytes(size, rate):
    return len(S(size, rate)._bf_to_bytes())


def snapshot_during_init(options):
    snaps = []

    class Spy:
        def __del__(self):
            snaps.append(f.__getstate__())

    f = S(1000, 0.01, Spy())
    f.add("new york")
    f.__init__(20000, 0.1, True)
    snap = snaps[0]
    if len(snap["bf_bytes"]) != expected_bytes(snap["size"], snap["error_rate"]):
        raise SystemExit("torn snapshot: %d bytes for size %d at %r" % (
            len(snap["bf_bytes"]), snap["size"], snap["error_rate"]))
    restored(snap)


def snapshot_during_restore(options):
    snaps = []

    class Spy:
        def __del__(self):
            snaps.append(g.__getstate__())

    source = S(20000, 0.1, True)
    source.add("new york")
    g = S(1000, 0.01, Spy())
    g._set_state(**source.__getstate__())
    snap = snaps[0]
    if len(snap["bf_bytes"]) != expected_bytes(snap["size"], snap["error_rate"]):
        raise SystemExit("torn snapshot: %d bytes for size %d" % (
            len(snap["bf_bytes"]), snap["size"]))
    if restored(snap).find_all("in new york") != g.find_all("in new york"):
        raise SystemExit("the snapshot answers differently from the filter")


def nested_restore(options):
    big = S(5000, 0.001, True)
    big.add("alpha")
    small = S(1000, 0.01, True)
    small.add("new york")
    g = S(1000, 0.01, True)

    class T:
        def __del__(self):
            g._set_state(**small.__getstate__())

    g.in_memory_set = {T()}
    g._set_state(**big.__getstate__())
    state = g.__getstate__()
    whole = [s for s in (big.__getstate__(), small.__getstate__()) if s == state]
    if not whole:
        raise SystemExit("a mix of two states: %d bytes, size %d, set %r" % (
            len(state["bf_bytes"]), state["size"], state["in_memory_set"]))
    text = "alpha in new york"
    if g.find_all(text) != (big if whole[0] == big.__getstate__() else small).find_all(text):
        raise SystemExit("the filter answers unlike the state it holds")


# --- the host's own conventions ----------------------------------------------

def throw_into_finished(options):
    def host():
        yield

    for make in (host, lambda: S(1000, 0.01).add_from_coroutine()):
        g = make()
        next(g)
        g.close()
        try:
            g.throw(StopIteration)
        except StopIteration:
            pass
        except BaseException as e:  # noqa: B902 - anything else is the fault
            raise SystemExit("%r raised %r" % (g, e))


class Key(str):
    """A keyword name with its own hash: only equality can bind it."""

    def __hash__(self):
        return 42


def keyword_subclass(options):
    def init(size, error_rate, use_in_memory_set=False):
        return size, error_rate, use_in_memory_set

    kwargs = {Key("size"): 5000, Key("error_rate"): 0.01, Key("use_in_memory_set"): True}
    assert init(**kwargs) == (5000, 0.01, True)
    f = S(**kwargs)
    f.add("new york")
    assert f.find_all("new york") == {"New York"} and f.use_in_memory_set is True
    state = {Key(k): v for k, v in f.__getstate__().items()}
    g = S.__new__(S)
    g._set_state(**state)
    assert g.find_all("new york") == {"New York"}
    try:
        S(5000, 0.01, **{Key("bogus"): 1})
    except TypeError as e:
        assert "unexpected keyword argument 'bogus'" in str(e), e
    else:
        raise SystemExit("an unknown keyword was accepted")


# --- allocation failure ------------------------------------------------------

def allocation_sweep(options):
    """Param: how many allocation indices to fail, one at a time."""
    limit = options.params[0]
    import _testcapi

    def fresh():
        f = S(1000, 0.01, True)
        f.add("new york")
        return f

    state = fresh().__getstate__()
    calls = [
        ("construct positional", lambda: S(5000, 0.01, True)),
        ("construct keywords", lambda: S(size=5000, error_rate=0.01, use_in_memory_set=True)),
        ("add", lambda: fresh().add("Upper Case Entity")),
        ("add non-ASCII", lambda: fresh().add("Zürich Straße \u4e2d")),
        ("find_all", lambda: fresh().find_all("we flew to new york and back")),
        ("find_all non-ASCII", lambda: fresh().find_all("Zürich to new york \u4e2d")),
        ("add_from_iterator", lambda: fresh().add_from_iterator(["a b", "c"])),
        ("add_from_coroutine", lambda: fresh().add_from_coroutine().send(None)),
        ("__getstate__", lambda: fresh().__getstate__()),
        ("__setstate__", lambda: S.__new__(S).__setstate__(state)),
        ("_set_state keywords", lambda: S.__new__(S)._set_state(**state)),
        ("_bf_to_bytes", lambda: fresh()._bf_to_bytes()),
        ("pickle round trip", lambda: pickle.loads(pickle.dumps(fresh()))),
    ]
    # Each call once in full first: the host initialises some of its own
    # pieces on first use (object.__reduce_ex__ looks itself up with a lookup
    # that swallows a MemoryError), which is not what is tested here.
    for _, call in calls:
        call()
    problems = []
    for name, call in calls:
        for i in range(int(limit)):
            error = None
            _testcapi.set_nomemory(i, i + 1)
            try:
                call()
            except BaseException as e:  # noqa: B902 - everything is judged below
                error = e
            finally:
                _testcapi.remove_mem_hooks()
            if error is not None and not isinstance(error, MemoryError):
                problems.append("%s, allocation %d: %s: %s" % (
                    name, i, type(error).__name__, error))
                break
    if problems:
        raise SystemExit("\n".join(problems))


GROUPS = dict((g.__name__, g) for g in (
    daemon_exit, deep_feeding, generator_chain, failed_init, snapshot_during_init,
    snapshot_during_restore, nested_restore, throw_into_finished, keyword_subclass,
    allocation_sweep,
))

if __name__ == "__main__":
    main(GROUPS)
