"""The module and the filter class: import, class shape, allocation,
properties, garbage collection and lifetime."""
import abc
import gc
import sys
import types
import weakref

import pytest

import skorvel
from skorvel import SkorvelBloomFilter as Filter

METHODS = [
    "__getstate__", "__setstate__", "_set_state", "_bf_to_bytes",
    "add_from_coroutine", "add_from_iterator", "add", "find_all",
]
PROPERTIES = ["use_in_memory_set", "in_memory_set", "sliding_window_max_size"]
CLASS_NAME = "skorvel.SkorvelBloomFilter"


class Token:
    """A weak-referenceable value to see when the filter lets go of it."""


def fields(f):
    return tuple(getattr(f, name) for name in PROPERTIES)


# --- import ---------------------------------------------------------------

def test_repeated_import_and_reload_change_nothing(child):
    child("""
        import importlib, importlib.util, sys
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
    """)


def test_module_binds_only_the_class_and_logging():
    import logging
    public = {k for k in vars(skorvel) if not (k.startswith("__") and k.endswith("__"))}
    assert public == {"SkorvelBloomFilter", "logging"}
    assert skorvel.logging is logging
    assert skorvel.SkorvelBloomFilter is Filter
    assert skorvel.__doc__ is None
    assert skorvel.__name__ == "skorvel"
    assert not hasattr(skorvel, "__path__")  # not a package
    assert skorvel.__file__ == skorvel.__spec__.origin
    assert skorvel.__loader__ is skorvel.__spec__.loader
    assert skorvel.__package__ == skorvel.__spec__.parent == ""
    assert not any(isinstance(v, types.BuiltinFunctionType) for v in vars(skorvel).values())


def test_failed_import_leaves_nothing_behind_and_can_be_retried(child):
    child("""
        import sys
        sys.modules["logging"] = None  # makes the module's own import of logging fail
        try:
            import skorvel
        except ImportError:
            pass
        else:
            raise AssertionError("imported without logging")
        assert "skorvel" not in sys.modules
        del sys.modules["logging"]
        import logging, skorvel
        assert skorvel.logging is logging
        assert skorvel.SkorvelBloomFilter(1000, 0.01).sliding_window_max_size == 0
    """)


def test_import_from_a_second_interpreter_is_refused(child):
    testcapi = pytest.importorskip(
        "_testcapi", reason="this interpreter has no _testcapi to start a subinterpreter")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is missing on this interpreter")
    out = child(r"""
        import skorvel, _testcapi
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
    """)
    assert out == ("ImportError: Interpreter change detected - this module can only be "
                   "loaded into one interpreter per process.")


# --- the class ------------------------------------------------------------

def test_class_identity():
    assert Filter.__name__ == Filter.__qualname__ == "SkorvelBloomFilter"
    assert Filter.__module__ == "skorvel"
    assert repr(Filter) == "<class 'skorvel.SkorvelBloomFilter'>"
    assert Filter.__doc__ is None
    assert Filter.__bases__ == (object,)
    assert Filter.__mro__ == (Filter, object)
    assert type(Filter) is type


def test_class_dictionary_holds_only_its_methods_and_properties():
    own = vars(Filter)
    methods = [k for k, v in own.items() if type(v).__name__ == "method_descriptor"]
    properties = [k for k, v in own.items() if type(v).__name__ == "getset_descriptor"]
    assert methods == METHODS
    assert properties == PROPERTIES
    # Nothing else of its own: repr, str, hash, equality, comparison, length,
    # iteration, calls and numbers are all object's (or absent).
    assert set(own) == set(METHODS + PROPERTIES + ["__new__", "__init__", "__doc__"])
    for name in METHODS + PROPERTIES:
        assert own[name].__doc__ is None, name
    for name in ("__repr__", "__str__", "__hash__", "__eq__", "__ne__", "__lt__"):
        assert getattr(Filter, name) is getattr(object, name), name


def test_instances_have_identity_behaviour_only():
    f, g = Filter(1000, 0.01), Filter(1000, 0.01)
    assert repr(f).startswith("<skorvel.SkorvelBloomFilter object at 0x")
    assert hash(f) == object.__hash__(f)
    assert f == f and f != g and not (f == g)
    for op in (len, iter, lambda x: x(), lambda x: x < g, lambda x: x + 1, abs):
        with pytest.raises(TypeError):
            op(f)


