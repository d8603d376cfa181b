"""find_all(): the split at four delimiters, the runs of words, the Bloom and
exact tests, title-casing and the failure paths.

Exact answers are asserted only with the exact set on; with it off only a
superset can be, since the Bloom filter may report false positives. The
tests run against the native class and against the pure-Python model
(tests/support/model.py); the shortcut table compares the native class's
fast paths with its lookup paths and with the model. What could crash a
faulty build is in tests/hazards/test_find_all.py.
"""
import pytest

import skorvel
from tests.support import filters, model
from tests.support.characters import ASCII_ALL, LATIN1_NON_ASCII
from tests.support.duck_types import Bytes, KeyOnly as Text
from tests.support.plain_types import Str, Set, Int, short_id

F = skorvel.SkorvelBloomFilter


@pytest.fixture
def loaded(filter_class):
    """Makes filters of the native class or of the model, entities added."""
    def make(entities, exact=True, rate=1e-6):
        return filters.loaded(entities, error_rate=rate, exact=exact, cls=filter_class)
    return make


WORKED_ENTITIES = ["New York", "New York City", "York", "Paris"]
WORKED_TEXT = "I moved to NEW YORK city\nlast year, not Paris."
WORKED_RESULT = {"New York", "New York City", "York"}


class CountingLimit(object):
    """``int < limit`` reaches this object through its reflected ``__gt__``."""

    def __init__(self, value):
        self.value = value
        self.seen = []

    def __gt__(self, other):
        self.seen.append(other)
        return self.value > other


class CountingInt(int):
    def __gt__(self, other):
        self.seen.append(other)
        return int(self) > other


def counting_int(value):
    limit = CountingInt(value)
    limit.seen = []
    return limit


@pytest.mark.parametrize("make_limit", [CountingLimit, counting_int])
def test_worked_example(make_limit, loaded):
    f = loaded(WORKED_ENTITIES)
    assert f.sliding_window_max_size == 3
    limit = make_limit(3)
    f.sliding_window_max_size = limit
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT
    # Eight words test runs of 1, 2 and 3 and stop at the limit; "not" and
    # "paris." stop at the end of the text after passing the limit test.
    assert limit.seen == [0, 1, 2, 3] * 8 + [0, 1, 2] + [0, 1]
    assert {type(v) for v in limit.seen} == {int}
    bloom_tests = len(limit.seen) - 10   # one closing comparison per word
    assert bloom_tests == 27


def test_worked_example_checks_hits_in_the_exact_set(loaded):
    class Watch(set):
        def __contains__(self, key):
            self.asked.append(key)
            return set.__contains__(self, key)

    f = loaded(WORKED_ENTITIES)
    f.in_memory_set = watch = Watch(f.in_memory_set)
    watch.asked = []
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT
    assert {b"new york", b"new york city", b"york"} <= set(watch.asked)
    assert {type(k) for k in watch.asked} == {bytes}
    assert len(watch.asked) <= 27


def test_repeated_hit_consults_the_fields_again(loaded):
    # A run already reported still goes through the truth test and the
    # membership test: Python code there is observable and may change them.
    class Flag(object):
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return True

    class Watch(set):
        def __contains__(self, key):
            self.asked.append(key)
            return set.__contains__(self, key)

    f = loaded(["York"])
    f.use_in_memory_set = Flag()
    f.in_memory_set = watch = Watch(f.in_memory_set)
    watch.asked = []
    assert f.find_all("york York YORK") == {"York"}
    assert watch.asked == [b"york"] * 3
    assert Flag.calls == 3


def test_repeated_hit_sees_a_replaced_exact_set(loaded):
    class Vanish(set):
        def __contains__(self, key):
            f.in_memory_set = None   # the next hit has no exact set to ask
            return True

    f = loaded(["York"])
    store = Vanish()   # kept alive here: only the field is replaced
    f.in_memory_set = store
    with pytest.raises(TypeError):
        f.find_all("york york")


def test_worked_example_without_exact_set_is_a_superset(loaded):
    f = loaded(WORKED_ENTITIES, exact=False, rate=0.01)
    assert f.find_all(WORKED_TEXT) >= WORKED_RESULT


