"""Case policies of the Tagger: which occurrences each keeps, row by row;
entities() agreeing with spans(); the policy saved and loaded; one span
per occurrence for a name on several rows; one set of defaults."""
import json
import pickle
import struct
import zlib

import pytest

from skorvel_scan import defaults
from skorvel_scan.case import CASES
from skorvel_scan.spans import counts_of
from skorvel_scan.tagger import MAGIC, Tagger

IG, SM, EX = "ignore", "smart", "exact"
ALL = (IG, SM, EX)

# (entity, text, the policies that find it in the text)
TABLE = [
    ("Of", "a town of Turkey", (IG,)),
    ("Of", "Of Mice and Men", ALL),  # sentence-initial: a capital either way
    ("Of", "THE TOWN OF", (IG, SM)),
    ("Of", "oF", (IG,)),
    ("Reading", "reading glasses", (IG,)),
    ("Reading", "READING", (IG, SM)),
    ("Reading", "from Reading.", ALL),
    ("climate change", "climate change", ALL),
    ("climate change", "Climate Change", (IG, SM)),
    ("climate change", "CLIMATE CHANGE", (IG, SM)),
    ("McDonald's", "McDonald's", ALL),
    ("McDonald's", "MCDONALD'S", (IG, SM)),
    ("McDonald's", "Mcdonald's", (IG,)),
    ("McDonald's", "mcdonald's", (IG,)),
    ("iPhone", "IPHONE", (IG, SM)),
    ("iPhone", "IPhone", (IG, SM)),
    ("iPhone", "Iphone", (IG,)),
    ("iPhone", "iphone", (IG,)),
    ("eBay", "EBAY", (IG, SM)),
    ("eBay", "Ebay", (IG,)),
    ("New York", "NEW york", (IG,)),
    ("New York", "new York", (IG,)),
    ("St. Louis", "ST LOUIS", (IG, SM)),
    ("St. Louis", "st. louis", (IG,)),
    ("\u00d1and\u00fa", "\u00d1AND\u00da", (IG, SM)),
    ("\u00d1and\u00fa", "\u00f1and\u00fa", (IG,)),
    ("\u00d1and\u00fa", "\u00d1and\u00fa", ALL),
    ("\u00d6land", "\u00d6LAND", (IG, SM)),
    ("\u00d6land", "\u00f6land", (IG,)),
    ("\u0130zmir", "\u0130ZMIR", (IG, SM)),  # lowers to two characters
    ("\u0130zmir", "\u0130zmir", ALL),
    # Titlecase digraphs: "\u01c5" lowers as "\u01c4" does; both are capitals.
    ("\u01c5emal", "\u01c4EMAL", (IG, SM)),
    ("\u01c5emal", "\u01c5emal", ALL),
    ("\u01c5emal", "\u01c6emal", (IG,)),
    ("\u01c4EMAL", "\u01c5emal", (IG,)),
    # No letters, or no capitals: any case is the same text.
    ("1984", "in 1984.", ALL),
    ("3M", "3m", (IG,)),
    ("\u00a7 12", "\u00a7 12", ALL),
]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("entity, text, finders", TABLE)
def test_each_policy_keeps_what_it_should(case, entity, text, finders):
    tagger = Tagger.from_sources([(entity, {"id": 1})], case=case)
    spans = tagger.spans(text)
    assert bool(spans) == (case in finders), [s.text for s in spans]
    assert tagger.entities(text) == tagger.entities(text, "longest") == set(s.entity for s in spans)
    for s in spans:
        assert (s.text, s.entity, s.payload) == (text[s.start:s.end], entity, {"id": 1})


def test_a_normalisation_that_folds_case_leaves_the_policies_nothing_to_tell():
    for case in CASES:
        tagger = Tagger.from_sources(["Of", "STRASSE"], "casefold,punctuation", case=case)
        assert tagger.entities("of, OF. stra\u00dfe") == {"Of", "STRASSE"}, case


# Names the table's texts hold in other cases, nested and overlapping.
NAMES = sorted(set(entity for entity, _, _ in TABLE)) + [
    "US", "us", "Town of", "THE TOWN", "reading festival", "Festival", "New"]
TEXTS = [text for _, text, _ in TABLE] + [
    "Of Mice and Men, THE TOWN OF Reading: the town of us, US and Us; READING FESTIVAL, "
    "Reading festival and reading Festival, \u0130ZMIR \u0130zmir; NEW York new YORK",
    ""]


@pytest.mark.parametrize("case", CASES)
def test_entities_name_what_spans_name_under_every_policy_and_overlap(case):
    tagger = Tagger.from_sources([(n, {"at": i}) for i, n in enumerate(NAMES)], case=case)
    spans = tagger.spans(" ".join(TEXTS))
    assert spans, case
    for text in TEXTS + [" ".join(TEXTS)]:
        for overlap in ("all", "longest"):
            want = set(name for s in tagger.spans(text, overlap) for name, _ in s.rows)
            assert tagger.entities(text, overlap) == want, (case, overlap, text)


def test_longest_is_chosen_among_the_occurrences_the_policy_keeps():
    tagger = Tagger.from_sources(["Reading Festival", "Festival", "festival"], case="smart")
    assert [(s.text, s.entity) for s in tagger.spans("the reading Festival", "longest")] == [
        ("Festival", "Festival")]
    assert [(s.text, [n for n, _ in s.rows]) for s in tagger.spans("READING FESTIVAL", "longest")
            ] == [("READING FESTIVAL", ["Reading Festival"])]