def test_no_instance_dict_or_weakref_on_the_class_itself():
    f = Filter(1000, 0.01)
    assert Filter.__dictoffset__ == 0 and Filter.__weakrefoffset__ == 0
    assert not hasattr(f, "__dict__")
    with pytest.raises(TypeError) as e:
        weakref.ref(f)
    assert str(e.value) == "cannot create weak reference to '%s' object" % CLASS_NAME


def test_python_subclass_gains_dict_and_weakref():
    class Sub(Filter):
        pass

    s = Sub(1000, 0.01)
    s.extra = 1
    assert s.__dict__ == {"extra": 1}
    assert weakref.ref(s)() is s
    assert fields(s) == (False, set(), 0)

    class Slotted(Filter):
        __slots__ = ()

    with pytest.raises(AttributeError):
        Slotted(1000, 0.01).extra = 1


# --- allocation -----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((5000, 0.01, True), {}),
    (("not", "checked"), {"size": 5, "anything": object()}),
])
def test_new_gives_three_none_properties_and_ignores_arguments(args, kwargs):
    f = Filter.__new__(Filter, *args, **kwargs)
    assert type(f) is Filter
    assert fields(f) == (None, None, None)
    assert gc.is_tracked(f)


def test_new_for_a_subclass_runs_no_init():
    class Sub(Filter):
        def __init__(self, *args):
            raise AssertionError("__init__ must not run")

    s = Filter.__new__(Sub, 1, 2)
    assert type(s) is Sub and fields(s) == (None, None, None)


def test_abstract_subclass_raises_the_hosts_type_error():
    def abstract_class(base):
        return abc.ABCMeta("Abstract", (base,), {"must": abc.abstractmethod(lambda self: 0)})

    with pytest.raises(TypeError) as host:
        abstract_class(object)()
    with pytest.raises(TypeError) as ours:
        abstract_class(Filter)()
    assert str(ours.value) == str(host.value)
    with pytest.raises(TypeError) as ours_new:
        Filter.__new__(abstract_class(Filter), 5000, 0.01)
    assert str(ours_new.value) == str(host.value)


# --- properties -----------------------------------------------------------

@pytest.mark.parametrize("name", PROPERTIES)
@pytest.mark.parametrize("value", [[1, 2], "text", 2.5, None, Token()], ids=repr)
def test_property_stores_any_object_unchanged(name, value):
    f = Filter(1000, 0.01)
    others = [getattr(f, n) for n in PROPERTIES if n != name]
    setattr(f, name, value)
    assert getattr(f, name) is value
    assert [getattr(f, n) for n in PROPERTIES if n != name] == others
    delattr(f, name)
    assert getattr(f, name) is None
    delattr(f, name)  # deleting again is fine
    assert getattr(f, name) is None


@pytest.mark.parametrize("name", PROPERTIES)
@pytest.mark.parametrize("drop", ["assign", "delete", "destroy"])
def test_property_releases_the_previous_object(name, drop):
    f = Filter(1000, 0.01)
    token = Token()
    ref = weakref.ref(token)
    setattr(f, name, token)
    del token
    for _ in range(3):
        getattr(f, name)  # reading must not leak a reference
    assert ref() is not None
    if drop == "assign":
        setattr(f, name, 0)
    elif drop == "delete":
        delattr(f, name)
    else:
        del f
    assert ref() is None


@pytest.mark.parametrize("name", ["size", "error_rate", "bloom_filter", "no_such_name"])
def test_hidden_fields_and_new_attributes_raise_attribute_error(name):
    f = Filter(1000, 0.01)
    expected = "'%s' object has no attribute '%s'" % (CLASS_NAME, name)
    with pytest.raises(AttributeError) as e:
        getattr(f, name)
    assert str(e.value) == expected
    # Assigning and deleting get the interpreter's own error (newer hosts
    # append a hint about __dict__).
    with pytest.raises(AttributeError) as e:
        setattr(f, name, 1)
    assert str(e.value).startswith(expected)
    with pytest.raises(AttributeError):
        delattr(f, name)


# --- garbage collector ------------------------------------------------------

def test_traverse_visits_the_three_fields_in_order():
    f = Filter(1000, 0.01)
    values = [Token(), Token(), Token()]
    for name, value in zip(PROPERTIES, values):
        setattr(f, name, value)
    assert [id(o) for o in gc.get_referents(f)] == [id(v) for v in values]
    assert gc.get_referents(Filter.__new__(Filter)) == [None, None, None]


