"""The module's import and the filter's lifetime: re-import, failed import,
a second interpreter, garbage-collector cycles and clear, finalizers,
resurrection, deep chains and memory over many constructions.

    python -m tests.child.lifetime GROUP [params...]

The module is imported inside each group: one of them makes that import fail.
"""
import gc
import importlib
import sys
import threading
import warnings
import weakref

from tests.child import main


def reimport(options):
    import importlib.util
    import skorvel
    mod, cls = skorvel, skorvel.SkorvelBloomFilter
    names = dict(vars(mod))
    f = cls(1000, 0.01, True)
    f.add("new york")

    del sys.modules["skorvel"]
    import skorvel as again
    assert again is mod and sys.modules["skorvel"] is mod
    assert again.SkorvelBloomFilter is cls

    spec = importlib.util.find_spec("skorvel")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is mod

    assert importlib.reload(mod) is mod
    assert mod.SkorvelBloomFilter is cls
    for key in ("SkorvelBloomFilter", "logging"):
        assert vars(mod)[key] is names[key], key
    assert set(vars(mod)) == set(names)
    # Objects made before stay valid and of the same class.
    assert type(f) is mod.SkorvelBloomFilter
    assert f.find_all("in new york") == {"New York"}


def failed_import(options):
    sys.modules["logging"] = None  # makes the module's own import of logging fail
    try:
        importlib.import_module("skorvel")
    except ImportError:
        pass
    else:
        raise AssertionError("imported without logging")
    assert "skorvel" not in sys.modules
    del sys.modules["logging"]
    import logging
    import skorvel
    assert skorvel.logging is logging
    assert skorvel.SkorvelBloomFilter(1000, 0.01).sliding_window_max_size == 0


def subinterpreter(options):
    """Writes what the import in a second interpreter gave."""
    import _testcapi
    import skorvel
    code = ("import os\n"
            "try:\n"
            "    import skorvel\n"
            "except ImportError as e:\n"
            "    os.write(1, ('ImportError: %s' % e).encode())\n"
            "else:\n"
            "    os.write(1, b'imported')\n")
    assert _testcapi.run_in_subinterp(code) == 0
    # The first interpreter still owns a working module.
    assert skorvel.SkorvelBloomFilter(1000, 0.01).sliding_window_max_size == 0


def subinterpreters_in_turn(options):
    """Writes what the import gave in each of two interpreters, one after the
    other, when the process's own interpreter never imported the module. The
    second may be allocated where the first was."""
    import _testcapi
    code = ("import os\n"
            "try:\n"
            "    import skorvel\n"
            "except ImportError as e:\n"
            "    os.write(1, ('ImportError: %s\\n' % e).encode())\n"
            "else:\n"
            "    os.write(1, ('imported %s\\n' % skorvel.SkorvelBloomFilter.__name__).encode())\n")
    for _ in range(2):
        assert _testcapi.run_in_subinterp(code) == 0
    assert "skorvel" not in sys.modules


def self_cycles(options):
    import skorvel
    from tests.support.filters import PROPERTIES

    class Observed(skorvel.SkorvelBloomFilter):
        # No __dict__: the cycle can only be seen through the base class.
        __slots__ = ("__weakref__",)

    for name in PROPERTIES:
        f = Observed(1000, 0.01, True)
        f.add("new york")
        setattr(f, name, {f} if name == "in_memory_set" else [f])
        ref = weakref.ref(f)
        del f
        gc.collect()
        assert ref() is None, name


def tp_clear(options):
    """Prints "unknown type layout" where the slot cannot be found."""
    import ctypes
    import skorvel
    F = skorvel.SkorvelBloomFilter
    slots = (ctypes.c_void_p * 25).from_address(id(F))
    # Release builds: refcount, type, ob_size, then tp_name; tp_clear is
    # the 25th word on every interpreter from 3.6 on.
    if ctypes.cast(slots[3], ctypes.c_char_p).value != b"skorvel.SkorvelBloomFilter":
        print("unknown type layout")
        return
    tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slots[24])

    class Token(object):
        pass

    f = F(1000, 0.01)
    f.add("new york")
    bits = f._bf_to_bytes()
    tokens = [Token(), Token(), Token()]
    refs = [weakref.ref(t) for t in tokens]
    f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size = tokens
    del tokens
    assert tp_clear(f) == 0
    assert (f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size) == (None,) * 3
    assert [r() for r in refs] == [None] * 3
    assert f._bf_to_bytes() == bits
    f.sliding_window_max_size = 2
    assert f.find_all("to new york") == {"New York"}