CAMBRIDGES = [("Cambridge", {"id": "UK"}), ("Paris", {"id": "FR"}), ("Cambridge", {"id": "MA"}),
              ("Cambridge", {"id": "ON"}), ("Paris", {"id": "TX"}), ("Cambridge", {"id": "NZ"})]


@pytest.mark.parametrize("overlap", ["all", "longest"])
@pytest.mark.parametrize("store", [False, True])
def test_a_name_on_several_rows_is_one_span_per_occurrence(overlap, store, tmp_path):
    path = str(tmp_path / "payloads.sqlite") if store else None
    tagger = Tagger.from_sources(CAMBRIDGES, store=path)
    spans = tagger.spans("From Cambridge to Paris.", overlap)
    assert [(s.text, s.entity, s.payload) for s in spans] == [
        ("Cambridge", "Cambridge", {"id": "UK"}), ("Paris", "Paris", {"id": "FR"})]
    assert [[p["id"] for _, p in s.rows] for s in spans] == [["UK", "MA", "ON", "NZ"], ["FR", "TX"]]
    assert counts_of(spans) == tagger.annotate("From Cambridge to Paris.", overlap)[1] == {
        "Cambridge": 1, "Paris": 1}
    cambridge = spans[0].to_json()
    assert (cambridge["entity"], cambridge["payload"]) == ("Cambridge", {"id": "UK"})
    assert cambridge["rows"] == [{"entity": "Cambridge", "payload": {"id": i}}
                                 for i in ("UK", "MA", "ON", "NZ")]
    assert "rows" not in Tagger.from_sources(["Paris"]).spans("Paris")[0].to_json()


def test_rows_of_one_key_in_other_cases_are_kept_each_on_its_own():
    tagger = Tagger.from_sources([("US", {"id": 1}), ("us", {"id": 2})], case="smart")
    got = [(s.text, [n for n, _ in s.rows]) for s in tagger.spans("us, US and Us")]
    assert got == [("us", ["us"]), ("US", ["US", "us"]), ("Us", ["us"])]
    # Counts and entities take each name once per occurrence.
    assert tagger.annotate("us, US and Us")[1] == {"US": 1, "us": 3}
    assert tagger.entities("US") == {"US", "us"} and tagger.entities("us") == {"us"}
    exact = Tagger.from_sources([("US", {"id": 1}), ("us", {"id": 2})], case="exact")
    assert [(s.text, s.payload) for s in exact.spans("us, US and Us")] == [
        ("us", {"id": 2}), ("US", {"id": 1})]


def test_the_defaults_are_one_set():
    assert (defaults.NORMALISE, defaults.CASE) == ("punctuation", "smart")
    tagger = Tagger.from_sources([("Paris", {})])
    assert (tagger.normalisation, tagger.case) == (defaults.NORMALISE, defaults.CASE)
    assert [s.text for s in tagger.spans("I live in Paris, France.")] == ["Paris"]
    assert tagger.spans("plaster of paris") == []


def resealed(data, change):
    """The saved form `data` with its header changed by `change(header)`."""
    start = len(MAGIC) + 8
    _, size = struct.unpack("<II", data[len(MAGIC):start])
    header = json.loads(data[start:start + size].decode("utf-8"))
    change(header)
    head = json.dumps(header).encode("utf-8")
    body = MAGIC + struct.pack("<II", 2, len(head)) + head + data[start + size:-4]
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.mark.parametrize("case", CASES)
def test_the_policy_is_saved_pickled_and_loaded_and_a_conflicting_one_refused(case, tmp_path):
    built = Tagger.from_sources(["Of", "climate change"], case=case)
    path = str(tmp_path / "t.skvtag")
    built.save(path)
    text = "Of, OF, of; Climate change"
    for tagger in (Tagger.load(path), Tagger.load(path, case=case),
                   Tagger.from_bytes(built.to_bytes(), "punctuation", case),
                   pickle.loads(pickle.dumps(built))):
        assert tagger.case == case and tagger.spans(text) == built.spans(text)
    for other in CASES:
        if other != case:
            with pytest.raises(ValueError, match="built with case policy %r" % case):
                Tagger.load(path, case=other)
    with pytest.raises(ValueError, match="case must be one of"):
        Tagger.load(path, case="Smart")


def test_a_form_saved_before_policies_loads_as_ignore_and_a_bad_policy_is_damage():
    data = Tagger.from_sources(["Of"], case="exact").to_bytes()
    older = resealed(data, lambda header: header.pop("case"))
    assert Tagger.from_bytes(older).case == "ignore"
    assert Tagger.from_bytes(older, case="ignore").entities("of") == {"Of"}
    with pytest.raises(ValueError, match="built with case policy 'ignore'"):
        Tagger.from_bytes(older, case="smart")
    for bad in ("loose", None, ["smart"]):
        with pytest.raises(ValueError, match="damaged \\(no case policy is named"):
            Tagger.from_bytes(resealed(data, lambda header: header.update(case=bad)))


def test_an_unknown_policy_is_refused_when_built():
    for bad in ("Smart", "", None):
        with pytest.raises(ValueError, match="case must be one of ignore, exact, smart"):
            Tagger.from_sources(["Of"], case=bad)