def test_search_changes_nothing_and_repeats(loaded):
    f = loaded(WORKED_ENTITIES)
    fields = f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size
    contents = set(f.in_memory_set)
    first = f.find_all(WORKED_TEXT)
    second = f.find_all(WORKED_TEXT)
    assert first == second == WORKED_RESULT
    assert first is not second and type(first) is set
    assert (f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size) == fields
    assert all(a is b for a, b in zip(fields, (f.use_in_memory_set, f.in_memory_set,
                                              f.sliding_window_max_size)))
    assert f.in_memory_set == contents
    f.add("Last Year,")
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT | {"Last Year,"}


# -- words and delimiters -----------------------------------------------------

@pytest.mark.parametrize("text, found", [
    ("NEW YORK", True),
    ("new   york", True),
    ("new\tyork", True),
    ("new\r\nyork", True),
    ("new \t\r\n york", True),
    (" new york\n", True),
    ("\t\r\n new york \r\n\t", True),
    ("new york.", False),
    ("new\xa0york", False),
    ("new\x0cyork", False),
    ("new\x0byork", False),
    ("new\x1cyork", False),
    ("new\x1fyork", False),
    ("new\x85york", False),
    ("new\u2028york", False),
    ("new\u3000york", False),
    ("new york\x0c", False),
    ("new york\xa0", False),
    ("\x0bnew york", False),
    ("newyork", False),
    ("new", False),
], ids=short_id)
def test_only_four_bytes_separate_words(text, found, loaded):
    f = loaded(["New York"])
    assert f.find_all(text) == ({"New York"} if found else set())


@pytest.mark.parametrize("entity, text, result", [
    ("new\xa0york", "NEW\xa0YORK", {"New\xa0York"}),
    ("new\xa0york", "new york", set()),
    ("new\x0cyork", "xx NEW\x0cYORK xx", {"New\x0cYork"}),
    ("new\x0byork", "new\x0byork", {"New\x0bYork"}),
    ("New  York", "new  york", set()),
    ("New\tYork", "new\tyork", set()),
    ("New\nYork", "new york", set()),
    ("", "", set()),
    ("   ", "a   b", set()),
], ids=short_id)
def test_stored_interior_whitespace(entity, text, result, loaded):
    f = loaded([entity])
    assert f.find_all(text) == result


def test_empty_key_is_never_reported_without_exact_set(loaded):
    f = loaded(["", " \t "], exact=False)
    f.sliding_window_max_size = 3
    assert "" not in f.find_all(" \t\n\r ")
    assert "" not in f.find_all("a  b\t\tc")


@pytest.mark.parametrize("entity, text, result", [
    ("McDonald's", "went to mcdonald's", {"Mcdonald'S"}),
    ("3rd Avenue", "on 3RD AVENUE", {"3Rd Avenue"}),
    ("o'neill", "O'NEILL", {"O'Neill"}),
    ("Straße", "STRASSE straße", {"Straße"}),
    ("ǆemal", "ǅemal", {"ǅemal"}),
], ids=short_id)
def test_reported_in_title_case(entity, text, result, loaded):
    f = loaded([entity])
    assert f.find_all(text) == result


class SelfLower(object):
    """A text whose lower() is itself and whose encode gives bytes as they are."""

    def __init__(self, encoded):
        self.encoded = encoded

    def lower(self):
        return self

    def encode(self, *args):
        return self.encoded


@pytest.mark.parametrize("encoded", [
    b"hELLO wORLD McDONALD'S 3RD aVENUE o'NEILL",
    b"ABC aBC AbC abc A1B2c3 X_Y-Z",
    b"\xc3\x89COLE \xc3\xa9COLE STRA\xc3\x9fE ZZ\xc3\xbfZ",
    bytes(bytearray(range(32, 127))),
], ids=short_id)
def test_title_case_of_candidates_that_are_not_lower_case(encoded, filter_class):
    # A saturated filter without the exact set reports every run, title-cased
    # from the bytes the text's encode gave, which need not be lower case.
    f = filter_class(1000, 1.0, False)
    f.sliding_window_max_size = 3
    found = f.find_all(SelfLower(encoded))
    assert found == {c.decode("utf-8").title() for c in model.candidates(encoded, 3)}
    assert found


