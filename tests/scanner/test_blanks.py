"""Punctuation blanked by the scanner (Blanks) and hits named by their keys:
the same answers as scanning the text the normaliser blanks, on every path
a text can take (one-byte, wider, the host's lowering, long texts scanned
without the lock, batches), and what a faulty rule or odd arguments do.
Each native case runs in a child process."""

PRELUDE = r"""
import gc, pickle, sys
from skorvel import SkorvelBloomFilter
from skorvel_scanner import Blanks, Gazetteer
from skorvel_scan.normalise import Normaliser, blanked
from skorvel_scan.tagger import Tagger

def raises(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (call, error.__name__))
"""


def test_blanked_scans_answer_as_scans_of_the_blanked_text(child):
    child(PRELUDE + r"""
NAMES = ["New York", "Rio de Janeiro", "S\u00e3o Paulo", "St. Louis", "\u6771\u4eac", "\u5927\u962a",
         "\u039f\u0394\u039f\u03a3", "\u0130stanbul", "C++", "a b", "Z\u00fcrich"]
class Text(str):
    def lower(self):
        raise RuntimeError("never called")
    def encode(self, *args):
        raise RuntimeError("never called")
CASES = [
    # Latin-1 punctuation and spaces: inside and between entity words.
    "\u00abS\u00e3o\u00a0Paulo\u00bb; \u00a1New-York! \u00bfRio,de,Janeiro?",
    "St.Louis\u00b7a\u00a6b",
    "new--york (new)(york) new york. .new york\x85a\x0bb\x0cc C++ c++, z\u00fcrich\u00a8",
    "a|b a~b a^b a`b a<b>a=b \u00b4a\u00b8b",
    # Wider punctuation, with Latin letters around it.
    "\u201cNew York\u201d \u2014 \u00abRio de Janeiro\u00bb\u3001\u6771\u4eac\u3002",
    "S\u00e3o\u2009Paulo\u2022",
    "\U0001f600\u00abNew York\u00bb\U0001f600 \u2018st\u2019louis\u2026 a\u2028b a\u3000b",
    # Mostly wide: lowered by the host, blanked first.
    "\u6771\u4eac\u3001\u5927\u962a\u3002\u4eac\u90fd\u300c\u6771\u4eac\u300d",
    # A capital sigma: blanked before lowering, its final form is seen.
    "\u039f\u0394\u039f\u03a3's New-York \u039f\u0394\u039f\u03a3.",
    # A character that lowers to two: offsets move.
    "\u0130stanbul, New York; \u0130stanbul\u2019s",
    "", " ", ".,;", "no entity here",
]
CASES += [c * 300 for c in CASES[:7]]  # long: scanned without the lock
N = Normaliser("punctuation")
B = Blanks(blanked)
for exact in (True, False):
    g = Gazetteer.from_entities([N.key(n) for n in NAMES], 0.001, exact)
    for text in CASES + [Text(CASES[0]), Text(CASES[3])]:
        plain = str.__str__(text)
        blank = N.normalise(plain)[0]
        assert len(blank) == len(plain)
        for positions in (False, True):
            for keys in (False, True):
                want = g.scan(blank, positions, keys=keys)
                assert g.scan(text, positions, keys=keys, blanks=B) == want, (text[:40], positions, keys)
        assert g.scan_many([text, blank], 3, True, blanks=B) == [g.scan(blank, True)] * 2
    # The keys form names a hit by its key, as the entity was added.
    assert g.scan("\u00abNew-York\u00bb", keys=True, blanks=B) == {"new york"}
    assert g.scan("\u00abNew-York\u00bb", True, keys=True, blanks=B) == [("new york", 0, 2, 1, 9)]

tagger = Tagger.from_sources([(n, {"at": i}) for i, n in enumerate(NAMES)], "punctuation",
                             case="ignore")
bloom = SkorvelBloomFilter(100, 0.001, True)
for n in NAMES:
    bloom.add(N.key(n))
for text in CASES + [Text(CASES[0])]:
    blank = N.normalise(str.__str__(text))[0]
    assert tagger.keys(text) == bloom.find_all(blank), text[:40]
    spans = tagger.spans(text)
    assert set(s.key.title() for s in spans) == bloom.find_all(blank)
    for s in spans:
        assert s.text == text[s.start:s.end] and N.key(s.text) == s.key == N.key(s.entity)
    assert tagger.entities(text) == set(s.entity for s in spans)
    assert tagger.entities(text, "longest") == set(s.entity for s in tagger.spans(text, "longest"))
assert [s.text for s in tagger.spans("\u0130stanbul, \u0130stanbul\u2019s")] == ["\u0130stanbul"] * 2

# Combined modes fold in Python and blank in the scanner.
both = Tagger.from_sources([("Stra\u00dfe", {}), ("New York", {})], "casefold,punctuation")
assert both.keys("STRASSE, stra\u00dfe! new-york") == {"Strasse", "New York"}
assert [s.text for s in both.spans("(STRA\u00dfE) new-york")] == ["STRA\u00dfE", "new-york"]

# A surrogate is refused as the scan of the blanked text refuses it.
for text in ("New York \ud800", "\u00abNew York\u00bb \udfff" * 300, "\u6771\ud800\u4eac\u3001"):
    raises(UnicodeEncodeError, g.scan, N.normalise(text)[0])
    raises(UnicodeEncodeError, g.scan, text, blanks=B)
    raises(UnicodeEncodeError, tagger.keys, text)
""")


