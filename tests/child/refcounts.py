"""Reference and memory hygiene: every method, on its success and failure
paths, leaves the reference counts of its arguments and of the filter's field
objects as they were, and long loops leave memory flat. Prints "clean" or
the failures, one a line.

    python -m tests.child.refcounts GROUP [--scale F]

--scale scales every loop (the leak-checking and valgrind runs, which see a
single lost block anyway, use a fraction).

Runtime-made objects only: literals and small ints are shared (and immortal
on newer interpreters), which would hide a leak.
"""
import copy
import gc
import io
import pickle
import sys
import tracemalloc

import skorvel

from tests.child import main
from tests.support.filters import STATE_KEYS, fields, loaded as loaded_with, rss

F = skorvel.SkorvelBloomFilter


class Boom(Exception):
    pass


def text(*parts):
    return "".join(parts)


class Str(str):
    pass


class Sub(F):
    pass


class Int(int):
    """Never one of the host's shared small ints."""


class Flag(object):
    def __bool__(self):
        return True


class RaisingBool(object):
    def __bool__(self):
        raise Boom()


class RaisingCompare(object):
    def __lt__(self, other):
        raise Boom()

    __gt__ = __lt__


class Encoded(str):
    """encode() hands back `result`."""
    def encode(self, *args):
        return self.result


class BadSplit(str):
    def split(self, *args):
        raise Boom()


class RaisingStore(set):
    def add(self, item):
        raise Boom()

    def __contains__(self, item):
        raise Boom()


class FailingIterator(object):
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise Boom()
        return self.items.pop()


failures = []
sink = io.StringIO()
SCALE = [1.0]  # from the command line


def times(n):
    return max(int(n * SCALE[0]), 3)


def attempt(call):
    try:
        call()
    except Exception:
        pass


def check(label, call, *watched):
    """`call` 1000 times must leave every watched object's count unchanged."""
    saved = sys.stderr
    sys.stderr = sink  # the restore's error display
    # Without frames: showing their source lines (this program is a file, not
    # a -c string) churns the interpreter's own references to None.
    sys.tracebacklimit = 0
    try:
        for _ in range(20):
            attempt(call)
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(times(1000)):
            attempt(call)
        gc.collect()
        after = [sys.getrefcount(o) for o in watched]
    finally:
        sys.stderr = saved
        del sys.tracebacklimit
        sink.seek(0)
        sink.truncate()
    if before != after:
        failures.append("%s: %s -> %s" % (label, before, after))


def loaded(exact=True, rate=0.01):
    """`exact` True takes the fast path for exactly True; a Flag does not."""
    return loaded_with([text("new ", "york"), text("paris")], 5000, rate, exact)


def init():
    f = F(5000, 0.01)
    size, rate, flag, bad = int("5000"), float("0.01"), Flag(), text("0.", "01")
    check("init", lambda: f.__init__(size, rate, flag), f, size, rate, flag)
    check("init keywords", lambda: f.__init__(size=size, error_rate=rate, use_in_memory_set=flag),
          f, size, rate, flag)
    check("new and destroy", lambda: F(size, rate, flag), size, rate, flag)
    check("new and destroy, subclass", lambda: Sub(size, rate, flag), Sub, size, rate, flag)
    check("rate refused", lambda: f.__init__(size, float("2.0"), flag), f, size, flag)
    check("rate not a number", lambda: f.__init__(size, bad, flag), f, size, bad, flag)
    raising = RaisingCompare()
    check("comparison raises", lambda: f.__init__(raising, rate, flag), f, raising, rate, flag)
    check("too many", lambda: f.__init__(size, rate, flag, flag), f, size, rate, flag)
    check("unknown keyword", lambda: f.__init__(size, rate, bogus=flag), f, size, rate, flag)
    check("duplicate keyword", lambda: f.__init__(size, rate, size=size), f, size, rate)


def add():
    for exact in (True, Flag(), False):
        f = loaded(exact)
        f.sliding_window_max_size = int("7000") * 1
        ascii_item, unicode_item = text("New ", "York"), text("\u00c9t\u00e9 ", "X")
        sub = Str(text("Los ", "Angeles"))
        for item in (ascii_item, unicode_item, sub):
            check("add %r exact=%s" % (item, exact), lambda: f.add(item), f, item, *fields(f))
        if exact:
            key = next(iter(f.in_memory_set))
            check("stored key", lambda: f.add(ascii_item), key)
        surrogate, raw = text("a\ud800", "b"), text("new").encode()
        wrong = Encoded(text("abc"))
        wrong.result = int("12345")
        split = BadSplit(text("a b"))
        for item in (surrogate, raw, wrong, split):
            check("add fails %r" % type(item), lambda: f.add(item), f, item, *fields(f))
    f = loaded()
    store = RaisingStore()
    f.in_memory_set = store
    item = text("new ", "york")
    check("exact set add raises", lambda: f.add(item), f, item, store)
    f.in_memory_set = set()
    f.use_in_memory_set = RaisingBool()
    check("flag raises", lambda: f.add(item), f, item, f.use_in_memory_set)
    f.use_in_memory_set = True
    f.sliding_window_max_size = RaisingCompare()
    check("comparison raises", lambda: f.add(item), f, item, f.sliding_window_max_size)
    del f.sliding_window_max_size
    check("limit deleted", lambda: f.add(item), f, item)
    g = F.__new__(F)
    g.sliding_window_max_size = Int(3)
    check("never constructed", lambda: g.add(item), g, item, g.sliding_window_max_size)


