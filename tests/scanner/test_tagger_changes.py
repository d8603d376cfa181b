"""A Tagger changed by add and remove answers as one built from scratch from
the rows it then holds: spans, entities, keys, counts, in memory or with
an SQLite store, saved and loaded, pickled; removal needs the exact set."""
import pickle

import pytest

from skorvel_scanner import Gazetteer
from skorvel_scan import defaults
from skorvel_scan.errors import ScanError
from skorvel_scan.normalise import Normaliser
from skorvel_scan.spans import counts_of
from skorvel_scan.tagger import Tagger

START = [("Paris", {"id": 1}), ("paris", {"id": 2}), ("Paris", {"id": 3}),
         ("New York", {"id": 4}), ("Berlin", None)]
TEXT = ("In Paris and paris, PARIS, New York and the new york times met Berlin; "
        "Rio de Janeiro, Ulan Bator Mongolia capital, and Sao Paulo.")
LONG = "Ulan Bator Mongolia capital"  # wider than START's window of 2

# (the changes, each (method, argument, payload)), the rows removed by each
SEQUENCES = {
    "new name": [("add", "Rio de Janeiro", {"id": 5})],
    "wider than the window": [("add", LONG, {"id": 6}), ("add", "Sao Paulo", None)],
    "another row of a key": [("add", "PARIS", {"id": 7}), ("add", "Paris", {"id": 8})],
    "nothing left to key": [("add", " ,.; ", {"id": 9}), ("add", "", None)],
    "every form at once": [("add_all", ["Sao Paulo", ("Rio de Janeiro", None), [LONG, {"id": 10}],
                                        ("...", {})], None)],
    "one name of a key": [("remove", "paris", None)],
    "a name of several rows": [("remove", "Paris", None)],
    "every name of a key": [("remove", "Paris", None), ("discard", "paris", None)],
    "the longest key": [("remove", "New York", None)],
    "removed then added": [("remove", "Berlin", None), ("add", "Berlin", {"id": 11}),
                           ("add", "Berlin", {"id": 12}), ("discard", "Berlin", None),
                           ("add", "Berlin", {"id": 13})],
    "added then removed": [("add", LONG, {"id": 14}), ("remove", LONG, None),
                           ("add", "Sao Paulo", None), ("discard", "Rio de Janeiro", None)],
}
REMOVES = {"remove", "discard"}
NORMALISER = Normaliser(defaults.NORMALISE)  # for the model's keys


def applied(tagger, changes):
    """The changes made to `tagger`, and the rows and the count skipped
    a model of them gives."""
    rows, skipped = list(START), 0
    for method, argument, payload in changes:
        if method in REMOVES:
            gone = sum(1 for name, _ in rows if name == argument)
            rows = [row for row in rows if row[0] != argument]
            assert getattr(tagger, method)(argument) == gone
            continue
        sources = [(argument, payload)] if method == "add" else argument
        sources = [(s, {}) if isinstance(s, str) else tuple(s) for s in sources]
        kept = [s for s in sources if NORMALISER.keys([s[0]])[0]]
        rows.extend(kept)
        skipped += len(sources) - len(kept)
        if method == "add":
            assert tagger.add(argument, payload) == len(kept)
        else:
            assert tagger.add_all(argument) == len(kept)
    return rows, skipped


def answers(tagger):
    return (tagger.spans(TEXT), tagger.spans(TEXT, "longest"), tagger.entities(TEXT),
            tagger.entities(TEXT, "longest"), counts_of(tagger.spans(TEXT)))


def assert_same(changed, built):
    assert answers(changed) == answers(built)
    if changed.gazetteer.use_in_memory_set:
        assert changed.keys(TEXT) == built.keys(TEXT)
    else:
        # Bloom-only: the filters are sized differently, so only false
        # positives may differ.
        assert changed.keys(TEXT) >= built.keys(TEXT)


STORES = [pytest.param(False, id="memory"), pytest.param(True, id="sqlite")]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("case", ["smart", "ignore"])
@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_a_changed_tagger_answers_as_one_built_from_its_rows(tmp_path, name, case, store):
    changed = Tagger.from_sources(START, case=case,
                                  store=str(tmp_path / "changed.sqlite") if store else None)
    rows, skipped = applied(changed, SEQUENCES[name])
    built = Tagger.from_sources(rows, case=case,
                                store=str(tmp_path / "built.sqlite") if store else None)
    assert changed.skipped == skipped
    assert_same(changed, built)
    path = str(tmp_path / "changed.skvtag")
    changed.save(path)
    assert_same(Tagger.load(path), built)
    assert_same(pickle.loads(pickle.dumps(changed)), built)
    if LONG in dict(rows):
        assert changed.gazetteer.window == 4


@pytest.mark.parametrize("name", sorted(n for n, changes in SEQUENCES.items()
                                        if not REMOVES & {c[0] for c in changes}))
def test_a_bloom_only_tagger_takes_additions(name):
    changed = Tagger.from_sources(START, exact=False)
    rows, _ = applied(changed, SEQUENCES[name])
    built = Tagger.from_sources(rows, exact=False)
    assert_same(changed, built)
    assert_same(Tagger.from_bytes(changed.to_bytes()), built)


def test_a_bloom_only_tagger_refuses_removal_and_keeps_its_rows():
    tagger = Tagger.from_sources(START, exact=False)
    before = answers(tagger)
    for method in sorted(REMOVES):
        with pytest.raises(ValueError, match="needs the exact set.*cannot forget"):
            getattr(tagger, method)("Berlin")
    assert answers(tagger) == before


