"""The module and the filter class: import, class shape, allocation,
properties and garbage collection. What could crash a faulty build (import
in a child, cycles, finalizers, deep chains) is in tests/hazards/test_module.py."""
import abc
import gc
import types
import weakref

import pytest

import skorvel
from skorvel import SkorvelBloomFilter as Filter

from tests.support.filters import PROPERTIES as PROPERTY_NAMES, fields

METHODS = [
    "__getstate__", "__setstate__", "_set_state", "_bf_to_bytes",
    "add_from_coroutine", "add_from_iterator", "add", "find_all",
]
PROPERTIES = list(PROPERTY_NAMES)
CLASS_NAME = "skorvel.SkorvelBloomFilter"


class Token:
    """A weak-referenceable value to see when the filter lets go of it."""


# --- import ---------------------------------------------------------------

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
