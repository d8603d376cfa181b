"""The state dictionary: __getstate__, __setstate__, pickle and copy. The
states __setstate__ refuses share the table of refused restores in
test_persistence.py."""
import base64
import copy
import glob
import json
import os
import pickle
import sys

import pytest

import skorvel

from tests.support.filters import STATE_KEYS, assert_restore_reported, loaded
from tests.support.interpreters import installed_python
from tests.support.processes import ROOT, run_program

F = skorvel.SkorvelBloomFilter

ENTITIES = ["New York", "Los Angeles City", "berlin", "  Rio de Janeiro  ", "Ünïcödé Straße"]
TEXTS = [
    "I flew from New York to los angeles city via BERLIN",
    "rio de janeiro, not rio de  janeiro; ünïcödé straße",
    "new yorker york new",
    "",
]
KEYS = list(STATE_KEYS)


def answers(f):
    return [sorted(f.find_all(t)) for t in TEXTS]


# --- __getstate__ --------------------------------------------------------------


def test_state_of_fresh_filter():
    f = F(5000, 0.01)
    s = f.__getstate__()
    assert list(s) == KEYS
    assert type(s) is dict
    assert s["size"] == 5000 and type(s["size"]) is int
    assert s["error_rate"] == 0.01 and type(s["error_rate"]) is float
    assert s["max_word_amount_per_entity"] == 0
    assert s["use_in_memory_set"] is False
    assert s["in_memory_set"] is f.in_memory_set
    assert s["bf_bytes"] == f._bf_to_bytes() and not any(s["bf_bytes"])
    assert f.__getstate__() is not s
    assert F(10, 0.01).__getstate__()["size"] == 1000


def test_state_shares_field_objects():
    f = loaded(ENTITIES, size=3000)
    marker, words = object(), object()
    f.use_in_memory_set = marker
    f.sliding_window_max_size = words
    s = f.__getstate__()
    assert s["use_in_memory_set"] is marker
    assert s["max_word_amount_per_entity"] is words
    assert s["in_memory_set"] is f.in_memory_set


def test_state_of_never_constructed_filter_does_not_unpickle():
    g = F.__new__(F)
    s = g.__getstate__()
    assert s == dict(zip(KEYS, [b"", 0, 0.0, None, None, None]))
    with pytest.raises(TypeError) as info:
        pickle.loads(pickle.dumps(g))
    assert str(info.value) == "an integer is required"


# --- pickle --------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("exact", [True, False])
def test_pickle_round_trip(protocol, exact):
    f = loaded(ENTITIES, size=3000, exact=exact)
    g = pickle.loads(pickle.dumps(f, protocol))
    assert type(g) is F
    sf, sg = f.__getstate__(), g.__getstate__()
    assert sg == sf
    assert sg["in_memory_set"] is not sf["in_memory_set"]
    assert answers(g) == answers(f)
    assert answers(f)[0] == ["Berlin", "Los Angeles City", "New York"]


