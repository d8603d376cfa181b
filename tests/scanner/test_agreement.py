"""The scanner answers as find_all does: equal with the exact set, a subset
without it, the same on any number of threads, and with spans that point at
the words and characters they name."""
import re

from hypothesis import given, settings, strategies as st

from skorvel_scanner import Gazetteer

# Few distinct words, so that entities share prefixes and texts hit them;
# letters whose lower() and title() are not plain ASCII; NUL; the four
# delimiters and other whitespace, which is part of a word.
WORDS = ["new", "York", "CITY", "paris", "s\u00e3o", "\u00fcber", "\u0130stanbul", "\u03a3\u03bf\u03c6",
         "mc'd", "3rd", "a\x00b", "x\u00a0y", "\U0001f600", "stra\u00dfe", "new."]
DELIMS = [" ", "  ", "\t", "\n", "\r\n", " \x0c "]

entity = st.lists(st.sampled_from(WORDS), min_size=1, max_size=4).map(" ".join) | \
    st.text(alphabet="aB \t\u00e9", max_size=6)
entities = st.lists(entity, max_size=25)


@st.composite
def texts(draw):
    parts = draw(st.lists(st.sampled_from(WORDS) | st.text(alphabet="abY\u00c9.,", max_size=4),
                          max_size=30))
    seps = draw(st.lists(st.sampled_from(DELIMS), min_size=len(parts) + 1, max_size=len(parts) + 1))
    return "".join(s + p for s, p in zip(seps, parts + [""]))


def unpacked(packed):
    """The sets that scan_many(packed=True) stands for; each text's names once."""
    counts, names = packed
    assert len(names) == sum(counts)
    sets, at = [], 0
    for n in counts:
        one = names[at:at + n]
        assert len(set(one)) == n
        sets.append(set(one))
        at += n
    return sets


def spans_are_right(g, text, spans):
    lowered = text.lower()
    words = [w for w in re.split("[ \t\n\r]", lowered) if w]
    for name, w0, w1, c0, c1 in spans:
        run = " ".join(words[w0:w1])
        assert name == run.title()
        assert re.sub("[ \t\n\r]+", " ", lowered[c0:c1]) == run
        assert 0 < w1 - w0 <= g.window


@settings(max_examples=300, deadline=None)
@given(entities, st.lists(texts(), min_size=1, max_size=6), st.sampled_from([0.001, 0.3, 0.9]))
def test_exact_set_answers_equal_find_all(names, batch, rate):
    g = Gazetteer.from_entities(names, rate, True)
    f = g.to_filter()
    expected = [f.find_all(t) for t in batch]
    assert [g.scan(t) for t in batch] == expected
    assert g.scan_many(batch, threads=3) == expected
    assert unpacked(g.scan_many(batch, threads=2, packed=True)) == expected
    spans = g.scan_many(batch, threads=2, positions=True)
    for text, one, want in zip(batch, spans, expected):
        spans_are_right(g, text, one)
        assert {s[0] for s in one} == want


@settings(max_examples=300, deadline=None)
@given(entities, st.lists(texts(), min_size=1, max_size=6), st.sampled_from([0.001, 0.3, 0.9]))
def test_bloom_only_answers_are_within_find_all(names, batch, rate):
    g = Gazetteer.from_entities(names, rate)
    f = g.to_filter()
    got = g.scan_many(batch)
    for text, one in zip(batch, got):
        assert one <= f.find_all(text)
        # Every entity that occurs is found: only false positives can go.
        assert one >= Gazetteer.from_entities(names, rate, True).scan(text)
    assert g.scan_many(batch, threads=4) == got
    assert unpacked(g.scan_many(batch, packed=True)) == got
    for text, one in zip(batch, g.scan_many(batch, positions=True)):
        spans_are_right(g, text, one)


@settings(max_examples=100, deadline=None)
@given(st.lists(entities, min_size=1, max_size=4), texts())
def test_added_entities_keep_filter_arrays_and_window_together(batches, text):
    g = Gazetteer(1000, 0.01, True, prefix_size=2000)
    for names in batches:
        g.add_all(names)
        f = g.to_filter()
        main, prefix = g._arrays()
        assert main == f._bf_to_bytes()
        assert g.window == f.sliding_window_max_size
        assert len(prefix) == g.filter_bytes[1]
        assert g.scan(text) == f.find_all(text)