def test_a_rule_that_fails_or_reenters_and_odd_arguments(child):
    child(PRELUDE + r"""
g = Gazetteer.from_entities(["new york", "paris"], 0.001, True)
B = Blanks(blanked)

# The rule is asked once per character: at construction for Latin-1, at
# first sight for wider ones.
asked = []
def counting(ch):
    asked.append(ch)
    return ch in ",\u2014"
counted = Blanks(counting)
assert len(asked) == 256
for _ in range(3):
    assert g.scan("new,york\u2014paris\u2014", blanks=counted) == {"New York", "Paris"}
    assert g.scan_many(["\u2014new,york\u2014"] * 5, 2, blanks=counted) == [{"New York"}] * 5
assert asked[256:] == ["\u2014"]

# A rule that raises, or answers with something that has no truth value.
class NoTruth(object):
    def __bool__(self):
        raise ZeroDivisionError
raises(ZeroDivisionError, Blanks, lambda ch: 1 // 0)
raises(ZeroDivisionError, Blanks, lambda ch: NoTruth())
late = Blanks(lambda ch: NoTruth() if ch == "\u2014" else False)
raises(ZeroDivisionError, g.scan, "new york\u2014", blanks=late)
raises(ZeroDivisionError, g.scan, "\u6771\u2014" * 10, blanks=late)
raises(ZeroDivisionError, g.scan_many, ["ok", "new york\u2014"], 3, blanks=late)
assert g.scan("new york", blanks=late) == {"New York"}

# A rule that scans, adds and collects while a text is made ready.
def busy(ch):
    if ch == "\u2014":
        assert g.scan("paris\u2014x", blanks=B) == {"Paris"}
        g.add("rome")
        gc.collect()
    return ch in ",\u2014"
busy_blanks = Blanks(busy)
assert g.scan_many(["rome\u2014new,york"] * 40, 4, True, blanks=busy_blanks)[0] == [
    ("New York", 1, 3, 5, 13)]
assert g.scan("rome", blanks=busy_blanks) == {"Rome"}

# A rule in a cycle with its Blanks object is collected.
class Holder(object):
    def __call__(self, ch):
        return ch == ","
holder = Holder()
holder.blanks = Blanks(holder)
del holder
gc.collect()

# Arguments.
raises(TypeError, Blanks)
raises(TypeError, Blanks, 5)
raises(TypeError, Blanks, blanked, blanked)
raises(TypeError, pickle.dumps, B)
raises(TypeError, g.scan, "a", blanks=5)
raises(TypeError, g.scan, "a", blanks=blanked)
raises(TypeError, g.scan_many, ["a"], blanks="x")
raises(TypeError, g.scan, "a", True, True)
raises(TypeError, g.scan, "a", True, positions=True)
raises(TypeError, g.scan, "a", other=1)
raises(TypeError, g.scan, text="a", positions=True, colour=1)
raises(TypeError, g.scan_many, ["a"], 1, True, True)
raises(ZeroDivisionError, g.scan, "a", keys=NoTruth())
raises(ZeroDivisionError, g.scan, "a", NoTruth())
assert g.scan(text="new york", keys=1) == {"new york"}
assert g.scan("new york", **{"positions": 1, "keys": True, "blanks": None}) == [
    ("new york", 0, 2, 0, 8)]
assert g.scan("new york", blanks=None) == g.scan("new york")
""")


