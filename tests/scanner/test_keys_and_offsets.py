"""An entity's key is one computation for the gazetteer and the payloads,
and a span's offsets land on the original text's word boundaries, whatever
the normalisation does to combining marks, case and compatibility forms."""
import itertools

import pytest

from skorvel_scan.normalise import ORDER, Normaliser
from skorvel_scan.tagger import Tagger
from tests.support.characters import ASCII_WHITESPACE, NON_ASCII_WHITESPACE

# Every normalisation: none and each combination of the modes.
MODES = ["none"] + [",".join(c) for n in range(1, len(ORDER) + 1)
                    for c in itertools.combinations(ORDER, n)]
# Every kind of white space str.strip() knows, the scan's delimiters among them.
SPACES = ASCII_WHITESPACE + NON_ASCII_WHITESPACE + "\u1680\u2000\u2009\u200a\u2029\u202f\u205f"


def found(tagger, text):
    spans = tagger.spans(text)
    for s in spans:
        assert s.text == text[s.start:s.end]
    return [(s.start, s.end, name, payload) for s in spans for name, payload in s.rows]


@pytest.mark.parametrize("mode", MODES)
def test_white_space_at_an_entitys_ends_is_no_part_of_its_key(mode):
    normaliser = Normaliser(mode)
    text = "to Paris and New York now"
    for ch in SPACES:
        names = [ch + "Paris", "New York" + ch, ch + ch + "Paris" + ch, ch + "New York " + ch,
                 # A mark that only the accents mode drops, after the space.
                 "New York" + ch + "\u0301"]
        tagger = Tagger.from_sources([(n, {"at": i}) for i, n in enumerate(names)], mode,
                                     case="ignore")
        keys = normaliser.keys(names)
        assert keys == [normaliser.key(n) for n in names]
        assert keys[:4] == ["paris", "new york", "paris", "new york"], repr(ch)
        want = [(3, 8, names[0], {"at": 0}), (3, 8, names[2], {"at": 2}),
                (13, 21, names[1], {"at": 1}), (13, 21, names[3], {"at": 3})]
        if "accents" in mode:
            want.append((13, 21, names[4], {"at": 4}))
        assert found(tagger, text) == want, repr(ch)
        assert tagger.entities(text) == set(e for _, _, e, _ in want)
        assert tagger.skipped == 0


# (entity, text, the spans as a function of the set of modes), each text
# walking a span's start or end across a combining mark (a mark that opens a
# word, one that closes it, one in the middle), the entity written composed
# and the text decomposed and the reverse, and characters whose case-fold,
# lower case or compatibility form is longer than they are.
def composes(m):
    return "nfkc" in m or "accents" in m


CASES = [
    # A word that begins with a mark, after a space, a tab, a bracket; the
    # accents mode drops the mark, unless casefold made it a letter first.
    ("\u0301b", "a \u0301b c", lambda m: [(3, 4)] if "accents" in m else [(2, 4)]),
    ("\u0345b", "a\t\u0345b",
     lambda m: [(3, 4)] if "accents" in m and "casefold" not in m else [(2, 4)]),
    ("\u0301b", "a (\u0301b c",
     lambda m: [] if "punctuation" not in m else [(4, 5)] if "accents" in m else [(3, 5)]),
    # Jos\u00e9 composed and decomposed, and Jose, on both sides.
    ("Jos\u00e9", "to Jos\u00e9 now", lambda m: [(3, 7)]),
    ("Jos\u00e9", "to Jose\u0301 now", lambda m: [(3, 8)] if composes(m) else []),
    ("Jose\u0301", "to Jos\u00e9 now", lambda m: [(3, 7)] if composes(m) else []),
    ("Jose\u0301", "to Jose\u0301 now", lambda m: [(3, 8)]),
    ("Jose\u0301", "to Jose\u0301, now", lambda m: [(3, 8)] if "punctuation" in m else []),
    ("Jose", "to Jose\u0301 now", lambda m: [(3, 8)] if "accents" in m else []),
    ("Jose", "to Jose\u0301", lambda m: [(3, 8)] if "accents" in m else []),
    ("Jose", "Jose\u0301\u0327", lambda m: [(0, 6)] if "accents" in m else []),
    ("Jose", "to Jose \u0301now", lambda m: [(3, 7)]),
    ("S\u00e3o Paulo", "in Sa\u0303o Paulo", lambda m: [(3, 13)] if composes(m) else []),
    ("Sa\u0303o Paulo", "in S\u00e3o Paulo", lambda m: [(3, 12)] if composes(m) else []),
    # Longer once folded, lowered or made compatible.
    ("Stra\u00dfe", "x STRASSE stra\u00dfe y",
     lambda m: [(2, 9), (10, 16)] if "casefold" in m else [(10, 16)]),
    ("\ufb01n", "a FIN \ufb01n b",
     lambda m: [(2, 5), (6, 8)] if "casefold" in m or "nfkc" in m else [(6, 8)]),
    ("\u0130zmir", "to \u0130zmir izmir",
     lambda m: [(3, 8), (9, 14)] if "accents" in m else [(3, 8)]),
    ("KAP\u0130", "x KAP\u0130 y", lambda m: [(2, 6)]),
    ("KAP\u0130", "x KAP\u0130\u0301 y", lambda m: [(2, 7)] if "accents" in m else []),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("entity, text, expected", CASES)
def test_spans_start_and_end_on_the_originals_words(mode, entity, text, expected):
    normaliser = Normaliser(mode)
    tagger = Tagger.from_sources([(entity, {"id": 1})], mode, case="ignore")
    want = expected(set(mode.split(",")))
    got = found(tagger, text)
    assert [(start, end) for start, end, _, _ in got] == want, [text[a:b] for a, b, _, _ in got]
    for start, end, name, payload in got:
        assert (name, payload) == (entity, {"id": 1})
        assert normaliser.key(text[start:end]) == normaliser.key(entity)


@pytest.mark.parametrize("mode", MODES)
def test_the_origin_map_covers_the_text_in_order(mode):
    # Every text of the table, and texts whose clusters all stay one
    # character (no map needed) beside ones that grow, shrink or vanish.
    normaliser = Normaliser(mode)
    texts = [text for _, text, _ in CASES] + [
        "", "plain ascii", "\u00e9t\u00e9 \u00e0 Z\u00fcrich", "\u0301", " \u0301\u0301", "\u0301a",
        "a\u0301\u0302 b\u0303", "\ufb01\u00df\u0130\u0345", "\ufb01 x\u0301 \u00df"]
    for text in texts:
        folded, origin = normaliser.fold(text)
        assert normaliser.fold_text(text) == folded
        if origin is None:
            assert len(folded) == len(text)
            continue
        starts, ends = origin
        assert len(starts) == len(ends) == len(folded)
        assert starts == sorted(starts) and ends == sorted(ends)
        assert all(0 <= a < b <= len(text) for a, b in zip(starts, ends))
        # Each piece of the original gives the characters mapped to it.
        for a, b in sorted(set(zip(starts, ends))):
            mapped = "".join(c for c, s, e in zip(folded, starts, ends) if (s, e) == (a, b))
            assert mapped == normaliser.fold_text(text[a:b])