def find_all():
    for exact in (True, Flag(), False):
        for limit in (int("1000") * 1, Int(3)):
            f = loaded(exact)
            f.sliding_window_max_size = limit
            for t in (text("I like NEW ", "YORK and paris"), text("\u00e9t\u00e9 new ", "york"),
                      Str(text("new ", "york city"))):
                check("find_all %r %r" % (t, exact), lambda: f.find_all(t), f, t, *fields(f))
        f = loaded(exact)
        for t in (text("new \ud800", " york"), text("new york").encode(), int("5") * 1000):
            check("find_all fails %r" % type(t), lambda: f.find_all(t), f, t, *fields(f))
    f = loaded(True, rate=1.0)  # every candidate is a hit
    bad = Encoded(text("x"))
    bad.result = b"\xff\xfe new york"
    check("undecodable candidate", lambda: f.find_all(bad), f, bad, bad.result, *fields(f))
    t = text("new ", "york")
    f.in_memory_set = RaisingStore()
    check("membership raises", lambda: f.find_all(t), f, t, *fields(f))
    f.in_memory_set = None
    check("no exact set", lambda: f.find_all(t), f, t, *fields(f))
    f.in_memory_set = set()
    f.use_in_memory_set = RaisingBool()
    check("flag raises", lambda: f.find_all(t), f, t, *fields(f))
    f.use_in_memory_set = True
    f.sliding_window_max_size = RaisingCompare()
    check("comparison raises", lambda: f.find_all(t), f, t, *fields(f))
    f.sliding_window_max_size = 2.5
    check("float limit", lambda: f.find_all(t), f, t, *fields(f))


def feeders():
    f = loaded()
    items = [text("new ", "york"), text("\u00e9t\u00e9"), Str(text("x y"))]
    check("from iterator", lambda: f.add_from_iterator(items), f, items, *items)
    bad_items = [text("ok"), text("x").encode(), text("never")]
    check("item refused", lambda: f.add_from_iterator(bad_items), f, bad_items, *bad_items)
    failing = FailingIterator(items * 2000)
    check("iterator raises", lambda: f.add_from_iterator(failing), f, failing, *items)
    number = int("12345")
    check("not iterable", lambda: f.add_from_iterator(number), f, number)


    def feed(values):
        g = f.add_from_coroutine()
        next(g)
        for v in values:
            g.send(v)
        g.close()


    check("generator", lambda: feed(items), f, *items)
    check("generator, item refused", lambda: feed(bad_items), f, *bad_items)
    error = Boom()


    def thrown():
        g = f.add_from_coroutine()
        next(g)
        g.throw(error)


    check("generator throw", thrown, f, error)
    item = text("new ", "york")
    check("generator not primed", lambda: f.add_from_coroutine().send(item), f, item)
    check("generator dropped unfinished", lambda: next(f.add_from_coroutine()), f)


def persistence():
    f = loaded()
    snap, size, rate, words = f._bf_to_bytes(), int("5000"), float("0.01"), Int(2)
    flag, store = Flag(), set(f.in_memory_set)
    args = [snap, size, rate, words, flag, store]
    check("_bf_to_bytes", f._bf_to_bytes, f)
    check("_set_state", lambda: f._set_state(*args), f, *args)
    kwargs = dict(zip(STATE_KEYS, args))
    check("_set_state keywords", lambda: f._set_state(**kwargs), f, *args)
    for at, value in ((0, bytearray(snap)), (1, text("5000")), (3, Int(-1)), (2, text("x"))):
        wrong = list(args)
        wrong[at] = value
        check("_set_state refuses %r" % type(value), lambda: f._set_state(*wrong), f, value, *args)
    check("_set_state five arguments", lambda: f._set_state(*args[:5]), f, *args)
    for at, value in ((0, None), (0, snap[:10]), (1, Int(10)), (2, float("nan"))):
        failing = list(args)
        failing[at] = value
        check("restore reports %r" % (value,), lambda: f._set_state(*failing), f, value, *args)
    state = f.__getstate__()
    values = list(state.values())
    check("__getstate__", f.__getstate__, f, *fields(f))
    check("__setstate__", lambda: f.__setstate__(state), f, state, *values)
    pairs = list(state.items())
    check("__setstate__ pairs", lambda: f.__setstate__(pairs), f, pairs, *values)
    missing = dict(state)
    del missing["in_memory_set"]
    check("__setstate__ key missing", lambda: f.__setstate__(missing), f, missing, *values)
    extra = dict(state, bogus=flag)
    check("__setstate__ extra key", lambda: f.__setstate__(extra), f, extra, *values)
    check("pickle", lambda: pickle.loads(pickle.dumps(f)), f, *fields(f))
    check("copy", lambda: copy.copy(f), f, *fields(f))
    check("deepcopy", lambda: copy.deepcopy(f), f, *fields(f))


    class Override(F):
        result = None

        def _bf_to_bytes(self):
            return self.result


    o = Override(5000, 0.01, flag)
    for result in (text("abc"), None, snap):
        o.result = result
        check("__getstate__ override %r" % type(result), o.__getstate__, o, result, *fields(o))


    class RaisingOverride(F):
        def _bf_to_bytes(self):
            raise Boom()


    r = RaisingOverride(5000, 0.01, flag)
    check("__getstate__ override raises", r.__getstate__, r, *fields(r))
    check("property read", lambda: f.in_memory_set, f, *fields(f))
    check("property write", lambda: setattr(f, "use_in_memory_set", flag), f, flag)
    check("property delete", lambda: delattr(f, "in_memory_set"), f)