def test_worked_example_with_spans():
    g = Gazetteer.from_entities(["New York", "New York City", "York", "Paris"], 0.001, True)
    text = "I moved to NEW YORK city\nlast year, not Paris."
    assert g.scan(text) == {"New York", "New York City", "York"}
    assert g.scan(text, positions=True) == [
        ("New York", 3, 5, 11, 19), ("New York City", 3, 6, 11, 24), ("York", 4, 5, 15, 19)]
    # Characters of text.lower(): U+0130 lowers to two code points.
    text = "\u0130 new  york"
    assert g.scan(text, positions=True) == [("New York", 1, 3, 3, 12), ("York", 2, 3, 8, 12)]
    assert text.lower()[3:12] == "new  york"


def test_batch_on_threads_keeps_order():
    g = Gazetteer.from_entities(["entity %d" % i for i in range(3000)], 0.001, True)
    batch = ["text with entity %d and entity %d" % (i, i * 7 % 3000) for i in range(2000)]
    want = [g.scan(t) for t in batch]
    for threads in (1, 2, 8, 64):
        assert g.scan_many(batch, threads=threads) == want
    assert g.scan_many([], threads=8) == []
    assert g.scan_many(iter(batch[:3]), threads=8) == want[:3]


def test_wider_texts_lower_as_the_host_does():
    # Texts of two- and four-byte characters, mostly Latin or mostly not:
    # characters whose lower() is ASCII (Kelvin sign), longer (U+0130), the
    # same, or depends on the neighbours (capital sigma); a str subclass.
    names = ["Kelvin Town", "\u0130stanbul", "Caf\u00e9 \u2019s", "\u03a3\u03bf\u03c6\u03af\u03b1",
             "\u041c\u043e\u0441\u043a\u0432\u0430", "\u6771\u4eac", "stra\u00dfe", "\U0001f600 face",
             "\u1e9ee", "\ufb01ne", "a\u03c3", "a\u03c2 b"]

    class Text(str):
        def lower(self):
            raise AssertionError("never called")

    texts = ["\u212aelvin town \u2014 \u201cquoted\u201d", "\u0130STANBUL and \u0130stanbul",
             "CAF\u00c9 \u2019S \u2019s", "\u03a3\u039f\u03a6\u0399\u0391 \u03c3\u03bf\u03c6\u03af\u03b1",
             "A\u03a3 B and A\u03a3", "\u041c\u041e\u0421\u041a\u0412\u0410 " * 3,
             "\u6771\u4eac \u6771\u4eac\u90fd " * 4, "STRASSE stra\u00dfe \u1e9eE",
             "\U0001f600 FACE", "\ufb01NE fine", "x" * 50 + " \u2019 kelvin \u212aELVIN TOWN",
             Text("\u0130stanbul \u2014 caf\u00e9 \u2019s")]
    for exact in (True, False):
        g = Gazetteer.from_entities(names, 0.001, exact)
        f = g.to_filter()
        want = [f.find_all(str(t)) for t in texts]
        got = [g.scan(t) for t in texts]
        assert got == want if exact else all(a <= b for a, b in zip(got, want))
        assert g.scan_many(texts, threads=3) == got
        for text, spans in zip(texts, g.scan_many(texts, positions=True)):
            spans_are_right(g, str(text), spans)
    assert g.scan(texts[0]) >= {"Kelvin Town"}


def test_packed_results():
    # Keys "ssa" and "\u00dfa" share the title "Ssa": once, as in the set,
    # among a few names and among many.
    names = ["ssa", "\u00dfa", "New York", "York", "Paris"] + ["n%d" % i for i in range(40)]
    g = Gazetteer.from_entities(names, 0.001, True)
    many = " ".join("n%d" % i for i in range(40)) + " paris \u00dfa ssa"
    batch = ["\u00dfa ssa new york", "", "nothing", many, "york " * 50]
    for threads in (1, 3):
        for keys in (False, True):
            sets = g.scan_many(batch, threads=threads, keys=keys)
            counts, found = g.scan_many(batch, threads=threads, keys=keys, packed=True)
            assert counts == [len(one) for one in sets]
            assert unpacked((counts, found)) == sets
    assert g.scan_many(batch, packed=True)[0] == [3, 0, 0, 42, 1]
    assert g.scan_many([], packed=True) == ([], [])
    try:
        g.scan_many(batch, positions=True, packed=True)
    except ValueError as exc:
        assert "positions" in str(exc)
    else:
        raise AssertionError("positions with packed must raise")
