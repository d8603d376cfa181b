"""The Gazetteer's methods bind their arguments as Python functions do, with
messages that read the same on every interpreter."""
import pytest

from skorvel_scanner import Blanks, Gazetteer

G = Gazetteer.from_entities(["New York", "Paris"], 0.01, True)
TEXT = "new york and paris"
HITS = {"New York", "Paris"}


class Name(str):
    """A keyword equal to a parameter's name but not the interned name itself."""


def built(name):
    return "".join(list(name))  # equal, not interned


BOUND = [
    ("positional", lambda: G.scan(TEXT), HITS),
    ("by name", lambda: G.scan(text=TEXT), HITS),
    ("flags by name", lambda: G.scan(TEXT, positions=False, keys=True), {"new york", "paris"}),
    ("a name made at run time", lambda: G.scan(TEXT, **{built("keys"): True}), {"new york", "paris"}),
    ("a str subclass as name", lambda: G.scan(TEXT, **{Name("keys"): True}), {"new york", "paris"}),
    ("blanks", lambda: G.scan("new-york", blanks=Blanks(lambda c: c == "-")), {"New York"}),
    ("scan_many by name", lambda: G.scan_many(texts=[TEXT], threads=2, packed=True), ([2], None)),
    ("Gazetteer by name", lambda: Gazetteer(size=1000, error_rate=0.01, prefix_size=5000).prefix_size, 5000),
    ("from_entities by name",
     lambda: Gazetteer.from_entities(entities=["a b"], use_in_memory_set=True, threads=2).window, 2),
]


@pytest.mark.parametrize("call,want", [b[1:] for b in BOUND], ids=[b[0] for b in BOUND])
def test_binds_like_a_python_function(call, want):
    got = call()
    if isinstance(want, tuple):  # packed: the counts only (the names come in no order)
        got, want = got[0], want[0]
    assert got == want


S, M, N, E = "scan()", "scan_many()", "Gazetteer()", "from_entities()"
REFUSED = [
    (lambda: G.scan(), S + " takes at least 1 positional argument (0 given)"),
    (lambda: G.scan(TEXT, False, True), S + " takes at most 2 positional arguments (3 given)"),
    (lambda: G.scan(TEXT, bogus=1), S + " got an unexpected keyword argument 'bogus'"),
    (lambda: G.scan(TEXT, True, positions=True), S + " got multiple values for keyword argument 'positions'"),
    (lambda: G.scan(positions=True), S + " takes at least 1 positional argument (0 given)"),
    (lambda: G.scan_many(), M + " takes at least 1 positional argument (0 given)"),
    (lambda: G.scan_many([TEXT], 1, False, True), M + " takes at most 3 positional arguments (4 given)"),
    (lambda: G.scan_many([TEXT], x=1), M + " got an unexpected keyword argument 'x'"),
    (lambda: Gazetteer(1000), N + " takes at least 2 positional arguments (1 given)"),
    (lambda: Gazetteer(1000, 0.01, True, 2000, 5), N + " takes at most 4 positional arguments (5 given)"),
    (lambda: Gazetteer.from_entities(), E + " takes at least 1 positional argument (0 given)"),
    (lambda: Gazetteer.from_entities(["a"], 0.01, True, 2, 3),
     E + " takes at most 4 positional arguments (5 given)"),
]


@pytest.mark.parametrize("call,message", REFUSED)
def test_refuses_with_the_same_words_everywhere(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