def traced_loops():
    f = loaded()
    t = text("I like NEW ", "YORK and \u00e9t\u00e9 paris")
    snap = f._bf_to_bytes()
    state = f.__getstate__()
    loops = {
        "add": lambda: f.add(text("new ", "york")),
        "add fails": lambda: attempt(lambda: f.add(text("new").encode())),
        "find_all": lambda: f.find_all(t),
        "find_all fails": lambda: attempt(lambda: f.find_all(text("\ud800"))),
        "feeders": lambda: f.add_from_iterator([text("x y"), Str(text("z"))]),
        "generator": lambda: next(f.add_from_coroutine()),
        "snapshot": f._bf_to_bytes,
        "restore": lambda: f._set_state(snap, 5000, 0.01, 2, True, state["in_memory_set"]),
        "state": lambda: f.__setstate__(f.__getstate__()),
        "init": lambda: f.__init__(5000, 0.01, True),
        "init fails": lambda: attempt(lambda: f.__init__(5000, 2.0)),
    }
    tracemalloc.start()
    for name, call in sorted(loops.items()):
        for _ in range(200):
            call()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(times(5000)):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        if grown > 64 * 1024:
            failures.append("%s grew by %d bytes" % (name, grown))
    tracemalloc.stop()


def resident_loops():
    big = F(200000, 0.01, True)
    big.add(text("new ", "york"))
    snap = big._bf_to_bytes()
    state = big.__getstate__()
    data = pickle.dumps(big)
    loops = {
        "pickle round trip": lambda: pickle.loads(data),
        "deepcopy": lambda: copy.deepcopy(big),
        "__setstate__ on a new object": lambda: F.__new__(F).__setstate__(state),
        "restore refused after a live array": lambda: (
            big._set_state(snap, 200000, 0.01, 2, True, set()),
            big._set_state(snap, 10, 0.01, 2, True, set())),
        "restore with a short snapshot": lambda: big._set_state(b"", 200000, 0.01, 2, True, set()),
        "generator left unfinished": lambda: next(F(200000, 0.01).add_from_coroutine()),
    }
    saved = sys.stderr
    sys.stderr = sink
    for name, call in sorted(loops.items()):
        for _ in range(20):
            call()
        before = rss()
        for _ in range(times(1000)):
            call()
        sink.seek(0)
        sink.truncate()
        grown = rss() - before
        if grown > 48 * 1024 * 1024:
            failures.append("%s grew by %d MB" % (name, grown >> 20))
    sys.stderr = saved


def deep_chain():
    class Link(F):
        def __del__(self):
            destroyed[0] += 1


    class Plain(object):
        def __init__(self, *args):
            self.in_memory_set = None

        def __del__(self):
            destroyed[0] += 1


    def destroy_chain(cls, depth):
        destroyed[0] = 0
        base = sys.getrefcount(cls)
        head = None
        for _ in range(depth):
            link = cls(1000, 0.01)
            link.in_memory_set = head
            head = link
        del link, head
        at_once = (destroyed[0], sys.getrefcount(cls) - base)
        gc.collect()
        return at_once, (destroyed[0], sys.getrefcount(cls) - base)


    destroyed = [0]
    gc.disable()
    for depth in (10, 100, 1000, 20000):
        plain = destroy_chain(Plain, depth)
        filters = destroy_chain(Link, depth)
        if filters != plain:
            failures.append("depth %d: filters %s, plain objects %s" % (depth, filters, plain))
    gc.enable()


def run_group(group):
    def run(options):
        SCALE[0] = options.scale
        group()
        print("\n".join(failures) if failures else "clean")
    return run


GROUPS = dict((g.__name__, run_group(g)) for g in (
    init, add, find_all, feeders, persistence, traced_loops, resident_loops, deep_chain))

if __name__ == "__main__":
    main(GROUPS, scale=1.0)
