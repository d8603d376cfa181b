"""Property tests: find_all against the pure-Python model (tests/support/model.py),
and pickling that never changes an answer.

The scenarios mix pure-ASCII draws (the module's fast paths) with non-ASCII
letters, combining marks, case-changing characters, the four delimiters, other
whitespace that must not split, NUL, punctuation, long words and many-word
entities; entities and texts are sometimes str subclasses (the lookup paths).
"""
import os
import pickle

import pytest

from tests.support import model
from tests.support.characters import ASCII_SPACE_NOT_DELIMITER, DELIMITERS, NON_ASCII_WHITESPACE
from tests.support.filters import loaded
from tests.support.plain_types import Str

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, HealthCheck  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


OTHER_SPACE = ASCII_SPACE_NOT_DELIMITER + NON_ASCII_WHITESPACE
ASCII_WORD = "abcxyzABCXYZ019.,;:'!?-&/\x00" + ASCII_SPACE_NOT_DELIMITER
# Characters whose case mapping changes length or depends on context (final
# sigma, dotted I, sharp s, titlecase digraphs, ligatures), combining marks.
NON_ASCII_WORD = (ASCII_WORD + NON_ASCII_WHITESPACE + "éÉßẞÜüİıΣσςǅǄǆﬁﬀŉÅÆøΩДжЖ中文\u00b4"
                  + "\u0301\u0308\u0345\u20ac")

# SKORVEL_PROPERTY_EXAMPLES lowers the count for slow runs (valgrind).
PROPERTY_SETTINGS = settings(
    max_examples=int(os.environ.get("SKORVEL_PROPERTY_EXAMPLES", "200")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def reference_find_all(entities, text):
    """What find_all must answer with the exact set in use."""
    keys = {model.entity_key(e) for e in entities}
    return model.find_all(keys, text, model.longest(entities))


CASINGS = [lambda s: s, str.lower, str.upper, str.title, str.swapcase]


@st.composite
def scenarios(draw):
    """(entities, text): entities built from a small vocabulary so that the
    text, drawn from the same vocabulary, actually contains some of them."""
    ascii_only = draw(st.booleans())
    alphabet = ASCII_WORD if ascii_only else NON_ASCII_WORD
    spaces = ASCII_SPACE_NOT_DELIMITER if ascii_only else OTHER_SPACE
    short = st.text(alphabet=alphabet, min_size=1, max_size=8)
    # Long words by repetition: as long, far cheaper to draw.
    word = short | st.tuples(short, st.integers(20, 100)).map(lambda t: t[0] * t[1])
    # Whitespace inside a "word" is fine: only the four delimiters split.
    vocabulary = draw(st.lists(word, min_size=1, max_size=8))
    token = st.sampled_from(vocabulary) | word
    casing = st.sampled_from(CASINGS)

    def cased(w):
        return draw(casing)(w)

    entities = []
    for _ in range(draw(st.integers(0, 8))):
        n = draw(st.integers(0, 12))
        parts = [cased(draw(st.sampled_from(vocabulary))) for _ in range(n)]
        # Mostly single spaces (findable); sometimes separators that keep the
        # entity out of reach of any candidate.
        sep = draw(st.sampled_from([" ", " ", " ", "  ", "\t", "\n", spaces[0], spaces[-1]]))
        pad = st.text(alphabet=DELIMITERS + spaces, max_size=3)
        entity = draw(pad) + sep.join(parts) + draw(pad)
        if draw(st.booleans()):
            entity = Str(entity)
        entities.append(entity)

    separator = st.text(alphabet=DELIMITERS, min_size=1, max_size=3)
    tokens = draw(st.lists(token, max_size=30))
    pieces = [draw(st.text(alphabet=DELIMITERS, max_size=2))]
    for t in tokens:
        pieces.append(cased(t))
        pieces.append(draw(separator))
    text = "".join(pieces)
    if draw(st.booleans()):
        text = Str(text)
    return entities, text


# Rates near 1 make most candidates Bloom hits (1.0 answers yes to all), so
# the exact confirmation does the filtering.
RATES = st.sampled_from([1e-6, 0.01, 0.5, 1.0])


@PROPERTY_SETTINGS
@given(scenarios(), RATES)
def test_find_all_with_exact_set_matches_reference(scenario, rate):
    entities, text = scenario
    f = loaded(entities, error_rate=rate, exact=True)
    assert f.find_all(text) == reference_find_all(entities, text)
    assert f.sliding_window_max_size == model.longest(entities)


@PROPERTY_SETTINGS
@given(scenarios(), RATES)
def test_find_all_without_exact_set_is_bounded_by_reference(scenario, rate):
    # Bloom false positives may add candidates, never anything else, and no
    # stored entity that occurs is ever missed.
    entities, text = scenario
    found = loaded(entities, error_rate=rate, exact=False).find_all(text)
    assert reference_find_all(entities, text) <= found
    assert found <= model.every_run(text, model.longest(entities))


@PROPERTY_SETTINGS
@given(scenarios(), st.sampled_from([1e-6, 0.01, 0.5]), st.booleans(),
       st.sampled_from(range(2, pickle.HIGHEST_PROTOCOL + 1)))
def test_pickle_round_trip_never_changes_an_answer(scenario, rate, exact, protocol):
    # Without the exact set the answers include the Bloom false positives, so
    # equality also shows that every bit came back.
    entities, text = scenario
    f = loaded(entities, error_rate=rate, exact=exact)
    g = pickle.loads(pickle.dumps(f, protocol))
    assert g.find_all(text) == f.find_all(text)
    for w in text.split()[:5]:
        assert g.find_all(w) == f.find_all(w)
    assert g.__getstate__() == f.__getstate__()