def test_the_one_character_that_lowers_longer_is_the_one_spans_look_for():
    import sys
    from skorvel_scan.tagger import _LOWERS_LONGER
    longer = [chr(c) for c in range(sys.maxunicode + 1) if len(chr(c).lower()) > 1]
    assert "".join(longer) == _LOWERS_LONGER


def test_spans_made_natively_are_the_spans_python_makes(child):
    child(PRELUDE + r"""
import collections
from skorvel_scanner import _spans
Span = collections.namedtuple("Span", "start end text entity payload key")
g = Gazetteer.from_entities(["new york", "york", "paris"], 0.001, True)
entries = {"new york": [("New York", {"id": 1}), ("NEW YORK", {"id": 2})], "york": [("York", 3)],
           "paris": []}
class Text(str):
    def __getitem__(self, at):
        return "<%s>" % str.__getitem__(self, at)
for text in ("to New York and York, paris", "\u00abNew\u00a0York\u00bb" * 400, Text("new york")):
    hits = g.scan(text, positions=True, keys=True, blanks=Blanks(blanked))
    want = [tuple.__new__(Span, (f, e, text[f:e], name, payload, key))
            for key, _, _, f, e in hits for name, payload in entries[key]]
    got = _spans(Span, text, hits, entries)
    assert got == want and all(type(s) is Span for s in got), (got, want)
    assert got[0].text == text[got[0].start:got[0].end]

# Whatever it is given, it raises instead of crashing.
class Fields(tuple):
    pass
class Clearing(dict):
    def __getitem__(self, key):
        del hits[:]
        gc.collect()
        return [("n", None)]
hits = g.scan("new york york", positions=True, keys=True)
assert len(_spans(Span, "new york york", hits, Clearing())) == 1
good = [("york", 0, 1, 0, 4)]
for error, args in [
        (TypeError, (int, "york", good, entries)), (TypeError, (Fields, "york", good, entries)),
        (TypeError, (Span, b"york", good, entries)), (TypeError, (Span, "york", tuple(good), entries)),
        (TypeError, (Span, "york", [("york", 0, 1, 0)], entries)),
        (TypeError, (Span, "york", ["york"], entries)),
        (TypeError, (Span, "york", [("york", 0, 1, "0", 4)], entries)),
        (IndexError, (Span, "york", [("york", 0, 1, -1, 4)], entries)),
        (OverflowError, (Span, "york", [("york", 0, 1, 0, 10 ** 30)], entries)),
        (KeyError, (Span, "york", [("absent", 0, 1, 0, 4)], entries)),
        (TypeError, (Span, "york", good, {"york": 5})),
        (TypeError, (Span, "york", good, {"york": ["name"]})),
        (TypeError, (Span, "york", good, {"york": [("a", "b", "c")]})),
        (TypeError, (Span, "york", good)), (TypeError, (Span, "york", good, entries, 1))]:
    for _ in range(3):
        raises(error, _spans, *args)
assert _spans(Span, "york", good, {"york": ()}) == []
assert _spans(tuple, "york", good, {"york": [(1, 2)]}) == [(0, 4, "york", 1, 2, "york")]
assert _spans(Span, "york", [("york", 0, 1, 2, 1)], entries)[0].text == ""
""")
