"""Entities with payloads, normalised alike on both sides, found as spans of
the original text: offsets, spellings and payloads that survive, and the
same entities as find_all finds in the normalised text."""
import json
import pickle
import sqlite3

import pytest
from hypothesis import given, settings, strategies as st

from skorvel import SkorvelBloomFilter
from skorvel_scan.errors import ScanError
from skorvel_scan.normalise import Normaliser
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger
from tests.support.characters import punctuation_table

MODES = ["none", "punctuation", "casefold", "nfkc", "accents", "nfkc,casefold,accents,punctuation"]


@pytest.mark.parametrize("suffix, content, column", [
    (".txt", "\ufeffParis\n\n  New York \n", None),
    (".tsv", "id\tname\tlabel\n1\tParis\tGPE\n2\tNew York\tGPE\n", None),
    (".csv", 'name,id\nParis,1\n"New York",2\n', "name"),
    (".data", "place\tid\nParis\t1\nNew York\t2\n", "place"),
    (".jsonl", '{"name": "Paris", "id": 1}\n\n{"name": "New York", "id": 2, "tags": ["a"]}\n', None),
])
def test_entity_files_keep_spelling_and_payloads(tmp_path, suffix, content, column):
    path = tmp_path / ("e" + suffix)
    path.write_text(content, encoding="utf-8")
    got = read_sources(str(path), column)
    assert [n for n, _ in got] == ["Paris", "New York"]
    if suffix == ".txt":
        assert [p for _, p in got] == [{}, {}]
    else:
        assert [str(p["id"]) for _, p in got] == ["1", "2"]
        assert all(column or "name" not in p for _, p in got)
    if suffix == ".tsv":
        assert got[0][1] == {"id": "1", "label": "GPE"}
    if suffix == ".jsonl":
        assert got[1][1] == {"id": 2, "tags": ["a"]}


@pytest.mark.parametrize("suffix, content, column, message", [
    (".tsv", "id\tlabel\n1\tx\n", None, "no column 'name'"),
    (".csv", "name\nParis\n", "title", "no column 'title'"),
    (".jsonl", '{"name": "a"}\n{"id": 3}\n', None, "line 2 has no string 'name'"),
    (".jsonl", '{"name": "a"\n', None, "line 1 is not JSON"),
])
def test_entity_files_that_cannot_be_read_say_where(tmp_path, suffix, content, column, message):
    path = tmp_path / ("e" + suffix)
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ScanError, match=message):
        read_sources(str(path), column)


SOURCES = [("St. Louis", {"id": 1}), ("St Louis", {"id": 2}), ("New York", {"id": 3}),
           ("York", {"id": 4}), ("McDonald's", {"id": 5}), ("São Paulo", {"id": 6}),
           ("Straße", {"id": 7}), ("ﬁnland", {"id": 8}), ("...", {"id": 9})]


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    return None if request.param == "memory" else str(tmp_path / "payloads.sqlite")


@pytest.mark.parametrize("mode, text, expected", [
    ("none", "From Paris, to New York now. St Louis!", [("New York", "New York"), ("York", "York")]),
    ("punctuation", "To (New York), st.louis; McDonald\u2019s.",
     [("New York", "New York"), ("York", "York"), ("st.louis", "St. Louis"), ("st.louis", "St Louis"),
      ("McDonald\u2019s", "McDonald's")]),
    ("casefold", "STRASSE strasse STRAßE", [("STRASSE", "Straße"), ("strasse", "Straße"),
                                            ("STRAßE", "Straße")]),
    ("nfkc", "FINLAND \ufb01nland", [("FINLAND", "ﬁnland"), ("\ufb01nland", "ﬁnland")]),
    ("accents", "Sao Paulo, S\u0061\u0303o Paulo", [("S\u0061\u0303o Paulo", "São Paulo")]),
    ("accents,punctuation", "Sao Paulo, Sa\u0303o Paulo.",
     [("Sao Paulo", "São Paulo"), ("Sa\u0303o Paulo", "São Paulo")]),
])
def test_each_normalisation_finds_what_it_should_with_offsets_into_the_original(
        mode, text, expected, store):
    tagger = Tagger.from_sources(SOURCES, mode, store=store, case="ignore")
    spans = tagger.spans(text)
    assert [(s.text, name) for s in spans for name, _ in s.rows] == expected
    payloads = dict(SOURCES)
    for s in spans:
        assert text[s.start:s.end] == s.text
        assert (s.entity, s.payload) == s.rows[0]
        assert all(payload == payloads[name] for name, payload in s.rows)
    assert tagger.skipped == (1 if "punctuation" in mode else 0)