@pytest.mark.parametrize("protocol", [0, 1])
def test_old_protocols_refuse(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(loaded(ENTITIES, size=3000), protocol)


class Named(F):
    pass


def test_subclass_pickles_by_its_name_without_instance_attributes():
    f = loaded(ENTITIES, size=3000, cls=Named)
    f.note = "not part of the state"
    g = pickle.loads(pickle.dumps(f, 2))
    assert type(g) is Named
    assert not hasattr(g, "note")
    assert answers(g) == answers(f)


class SavesNothing(F):
    def _bf_to_bytes(self):
        return None


def test_bf_to_bytes_returning_none_unpickles_to_empty_filter(stderr_of):
    f = loaded(ENTITIES, size=3000, cls=SavesNothing)
    assert f.__getstate__()["bf_bytes"] is None
    data = pickle.dumps(f)
    loads = []
    err = stderr_of(lambda: loads.append(pickle.loads(data)))
    (g,) = loads
    assert_restore_reported(err, "TypeError: expected bytes, NoneType found")
    assert F._bf_to_bytes(g) == bytes(len(F._bf_to_bytes(f)))
    assert g.in_memory_set == f.in_memory_set
    assert g.find_all("new york") == set()


class Recording(F):
    received = []

    def _set_state(self, **kwargs):
        Recording.received.append(kwargs)
        F._set_state(self, **kwargs)


def test_set_state_override_receives_keywords_on_unpickling():
    Recording.received[:] = []
    f = loaded(ENTITIES, size=3000, cls=Recording)
    g = pickle.loads(pickle.dumps(f))
    (kwargs,) = Recording.received
    assert list(kwargs) == KEYS
    assert kwargs["size"] == 3000 and kwargs["max_word_amount_per_entity"] == 3
    assert answers(g) == answers(f)


# --- copy ----------------------------------------------------------------------


def test_copy_shares_and_deepcopy_owns_the_exact_set():
    f = loaded(ENTITIES, size=3000)
    shallow, deep = copy.copy(f), copy.deepcopy(f)
    assert shallow.in_memory_set is f.in_memory_set
    assert deep.in_memory_set is not f.in_memory_set
    assert deep.in_memory_set == f.in_memory_set
    assert answers(shallow) == answers(f) == answers(deep)

    snap = f._bf_to_bytes()
    shallow.add("Paris")
    assert b"paris" in f.in_memory_set  # the shared set
    assert f._bf_to_bytes() == snap  # but not f's bit array
    assert shallow._bf_to_bytes() != snap
    assert b"paris" not in deep.in_memory_set


# --- __setstate__ --------------------------------------------------------------


class Pairs(object):
    """A mapping-like object dict() accepts through keys() and []."""

    def __init__(self, d):
        self.d = d

    def keys(self):
        return list(self.d)

    def __getitem__(self, k):
        return self.d[k]


@pytest.mark.parametrize("convert", [dict, lambda s: list(s.items()), Pairs,
                                     lambda s: iter(s.items())])
def test_setstate_accepts_any_mapping_or_pairs(convert):
    f = loaded(ENTITIES, size=3000)
    g = F(1000, 0.5)
    g.add("something else")
    assert g.__setstate__(convert(f.__getstate__())) is None
    assert g.__getstate__() == f.__getstate__()
    assert answers(g) == answers(f)
    assert g.find_all("something else") == set()


def test_setstate_does_not_keep_or_change_the_given_dict():
    f = loaded(ENTITIES, size=3000)
    s = f.__getstate__()
    before = dict(s)
    g = F.__new__(F)
    g.__setstate__(s)
    assert s == before
    assert g.in_memory_set is s["in_memory_set"]


def test_setstate_uses_instance_attribute():
    class Sub(F):
        pass

    calls = []
    g = Sub.__new__(Sub)
    g._set_state = lambda **kw: calls.append(kw)
    g.__setstate__({"a": 1})
    assert calls == [{"a": 1}]


def test_setstate_lookup_failure_comes_first():
    class Sub(F):
        def __getattribute__(self, name):
            if name == "_set_state":
                raise LookupError("no restore here")
            return F.__getattribute__(self, name)

    with pytest.raises(LookupError):
        Sub.__new__(Sub).__setstate__(None)


def test_unpickling_a_tampered_state_reports_and_continues(stderr_of):
    # The error inside the restore is reported; unpickling still succeeds.
    f = loaded(ENTITIES, size=3000)
    s = f.__getstate__()
    s["bf_bytes"] = s["bf_bytes"][:10]
    g = F.__new__(F)
    err = stderr_of(lambda: g.__setstate__(s))
    assert_restore_reported(err, "ValueError: bf_bytes holds 10 bytes")
    assert g.in_memory_set is s["in_memory_set"]
    assert not any(g._bf_to_bytes())


# --- across processes and interpreters -----------------------------------------

def run_pickled(group, args, stdin="", python=None, pythonpath=None):
    """Runs the child program tests/child/pickled.py, by default under this
    interpreter; it must exit 0 and write nothing to stderr."""
    proc = run_program("tests.child.pickled", [group] + list(args), python=python,
                       pythonpath=pythonpath, stdin=stdin)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


def loaded_here(data):
    g = pickle.loads(base64.b64decode(data))
    state = g.__getstate__()
    return {
        "answers": answers(g),
        "keys": sorted(k.decode("utf-8") for k in g.in_memory_set),
        "snapshot": base64.b64encode(state["bf_bytes"]).decode("ascii"),
        "fields": [state["size"], state["error_rate"], state["max_word_amount_per_entity"]],
    }


def test_pickle_loads_in_a_fresh_process():
    f = loaded(ENTITIES, size=3000)
    data = base64.b64encode(pickle.dumps(f)).decode("ascii")
    out = run_pickled("load", [json.dumps(TEXTS)], data)
    assert json.loads(out) == loaded_here(data)
    assert json.loads(out)["answers"] == answers(f)


def other_interpreter(version):
    """(python, build dir) of another installed CPython, or a skip reason."""
    if "%d.%d" % sys.version_info[:2] == version:
        return None, "this is the interpreter under test"
    python = installed_python(version)
    if python is None:
        return None, "CPython %s is not installed" % version
    build = os.path.join(ROOT, "build", "py" + version.replace(".", ""))
    if not glob.glob(os.path.join(build, "skorvel*.so")):
        return None, "the module is not built for CPython %s (%s)" % (version, build)
    return (python, build), None


@pytest.mark.parametrize("version", ["3.6", "3.11", "3.13"])
def test_pickle_crosses_interpreter_versions(version):
    found, reason = other_interpreter(version)
    if found is None:
        pytest.skip(reason)
    python, build = found
    here = loaded(ENTITIES, size=3000)
    # Pickled there, loaded here.
    data = run_pickled("dump", [json.dumps(ENTITIES), "2"], python=python,
                       pythonpath=[ROOT, build])
    assert loaded_here(data)["answers"] == answers(here)
    assert loaded_here(data)["snapshot"] == loaded_here(
        base64.b64encode(pickle.dumps(here)))["snapshot"]
    # Pickled here, loaded there.
    for protocol in (2, 4):
        data = base64.b64encode(pickle.dumps(here, protocol)).decode("ascii")
        there = json.loads(run_pickled("load", [json.dumps(TEXTS)], data, python=python,
                                       pythonpath=[ROOT, build]))
        assert there == loaded_here(data)
