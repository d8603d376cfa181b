"""Without the exact set a gazetteer lets its SkorvelBloomFilter go after
bulk work and before scans, and makes it again for adds. Nothing it answers,
saves or hands out may differ from a gazetteer that kept it, and a filter
made again must equal one that was never let go."""
import copy
import gc
import pickle

import pytest

from skorvel import SkorvelBloomFilter
from skorvel_scanner import Gazetteer

NAMES = ["New York", "New York City", "York", "Paris", "S\u00e3o Paulo", "Rio de Janeiro"]
MORE = ["Ipanema Beach Rio", "Copacabana", "Porto Alegre", "New Amsterdam", "Rio Grande do Sul",
        "Belo Horizonte"]
TEXT = "from new york city via s\u00e3o paulo to rio grande do sul, copacabana and paris."


def plain(entities):
    """A filter that never went through a gazetteer, sized as from_entities(NAMES) sizes."""
    f = SkorvelBloomFilter(len(NAMES), 0.001, False)
    for e in entities:
        f.add(e)
    return f


def filters_alive():
    gc.collect()
    return [o for o in gc.get_objects() if type(o) is SkorvelBloomFilter]


class Held(object):
    """The filters a test's gazetteer holds: those alive now that were not
    alive when it started and are not the test's own."""

    def __init__(self):
        self.before = filters_alive()
        self.own = []

    def __call__(self):
        known = self.before + self.own
        return [f for f in filters_alive() if not any(f is k for k in known)]


def main_bits(saved):
    return saved[64:64 + int.from_bytes(saved[40:48], "little")]


def through_file(g, tmp_path):
    path = str(tmp_path / "g.skg")
    g.save(path)
    return Gazetteer.load(path)


def added_one_by_one(entities):
    g = Gazetteer(len(NAMES), 0.001, False, 1000)
    for e in entities:
        g.add(e)
    g.scan("")
    return g


MAKERS = {
    "from_entities": lambda tmp: Gazetteer.from_entities(NAMES, 0.001),
    "add_all": lambda tmp: _add_all(Gazetteer(len(NAMES), 0.001, False, 1000), NAMES),
    "add, then a scan": lambda tmp: added_one_by_one(NAMES),
    "from_bytes": lambda tmp: Gazetteer.from_bytes(Gazetteer.from_entities(NAMES).to_bytes()),
    "load": lambda tmp: through_file(Gazetteer.from_entities(NAMES), tmp),
    "pickle": lambda tmp: pickle.loads(pickle.dumps(Gazetteer.from_entities(NAMES), 2)),
    "deepcopy": lambda tmp: copy.deepcopy(Gazetteer.from_entities(NAMES)),
}


def _add_all(g, entities):
    g.add_all(entities)
    return g


@pytest.mark.parametrize("how", sorted(MAKERS))
def test_built_or_loaded_holds_no_filter_and_answers_alike(how, tmp_path):
    held = Held()
    g = MAKERS[how](tmp_path)
    assert held() == []
    ref = plain(NAMES)
    held.own.append(ref)
    saved = g.to_bytes()
    assert main_bits(saved) == ref._bf_to_bytes()
    assert saved == Gazetteer.from_entities(NAMES, 0.001).to_bytes()
    copied = g.to_filter()
    held.own.append(copied)
    assert copied.__getstate__() == ref.__getstate__()
    copied.add("Lisbon")  # independent of the gazetteer
    assert g.scan("lisbon") == set() and g.to_bytes() == saved
    state = ref.__getstate__()
    assert (g.size, g.error_rate, g.window) == (state["size"], state["error_rate"],
                                                ref.sliding_window_max_size)
    assert g.scan(TEXT) == ref.find_all(TEXT)
    assert g.scan_many([TEXT] * 3, threads=2) == [ref.find_all(TEXT)] * 3
    # Saving and handing out a filter made none to keep.
    assert held() == []


def _scan(g, added):
    g.scan(TEXT, positions=True)
    return g


def _scan_many(g, added):
    g.scan_many([TEXT, "paris"], threads=2)
    return g


def _to_filter(g, added):
    assert g.to_filter().__getstate__() == plain(NAMES + added).__getstate__()
    return g


def _to_bytes(g, added):
    assert main_bits(g.to_bytes()) == plain(NAMES + added)._bf_to_bytes()
    return g


def _pickled(g, added):
    return pickle.loads(pickle.dumps(g, 2))


def _add_all_re_entering(g, added):
    # The iterator scans and adds between the entities add_all takes.
    def entities():
        for e in ("Inner One", "Inner Two"):
            g.scan("paris")
            g.add(e)
            added.append(e)
            yield e.replace("Inner", "Outer")
            added.append(e.replace("Inner", "Outer"))
    g.add_all(entities())
    return g


STEPS = {"scan": _scan, "scan_many": _scan_many, "to_filter": _to_filter, "to_bytes": _to_bytes,
         "pickle": _pickled, "reentering_add_all": _add_all_re_entering}

SEQUENCES = [
    "add add add",
    "add scan add scan add",
    "scan add to_filter add to_bytes add",
    "add_all add scan_many add add_all",
    "add pickle add scan add_all to_filter",
    "add reentering_add_all add scan",
    "to_bytes to_filter scan add_all",
]


@pytest.mark.parametrize("steps", SEQUENCES)
def test_adds_between_scans_equal_a_fresh_build(steps):
    held = Held()
    g = Gazetteer.from_entities(NAMES, 0.001)
    more = iter(MORE * 3)
    added = []
    for step in steps.split():
        kept = f = None  # no reference of the test's own keeps the last step's filter
        if step == "add":
            added.append(next(more))
            g.add(added[-1])
        elif step == "add_all":
            batch = [next(more), next(more)]
            g.add_all(batch)
            added += batch
        else:
            g = STEPS[step](g, added)
        ref = plain(NAMES + added)
        held.own.append(ref)
        kept = held()
        # One filter at most, gone after scans and bulk work, and when made
        # again equal to one that was never let go.
        assert len(kept) <= 1
        if step not in ("add", "to_filter", "to_bytes"):
            assert kept == [], step
        for f in kept:
            assert f.__getstate__() == ref.__getstate__()
    fresh = Gazetteer.from_entities(NAMES, 0.001)
    fresh.add_all(added)
    assert g.to_bytes() == fresh.to_bytes()
    assert g.window == fresh.window
    assert g.scan(TEXT, positions=True) == fresh.scan(TEXT, positions=True)
    assert g.to_filter().__getstate__() == plain(NAMES + added).__getstate__()