def test_self_cycles_through_each_field_are_collected(child):
    child("""
        import gc, weakref, skorvel

        class Observed(skorvel.SkorvelBloomFilter):
            # No __dict__: the cycle can only be seen through the base class.
            __slots__ = ("__weakref__",)

        for name in ("use_in_memory_set", "in_memory_set", "sliding_window_max_size"):
            f = Observed(1000, 0.01, True)
            f.add("new york")
            setattr(f, name, {f} if name == "in_memory_set" else [f])
            ref = weakref.ref(f)
            del f
            gc.collect()
            assert ref() is None, name
    """)


def test_clear_replaces_the_three_fields_with_none_and_keeps_the_bloom_filter(child):
    # The collector's clear runs only on unreachable objects, so it is called
    # here through the class's slot to look at the object afterwards.
    out = child("""
        import ctypes, sys, weakref, skorvel
        F = skorvel.SkorvelBloomFilter
        slots = (ctypes.c_void_p * 25).from_address(id(F))
        # Release builds: refcount, type, ob_size, then tp_name; tp_clear is
        # the 25th word on every interpreter from 3.6 on.
        if ctypes.cast(slots[3], ctypes.c_char_p).value != b"skorvel.SkorvelBloomFilter":
            print("unknown type layout")
            sys.exit(0)
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slots[24])

        class Token: pass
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
    """)
    if out.strip() == "unknown type layout":
        pytest.skip("this interpreter's type objects are not laid out as in release builds")


# --- destruction ------------------------------------------------------------

def test_subclass_finalizer_runs_once_with_the_fields_intact(child):
    child("""
        import gc, skorvel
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
    """)


def test_resurrection_in_finalizer_keeps_the_filter_alive_and_usable(child):
    child("""
        import gc, skorvel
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
    """)


def test_destroying_a_long_chain_of_filters_does_not_overflow_the_stack(child):
    # The host's own objects survive this depth on a small stack because their
    # deallocation defers deep nesting; a filter must do the same.
    out = child("""
        import threading, skorvel
        F = skorvel.SkorvelBloomFilter

        class Link:
            __slots__ = ("in_memory_set",)

        def destroy_chain(make):
            head = None
            for _ in range(1000000):
                link = make()
                link.in_memory_set = head
                head = link
            del link, head

        def main():
            destroy_chain(Link)
            print("host objects survived", flush=True)
            destroy_chain(lambda: F.__new__(F))
            print("filters survived", flush=True)

        threading.stack_size(2 * 1024 * 1024)
        t = threading.Thread(target=main)
        t.start()
        t.join()
    """)
    assert out.split() == "host objects survived filters survived".split()


MEMORY_LOOPS = {
    "destroy constructed filters": "for _ in range(N): F(1000, 0.01, True)",
    "repeat __init__ on one filter": "for _ in range(N): f.__init__(1000, 0.01, True)",
}


@pytest.mark.parametrize("loop", sorted(MEMORY_LOOPS))
def test_memory_stays_flat(child, loop):
    # A leaked bit array (1199 bytes each at these values) would grow the
    # process by about 120 MB.
    out = child("""
        import os, skorvel
        F = skorvel.SkorvelBloomFilter
        f = F(1000, 0.01)

        def rss():
            with open("/proc/self/statm") as fh:
                return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        N = 2000
        %s
        before = rss()
        N = 100000
        %s
        print(rss() - before)
    """ % (MEMORY_LOOPS[loop], MEMORY_LOOPS[loop]))
    assert int(out) < 20 * 1024 * 1024


# --- call shapes left to the interpreter -----------------------------------------

@pytest.mark.parametrize("name, args, kwargs, message", [
    ("__getstate__", (1,), {}, "__getstate__() takes no arguments (1 given)"),
    ("_bf_to_bytes", (1,), {}, "_bf_to_bytes() takes no arguments (1 given)"),
    ("add_from_coroutine", (1,), {}, "add_from_coroutine() takes no arguments (1 given)"),
    ("add", (), {"item": "x"}, "add() takes no keyword arguments"),
    ("add", ("x",), {"item": "x"}, "add() takes no keyword arguments"),
    ("add", (), {}, "add() takes exactly one argument (0 given)"),
    ("find_all", ("a", "b"), {}, "find_all() takes exactly one argument (2 given)"),
])
def test_call_shape_errors_come_from_the_interpreter(name, args, kwargs, message):
    f = Filter(1000, 0.01, True)
    with pytest.raises(TypeError) as e:
        getattr(f, name)(*args, **kwargs)
    # Newer hosts prefix the class name.
    assert str(e.value) in (message, "SkorvelBloomFilter." + message)
    assert fields(f) == (True, set(), 0)