def test_longest_keeps_leftmost_longest_without_overlaps_and_counts_the_same_pass():
    tagger = Tagger.from_sources([(n, {}) for n in ["new york", "york city", "new", "york",
                                                    "new york city hall", "city"]], "punctuation")
    text = "New York City, new york city hall. York."
    longest = tagger.spans(text, "longest")
    assert [(s.start, s.text) for s in longest] == [(0, "New York"), (9, "City"),
                                                    (15, "new york city hall"), (35, "York")]
    spans, counts = tagger.annotate(text, "all")
    assert counts == {"new york": 2, "york city": 2, "new": 2, "york": 3,
                      "new york city hall": 1, "city": 2}
    assert len(spans) == sum(counts.values())
    with pytest.raises(ValueError, match="overlap"):
        tagger.spans(text, "first")


def test_saved_and_pickled_taggers_keep_normalisation_and_payloads(tmp_path, store):
    tagger = Tagger.from_sources(SOURCES, "punctuation,casefold", store=store)
    text = "st. louis; STRASSE"
    path = str(tmp_path / "t.skvtag")
    tagger.save(path)
    for again in (Tagger.load(path), Tagger.load(path, "casefold, punctuation"),
                  pickle.loads(pickle.dumps(tagger))):
        assert again.normalisation == "casefold,punctuation"
        assert again.spans(text) == tagger.spans(text)
    with pytest.raises(ValueError, match="built with normalisation 'casefold,punctuation' and cannot "
                                         "be used with 'punctuation'"):
        Tagger.load(path, "punctuation")
    with pytest.raises(ValueError, match="not a saved tagger"):
        Tagger.from_bytes(b"SKVGAZT\n" + bytes(20))


def test_the_sqlite_store_is_read_only_and_looked_up_by_key(tmp_path):
    path = str(tmp_path / "p.sqlite")
    tagger = Tagger.from_sources(SOURCES, "punctuation", store=path)
    entries = tagger.payloads.lookup(["st louis", "absent"])
    assert entries == {"st louis": [("St. Louis", {"id": 1}), ("St Louis", {"id": 2})], "absent": []}
    with pytest.raises(sqlite3.OperationalError, match="readonly"):
        tagger.payloads._connect().execute("DELETE FROM entity")
    assert json.loads(json.dumps(tagger.payloads.to_json())) == {"sqlite": path}


def test_both_stores_answer_every_key_asked_and_survive_pickling(store):
    from skorvel_scan.payloads import MemoryPayloads
    tagger = Tagger.from_sources(SOURCES, "punctuation", store=store)
    # A memory store pickled while its dict was a plain one.
    old = MemoryPayloads.__new__(MemoryPayloads)
    old.__dict__["by_key"] = {"st louis": [("St. Louis", {"id": 1}), ("St Louis", {"id": 2})]}
    for payloads in (tagger.payloads, pickle.loads(pickle.dumps(tagger.payloads)),
                     pickle.loads(pickle.dumps(old))):
        entries = payloads.lookup(iter(["st louis", "absent", "st louis"]))
        assert entries["st louis"] == [("St. Louis", {"id": 1}), ("St Louis", {"id": 2})]
        assert entries["absent"] == []


@pytest.mark.parametrize("by_key", [
    {},
    {"a": [("A", {})], "b": [("B", {}), ("b.", {})]},         # no payload file: all {}
    {"a": [("A", {"id": 1})], "b": [("B", {}), ("B", None)]},  # mixed, a name twice
    {"a": [("A", {})], "gone": []},                            # a key with no entry
])
def test_memory_store_pickles_whole(by_key):
    from skorvel_scan.payloads import MemoryPayloads
    again = pickle.loads(pickle.dumps(MemoryPayloads(by_key)))
    assert again.by_key == by_key and list(again.by_key) == list(by_key)
    assert again.lookup(["x"])["x"] == []
    entries = [pair for pairs in again.by_key.values() for pair in pairs]
    dicts = [p for _, p in entries if isinstance(p, dict)]
    assert len({id(p) for p in dicts}) == len(dicts)  # none shared