def test_an_absent_name_is_a_key_error_to_remove_and_nothing_to_discard():
    tagger = Tagger.from_sources(START)
    before = answers(tagger)
    # "PARIS" is a key held, but no row is named so.
    for name in ["Rome", "PARIS", "", "  "]:
        with pytest.raises(KeyError):
            tagger.remove(name)
        assert tagger.discard(name) == 0
    assert answers(tagger) == before


@pytest.mark.parametrize("call, error", [
    (lambda t: t.add(3), TypeError),
    (lambda t: t.add("Rome", "payload"), TypeError),
    (lambda t: t.add_all("Rome"), TypeError),
    (lambda t: t.add_all(["Rome", ("Oslo", {}), 7]), TypeError),
    (lambda t: t.add_all(["Rome", "Oslo"], keyed_as=["rome"]), ValueError),
    (lambda t: t.remove(b"Paris"), TypeError),
])
def test_a_change_refused_changes_nothing(call, error):
    tagger = Tagger.from_sources(START)
    before = answers(tagger), tagger.skipped
    with pytest.raises(error):
        call(tagger)
    assert (answers(tagger), tagger.skipped) == before
    assert "Rome" not in tagger.entities("Rome and Oslo")


def test_names_keyed_as_other_texts_are_added_and_removed_by_those_keys():
    tagger = Tagger.from_sources([("Paris", {})])
    assert tagger.add("NYC", {"id": 1}, keyed_as="New York") == 1
    assert tagger.entities("New York and NYC") == {"NYC"}
    with pytest.raises(KeyError):
        tagger.remove("NYC")  # its key is not "nyc"
    assert tagger.remove("NYC", keyed_as="New York") == 1
    assert tagger.keys("New York") == set()


def test_a_store_that_cannot_be_written_is_named(tmp_path):
    path = str(tmp_path / "store.sqlite")
    tagger = Tagger.from_sources(START, store=path)
    with open(path, "wb") as fh:
        fh.write(b"not a store")
    with pytest.raises(ScanError, match="store.sqlite: not a payload store"):
        tagger.add("Rome")


def test_the_gazetteer_forgets_every_key_it_discards_and_no_other():
    # Enough keys that the exact set's table holds long runs to shift.
    keys = ["key %d" % n for n in range(5000)]
    gazetteer = Gazetteer.from_entities(keys, use_in_memory_set=True)
    gone = set(keys[::3])
    for key in sorted(gone):
        assert gazetteer.discard(key) is True
        assert gazetteer.discard(key) is False
    for copy in (gazetteer, Gazetteer.from_bytes(gazetteer.to_bytes())):
        found = [key for key in keys if copy.scan(key, keys=True)]
        assert found == [key for key in keys if key not in gone]
        assert copy.to_filter().find_all(" ".join(sorted(gone)[:50])) == set()
    gazetteer.add_all(sorted(gone))
    assert all(gazetteer.scan(key, keys=True) == {key} for key in keys)


def test_a_bloom_only_gazetteer_refuses_to_discard():
    gazetteer = Gazetteer.from_entities(["paris"])
    with pytest.raises(ValueError, match="needs the exact set"):
        gazetteer.discard("paris")
    assert gazetteer.scan("paris", keys=True) == {"paris"}


def test_the_spacy_component_sees_its_tagger_changed(tmp_path):
    spacy = pytest.importorskip("spacy", reason="spaCy is not installed here")
    import skorvel_scan.spacy_component  # noqa: F401  (registers the factory)
    nlp = spacy.blank("en")
    component = nlp.add_pipe("skorvel_entities")
    component.set_entities([("Paris", {"id": "p"}), ("Berlin", {"id": "b"})])
    component.tagger.add("New York", {"id": "ny", "label": "GPE"})
    component.tagger.remove("Berlin")
    text = "Paris, Berlin and New York"
    expected = [("Paris", "ENTITY", "p"), ("New York", "GPE", "ny")]
    for pipeline in (nlp, None):
        if pipeline is None:
            nlp.to_disk(str(tmp_path / "nlp"))
            pipeline = spacy.load(str(tmp_path / "nlp"))
        doc = pipeline(text)
        assert [(s.text, s.label_, s.id_) for s in doc.spans["skorvel"]] == expected


def test_discarding_while_other_threads_scan(child):
    # A running scan keeps the keys it started with; the discard works on a copy.
    child(r"""
import threading
from skorvel_scanner import Gazetteer
g = Gazetteer.from_entities(["new york", "york"] + ["entity%d" % i for i in range(2000)],
                            0.001, True)
texts = ["to new york and entity%d now" % i for i in range(2000)]
stop, errors = [], []
def scan():
    try:
        while not stop:
            for one in g.scan_many(texts, threads=4, keys=True):
                assert {"new york", "york"} <= one, one
    except BaseException as e:
        errors.append(e)
threads = [threading.Thread(target=scan) for _ in range(3)]
for t in threads:
    t.start()
for i in range(2000):
    assert g.discard("entity%d" % i)
    if i % 2:
        g.add("entity%d" % i)
stop.append(1)
for t in threads:
    t.join()
assert not errors, errors
found = g.scan_many(texts, threads=4, keys=True)
assert found == [{"new york", "york"} | ({"entity%d" % i} if i % 2 else set())
                 for i in range(2000)]
""")