def finalizer(options):
    import skorvel
    seen = []

    class Noting(skorvel.SkorvelBloomFilter):
        def __del__(self):
            seen.append((self.in_memory_set, self.find_all("new york")))

    f = Noting(1000, 0.01, True)
    f.add("new york")
    del f
    assert seen == [({b"new york"}, {"New York"})], seen
    gc.collect()
    assert len(seen) == 1


def resurrection(options):
    import skorvel
    calls, keep = [], []

    class Resurrecting(skorvel.SkorvelBloomFilter):
        def __del__(self):
            calls.append(1)
            keep.append(self)

    f = Resurrecting(1000, 0.01, True)
    f.add("new york")
    bits = f._bf_to_bytes()
    del f
    assert calls == [1] and len(keep) == 1
    g = keep.pop()
    assert g.in_memory_set == {b"new york"}
    assert g._bf_to_bytes() == bits
    assert g.find_all("new york city") == {"New York"}
    g.add("paris")
    assert g.find_all("paris") == {"Paris"}
    g.__init__(2000, 0.01)
    assert g.find_all("paris") == set()
    del g
    gc.collect()
    assert calls == [1]  # a finalizer runs only once per object


def long_chain(options):
    """Prints a line after each kind of chain was destroyed."""
    import skorvel
    F = skorvel.SkorvelBloomFilter

    class Link(object):
        __slots__ = ("in_memory_set",)

    def destroy_chain(make):
        head = None
        for _ in range(1000000):
            link = make()
            link.in_memory_set = head
            head = link
        del link, head

    def run():
        destroy_chain(Link)
        print("host objects survived", flush=True)
        destroy_chain(lambda: F.__new__(F))
        print("filters survived", flush=True)

    threading.stack_size(2 * 1024 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()


def memory_flat(options):
    """Prints how much the resident size grew over 100000 runs of the loop
    named by the parameter."""
    import skorvel
    from tests.support.filters import rss
    F = skorvel.SkorvelBloomFilter
    f = F(1000, 0.01)
    loops = {
        "construct": lambda: F(1000, 0.01, True),
        "reinit": lambda: f.__init__(1000, 0.01, True),
    }
    call = loops[options.params[0]]
    for _ in range(2000):
        call()
    before = rss()
    for _ in range(100000):
        call()
    print(rss() - before)


def generator_cycles(options):
    from skorvel import SkorvelBloomFilter

    class Sub(SkorvelBloomFilter):
        pass

    class Item(str):
        pass

    gc.disable()
    # filter -> generator -> filter
    f = Sub(1000, 0.01)
    f.gen = f.add_from_coroutine()
    next(f.gen)
    alive = [weakref.ref(f), weakref.ref(f.gen)]
    # generator -> item -> generator, kept as the last item received
    g = Sub(1000, 0.01).add_from_coroutine()
    next(g)
    item = Item("x")
    item.gen = g
    g.send(item)
    alive += [weakref.ref(g), weakref.ref(item)]
    del f, g, item
    assert all(r() is not None for r in alive)
    gc.collect()
    assert [r() for r in alive] == [None] * 4, alive


def _break_collections_abc():
    """Makes the module's import of collections.abc fail; returns the real one.
    logging, which the module imports too, needs it: it is imported before."""
    real_abc = importlib.import_module("collections.abc")
    importlib.import_module("logging")
    sys.modules["collections.abc"] = None
    return real_abc


def registration_fails(options):
    """Prints "imported" once the module imported without the registration."""
    _break_collections_abc()
    import skorvel
    g = skorvel.SkorvelBloomFilter(1000, 0.01).add_from_coroutine()
    assert next(g) is None
    print("imported")


def registration_fails_as_error(options):
    """Prints "import failed" when the warning, made an error, stops the import."""
    real_abc = _break_collections_abc()
    warnings.simplefilter("error", RuntimeWarning)
    try:
        importlib.import_module("skorvel")
    except RuntimeWarning:
        print("import failed")
    assert "skorvel" not in sys.modules
    # The next import starts over; registering now succeeds, so no
    # warning stops it.
    sys.modules["collections.abc"] = real_abc
    import skorvel
    g = skorvel.SkorvelBloomFilter(1000, 0.01).add_from_coroutine()
    assert isinstance(g, real_abc.Generator)


GROUPS = dict((g.__name__, g) for g in (
    reimport, failed_import, subinterpreter, subinterpreters_in_turn, self_cycles, tp_clear,
    finalizer, resurrection, long_chain, memory_flat, generator_cycles, registration_fails,
    registration_fails_as_error))

if __name__ == "__main__":
    main(GROUPS)