# Words whose punctuation, case, accents and compatibility forms the
# normalisations change, and characters that lower or fold to two.
WORDS = ["Paris", "new", "York", "S\u00e3o", "Sa\u0303o", "STRASSE", "stra\u00dfe", "\u0130zmir",
         "\ufb01n", "Mc'D", "mc\u2019d", "3rd", "(new", "york)", "a.b", "\u00e9t\u00e9", "\u03a3\u039f\u03a3"]
SEPS = [" ", "  ", ", ", ". ", "\n", " (", "\u00a0", "\u2014", "-"]


@st.composite
def cases(draw):
    names = draw(st.lists(st.lists(st.sampled_from(WORDS), min_size=1, max_size=3).map(" ".join),
                          min_size=1, max_size=8))
    words = draw(st.lists(st.sampled_from(WORDS), max_size=20))
    seps = draw(st.lists(st.sampled_from(SEPS), min_size=len(words) + 1, max_size=len(words) + 1))
    return names, "".join(s + w for s, w in zip(seps, words + [""])), draw(st.sampled_from(MODES))


@settings(max_examples=300, deadline=None)
@given(cases())
def test_spans_name_find_alls_entities_at_the_right_places(case):
    names, text, mode = case
    sources = [(n, {"at": i}) for i, n in enumerate(names)]
    tagger = Tagger.from_sources(sources, mode, case="ignore")
    normaliser = Normaliser(mode)
    normalised = normaliser.normalise(text)[0]
    assert normaliser.keys(names + [text]) == [normaliser.key(n) for n in names + [text]]
    bloom = SkorvelBloomFilter(1000, 0.001, True)
    for name in names:
        if normaliser.key(name):
            bloom.add(normaliser.key(name))
    spans = tagger.spans(text)
    assert set(s.key.title() for s in spans) == bloom.find_all(normalised)
    for s in spans:
        # The occurrence, cut from the original, normalises to its key...
        assert s.text == text[s.start:s.end]
        assert normaliser.key(s.text) == s.key
        # ...which the entity, as written, normalises to, with its own payload.
        assert normaliser.key(s.entity) == s.key
        assert names[s.payload["at"]] == s.entity
    longest = tagger.spans(text, "longest")
    for s in longest:
        assert s in spans
    # The entities alone, without spans, name the same.
    for overlap, found in (("all", spans), ("longest", longest)):
        assert tagger.entities(text, overlap) == set(n for s in found for n, _ in s.rows)


def test_texts_are_blanked_as_the_whole_table_says():
    # The table of every code point is the rule; the scan classifies only
    # the characters it meets, and ASCII as bytes.
    from skorvel_scan.normalise import blank_punctuation
    table = punctuation_table()
    for text in ("Z\u00fcrich \u2014 \u00abGen\u00e8ve\u00bb, 3\u00bd \u2019q\u2019 C++ $5 \u00a9 "
                 "a|b\U0001f600 \u00a0\u3000\x85\x0b\ud800", "plain, ascii; text. ",
                 "".join(chr(c) for c in range(0x2000, 0x2070))):
        for times in (1, 40):
            assert blank_punctuation(text * times) == (text * times).translate(table)


def test_keys_of_a_whole_list_are_each_names_key():
    # The list is keyed as one text; every character class the key rule
    # treats apart (punctuation, symbols, spaces, delimiters, marks,
    # characters that lower to two or by context, surrogates, astral ones)
    # at a name's start, end and inside, next to letters and alone.
    chars = [chr(c) for c in range(1, 0x2100) if c != 10] + list(
        "\u2028\u2029\u3000\u3001\u30fb\uff08\uff3f\uff0e\u203f\ufe4d\U0001f600\U00010100\ud800")
    names = []
    for ch in chars:
        names += [ch, "A%sb" % ch, " %sC %s" % (ch, ch), "\u03a3\u039f\u03a3%s\u0391" % ch,
                  "x %s%s y" % (ch, ch)]
    names += ["", "  ", "\t\r", "\u0130zmir", "S\u00e3o  Paulo ", "...", "a\u00a0 \u2014 b"]
    normaliser = Normaliser("punctuation")
    assert normaliser.keys(names) == [normaliser.key(n) for n in names]
    assert normaliser.keys(names + ["new\nline"]) == [normaliser.key(n)
                                                      for n in names + ["new\nline"]]