def test_duplicates_collapse_and_nested_runs_all_reported(loaded):
    f = loaded(["New York", "New York City", "York", "a b", "b c"])
    assert f.find_all("New York new york NEW YORK nEw YoRk") == {"New York", "York"}
    assert f.find_all("new york city") == {"New York", "New York City", "York"}
    assert f.find_all("a b c") == {"A B", "B C"}
    assert f.find_all("new") == set()          # longer entity than the text
    assert f.find_all("city new york") == {"New York", "York"}


@pytest.mark.parametrize("text, result", [
    ("A\x00B c", {"A\x00B C"}),
    ("a\x00b\x00c", set()),
    ("a b c", {"A"}),
    ("a\x00", set()),     # a truncating copy would report "A"
    ("\x00a", set()),
    ("a", {"A"}),
], ids=short_id)
def test_nul_stays_inside_words(text, result, loaded):
    f = loaded(["a\x00b c", "a"])
    assert f.find_all(text) == result


# The runs from a word after misses are planned afresh from that word: the
# longest entity must still fit, wherever it starts and however many words
# missed before it (no shorter entity hits on the way).
@pytest.mark.parametrize("text, result", [
    ("zz new york city hall", {"New York City Hall"}),
    ("zz zz zz new york city hall", {"New York City Hall"}),
    ("zz new york city hall zz", {"New York City Hall"}),
    ("zz zz zz zz zz zz zz new york city", set()),
    ("new zz york city hall", set()),
    ("zz york city hall new york city hall", {"New York City Hall"}),
], ids=short_id)
def test_a_miss_followed_by_the_longest_entity(text, result, loaded):
    f = loaded(["new york city hall", "q"])
    assert f.sliding_window_max_size == 4
    assert f.find_all(text) == result


# -- the limit ----------------------------------------------------------------

@pytest.mark.parametrize("limit, result", [
    (0, set()),
    (-1, set()),
    (-2 ** 100, set()),
    (False, set()),
    (1, {"A"}),
    (True, {"A"}),
    (2, {"A", "A B"}),
    (2.5, {"A", "A B", "A B C"}),
    (3, {"A", "A B", "A B C"}),
    (4, {"A", "A B", "A B C", "A B C D"}),
    (2 ** 64, {"A", "A B", "A B C", "A B C D"}),
    (float("inf"), {"A", "A B", "A B C", "A B C D"}),
    (None, TypeError),
    ("3", TypeError),
], ids=short_id)
def test_limit_bounds_the_runs(limit, result, loaded):
    f = loaded(["a", "a b", "a b c", "a b c d", "a b c d e"])
    f.sliding_window_max_size = limit
    if isinstance(result, set):
        assert f.find_all("a b c d") == result
    else:
        with pytest.raises(result):
            f.find_all("a b c d")


@pytest.mark.parametrize("text", ["", " ", " \t\n\r \r\n"], ids=short_id)
def test_text_without_words_never_consults_the_fields(text, loaded):
    f = loaded(["New York"])
    f.sliding_window_max_size = None
    f.in_memory_set = None
    assert f.find_all(text) == set()
    del f.sliding_window_max_size
    assert f.find_all(text) == set()
    with pytest.raises(TypeError):
        f.find_all(text + "x")


class Truthless(object):
    def __bool__(self):
        raise ZeroDivisionError("truth")


class Answer(object):
    def __init__(self, answer):
        self.answer = answer

    def __gt__(self, other):
        return self.answer


@pytest.mark.parametrize("answer, result", [
    (None, set()),
    (0, set()),
    ("", set()),
    ("yes", {"New York", "York"}),   # unbounded: every run is tested
    (Truthless(), ZeroDivisionError),
], ids=short_id)
def test_limit_takes_the_truth_of_the_comparison(answer, result, loaded):
    f = loaded(["New York", "York"])
    f.sliding_window_max_size = Answer(answer)
    if isinstance(result, set):
        assert f.find_all("new york") == result
    else:
        with pytest.raises(result):
            f.find_all("new york")


def test_fresh_filter_finds_nothing(filter_class):
    f = filter_class(1000, 0.5, False)
    assert f.find_all("anything at all") == set()


# -- the exact set ------------------------------------------------------------

def test_missing_exact_set_fails_only_at_a_hit(loaded):
    f = loaded(["New York"])
    f.in_memory_set = None
    assert f.find_all("nothing to see here") == set()
    with pytest.raises(TypeError):
        f.find_all("nothing in new york")


def test_candidate_that_missed_the_exact_set_is_tested_again_after_a_callback_adds_it(loaded):
    # Both fields stay plain built-ins (True and an exact set), so a repeat of
    # a candidate already reported may be skipped; one that was not reported
    # must not be, since the set may have gained it since.
    class AddsKey(object):
        """The limit: at the start of the second word it adds that word's key."""

        def __init__(self):
            self.starts = 0

        def __gt__(self, other):
            if other == 0:
                self.starts += 1
                if self.starts == 2:
                    f.in_memory_set.add(b"york")
            return 3 > other

    f = loaded(["York"])
    f.in_memory_set = set()
    f.sliding_window_max_size = AddsKey()
    assert f.find_all("york york") == {"York"}
    assert f.in_memory_set == {b"york"}


def test_key_in_exact_set_but_not_in_bloom_is_not_found(loaded):
    f = loaded(["New York"])
    f.in_memory_set = {b"new york", b"paris", b"london bridge"}
    assert f.find_all("paris london bridge new york") == {"New York"}


class Always(object):
    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, key):
        return self.answer


def test_exact_test_by_the_host_in(loaded):
    f = loaded(["New York", "York"])
    f.in_memory_set = Always(False)
    assert f.find_all("new york") == set()
    f.in_memory_set = Always(True)
    assert f.find_all("new york") >= {"New York", "York"}
    f.in_memory_set = frozenset([b"york"])
    assert f.find_all("new york") == {"York"}
    f.in_memory_set = [b"new york"]
    assert f.find_all("new york") == {"New York"}


@pytest.mark.parametrize("flag, exact", [
    (True, True), (1, True), ([0], True), ("x", True),
    (False, False), (0, False), ("", False), ([], False), (None, False),
], ids=short_id)
def test_use_in_memory_set_by_its_truth(flag, exact, loaded):
    f = loaded(["New York", "York"])
    f.in_memory_set = {b"york"}
    f.use_in_memory_set = flag
    found = f.find_all("new york")
    if exact:
        assert found == {"York"}
    else:
        assert found >= {"New York", "York"}


def test_use_in_memory_set_truth_that_raises(loaded):
    f = loaded(["New York"])
    f.use_in_memory_set = Truthless()
    assert f.find_all("nothing here") == set()   # no hit, no truth test
    with pytest.raises(ZeroDivisionError):
        f.find_all("new york")


# -- texts that are not plain str -----------------------------------------------

class Bytearray(bytearray):
    pass


@pytest.mark.parametrize("encoded_type", [bytes, bytearray, Bytes, Bytearray],
                         ids=lambda v: v.__name__)
def test_duck_typed_text_is_used_as_encoded(encoded_type, loaded):
    f = loaded(["New York"])
    text = Text(encoded_type(b"new  york\x00 new york"))
    assert f.find_all(text) == {"New York"}
    assert text.log == [("lower", ()), ("encode", ("UTF-8",))]
    # The encoded bytes are taken as they are: no lower-casing of its own.
    assert f.find_all(Text(encoded_type(b"NEW YORK"))) == set()


class LowerOverride(str):
    def lower(self):
        return "new york"


class EncodeOverride(str):
    # Never called: encode is looked up on lower()'s exact-str result.
    def encode(self, *args):
        return b"wrong"


def test_str_subclass_overrides(loaded):
    f = loaded(["New York"])
    assert f.find_all(LowerOverride("nothing")) == {"New York"}
    assert f.find_all(EncodeOverride("NEW YORK")) == {"New York"}


@pytest.mark.parametrize("text, exc", [
    (b"new york", AttributeError),
    (bytearray(b"new york"), AttributeError),
    (12, AttributeError),
    (None, AttributeError),
    ("new york \ud800", UnicodeEncodeError),
    (Str("\udc80 new york"), UnicodeEncodeError),
    (Text("new york"), TypeError),
    (Text(None), TypeError),
    (Text(memoryview(b"new york")), TypeError),
], ids=short_id)
def test_failing_normalisation(text, exc, loaded):
    f = loaded(["New York"])
    with pytest.raises(exc):
        f.find_all(text)


def test_invalid_utf8_fails_only_at_a_hit(loaded):
    # A duck-typed entity stores the same invalid bytes as its key.
    class Entity(object):
        def lower(self):
            return self

        def strip(self):
            return self

        def encode(self, encoding):
            return b"\xffbad key"

        def split(self):
            return ["\xffbad", "key"]

    f = loaded([Entity()])
    assert f.in_memory_set == {b"\xffbad key"}
    assert f.find_all(Text(b"\xfe \xff \xffbad nothing")) == set()
    with pytest.raises(UnicodeDecodeError):
        f.find_all(Text(b"x \xffbad key y"))


# -- the exact str, set and int shortcuts against the lookup paths --------------

TABLE_ENTITIES = [
    "New York", "New York City", "York", "Straße Ünï", "İstanbul", "ΣΑΣ",
    "e\u0301cole", "école", "\u212a", "\U0001F600 party", "a\x00b c",
    "new\x0byork", "new\x0cyork", "new\xa0york", "McDonald's", "3rd Avenue",
    "x", "a b", "b c", "\x1f", "~ \x7f", "ǆ", "the", "the end",
    "zürich", "ångström öl", "àéîõü", "µ", "ß", "x\xa0y", LATIN1_NON_ASCII,
]

TABLE_TEXTS = [
    WORKED_TEXT,
    ASCII_ALL + " new york " + ASCII_ALL,
    ASCII_ALL[::-1] + "\r\n" + ASCII_ALL.upper(),
    "NEW\x0bYORK new\x0cyork NEW\xa0YORK new\x1cyork",
    "\x1cnew york\x1f \x85new york\x85 \x1f",
    "STRASSE straße ünï STRAßE ÜNÏ",
    "İSTANBUL istanbul İstanbul i\u0307stanbul",
    "σας ΣΑΣ Σας ςας",
    "école E\u0301COLE ÉCOLE",
    "K k \u212a",
    "\U0001F600 PARTY \U0001F600party",
    "A\x00B C a\x00b\x00c a b c",
    "Mcdonald's MCDONALD'S 3RD avenue",
    "~ \x7f ǅ Ǆ ǆ",
    "",
    " \t\r\n ",
    "York new york THE END " * 40,
    "\t new  york\r\n",
    "x" * 5000 + " x " + "X" * 5000,
    "ZÜRICH Zürich ÅNGSTRÖM ÖL àÉîÕü \xb5 \u039c SS ß X\xa0Y x\x85y",
    LATIN1_NON_ASCII + " " + LATIN1_NON_ASCII.upper() + " " + LATIN1_NON_ASCII.title(),
]


@pytest.fixture(scope="module")
def table_filter():
    return filters.loaded(TABLE_ENTITIES, error_rate=1e-6)


@pytest.mark.parametrize("text", TABLE_TEXTS, ids=short_id)
def test_shortcuts_match_lookup_paths(table_filter, text):
    f = table_filter
    keys = set(f.in_memory_set)
    exact_store = f.in_memory_set
    try:
        for value in (0, 1, 3, 2 ** 64):
            want = model.find_all(keys, text, value)
            for text_type in (str, Str):
                for store in (exact_store, Set(keys)):
                    for limit_type in (int, Int):
                        f.in_memory_set = store
                        f.sliding_window_max_size = limit_type(value)
                        got = f.find_all(text_type(text))
                        assert got == want, (text_type, type(store), limit_type, value)
    finally:
        f.in_memory_set = exact_store
