"""A thread that scans again answers for the gazetteer as it is now: after
adds, with several gazetteers in turn, with one gone and another made, and
for words that differ only in a late byte. Each in a child process, since a
scanner that kept stale answers could also read what it no longer owns."""
import pytest

PRELUDE = r"""
import gc, threading
from skorvel_scanner import Gazetteer

def check(g, texts, names):
    # With the exact set: find_all's answer. Without: within it, and every
    # entity that occurs found (a fresh exact gazetteer of the same names).
    f = g.to_filter()
    truth = Gazetteer.from_entities(names, 0.001, True)
    got = [g.scan(t) for t in texts]
    for t, one in zip(texts, got):
        want = f.find_all(t)
        assert one == want if g.use_in_memory_set else truth.scan(t) <= one <= want, (t, one, want)
    assert g.scan_many(texts, threads=3) == got
"""


@pytest.mark.parametrize("exact", [True, False])
def test_adds_between_scans_are_seen(child, exact):
    child(PRELUDE + r"""
exact = %r
g = Gazetteer(1000, 0.001, exact)
texts = ["paris and york", "new york", "old paris", "york"]
added = []
check(g, texts, added)  # nothing is known yet: the words are all misses
for name in ["York", "Paris", "York", "New York", "Old"]:
    g.add(name)  # a word already scanned becomes an entity, or an entity again
    added.append(name)
    check(g, texts, added)
# Adds from another thread while this one keeps scanning the same texts.
more = ["entity%%d" %% i for i in range(300)]
texts = ["%%s and york" %% m for m in more]
done = []
def add():
    for m in more:
        g.add(m)
    done.append(1)
t = threading.Thread(target=add)
t.start()
while not done:
    for one in g.scan_many(texts[:20]):
        assert "York" in one
t.join()
check(g, texts, added + more)
""" % exact)


def test_gazetteers_in_turn_and_replaced(child):
    child(PRELUDE + r"""
texts = ["paris in york", "york", "paris", "lyon paris york"]
a = Gazetteer.from_entities(["Paris"], 0.001, True)
b = Gazetteer.from_entities(["York"], 0.001, True)
c = Gazetteer.from_entities(["Paris", "York"], 0.001, False)
for _ in range(3):
    for g, names in ((a, ["Paris"]), (b, ["York"]), (c, ["Paris", "York"])):
        check(g, texts, names)
# Gazetteers dropped and made again, each as large as the last, so that the
# new one may take the old one's memory.
for i in range(50):
    names = ["Paris"] if i % 2 else ["York", "Lyon"]
    g = Gazetteer.from_entities(names, 0.001, i % 3 != 0)
    check(g, texts, names)
    del g
    gc.collect()
# A copy (pickled, loaded) answers for itself.
import pickle
d = pickle.loads(pickle.dumps(a))
d.add("Lyon")
check(d, texts, ["Paris", "Lyon"])
check(a, texts, ["Paris"])
""")


def test_words_that_differ_late(child):
    # Words of 1 to 18 bytes that differ only in their last byte, in a NUL,
    # or in a byte beyond 8 or 16, alone and at the very end of a text.
    child(PRELUDE + r"""
stem = "abcdefghijklmnopqr"
stems = [stem[:n] for n in range(1, 19)] + ["a\x00", "abcdefgh\x00", "\u00e9" * 5, "\u00e9" * 9]
# Never entities: each differs from a stem in its last byte, or by a NUL more.
others = [w[:-1] + "Z" for w in stems[:18]] + ["a\x00\x00", "\u00e9" * 4 + "e"]
words = stems + others
for keep in (slice(0, None, 2), slice(1, None, 2), slice(0, None, 3)):
    names = stems[keep]
    for exact in (True, False):
        g = Gazetteer.from_entities(names, 0.001, exact)
        texts = words + [" ".join(words), " ".join(reversed(words)), "x " + words[-1]]
        for _ in range(2):
            check(g, texts, names)
        if exact:
            for w in words:
                assert g.scan(w) == ({w.title()} if w in names else set()), w
""")


def test_python_code_scanning_another_gazetteer_meanwhile(child):
    # The collector runs finalizers while a batch is reported under the
    # lock; one that scans with another gazetteer must not change what the
    # batch's threads answer afterwards.
    child(PRELUDE + r"""
g1 = Gazetteer.from_entities(["Paris", "York"], 0.001, True)
g2 = Gazetteer.from_entities(["Lyon"], 0.001, True)
g3 = Gazetteer.from_entities(["Paris", "York"], 0.001, False)
scanned = []
class Finalizer:
    def __del__(self):
        scanned.append(g2.scan("paris york lyon"))
        make()
def make():
    f = Finalizer()
    f.cycle = f  # freed by the collector only
make()
texts = ["paris york lyon %d" % i for i in range(3000)]
gc.set_threshold(1)
try:
    for threads in (2, 4):
        for g in (g1, g3):
            got = g.scan_many(texts, threads=threads)
            assert all(one >= {"Paris", "York"} for one in got)
            assert all("Lyon" not in one for one in got)
finally:
    gc.set_threshold(700)
assert scanned and all(one == {"Lyon"} for one in scanned)
""")


def test_batches_reuse_their_records(child):
    # A thread keeps a batch's records and its helpers' states for the next
    # batch: texts of every kind take each other's places from batch to
    # batch, and a batch that a finalizer starts in the middle of another
    # (on the same thread, while the outer one reports) gets its own.
    child(PRELUDE + r"""
import random
g = Gazetteer.from_entities(["New York", "New York City", "York", "Paris"], 0.001, True)
rng = random.Random(7)
class Text(str):
    pass
KINDS = [lambda w: w, lambda w: w.upper() + " caf\u00e9", lambda w: w + " \u201cquoted\u201d \u0101",
         lambda w: Text(w), lambda w: w + " \u4e2d\u6587" * 40, lambda w: w + " \u03a3\u03a3",
         lambda w: "\U0001f600 " + w, lambda w: (w + " ") * 400]
WORDS = ["new york city", "paris", "york", "nothing here", "new  york", "NEW\tYORK", "(paris)", "new-york"]
def batch(n):
    return [rng.choice(KINDS)(rng.choice(WORDS) + " %d" % i) for i in range(n)]
from skorvel_scanner import Blanks
import unicodedata
punctuation = Blanks(lambda ch: unicodedata.category(ch)[0] == "P")
for round_ in range(14):
    texts = batch(rng.choice([1, 7, 600, 3000, 2500]))
    threads = rng.choice([1, 2, 4, 8])
    blanks = rng.choice([None, punctuation])
    assert (g.scan_many(texts, threads=threads, blanks=blanks)
            == [g.scan(t, blanks=blanks) for t in texts]), round_
inside, nested = [False], []
class Finalizer:
    def __del__(self):
        texts = batch(300)
        nested.append((inside[0], g.scan_many(texts, threads=3) == [g.scan(t) for t in texts]))
        if len(nested) < 20:
            make()
def make():
    f = Finalizer()
    f.cycle = f  # freed by the collector only
make()
texts = batch(3000)
want = [g.scan(t) for t in texts]
gc.set_threshold(1)
for threads in (1, 4):
    inside[0] = True
    got = g.scan_many(texts, threads=threads)
    inside[0] = False
    assert got == want, threads
gc.set_threshold(700)
assert any(during for during, _ in nested) and all(same for _, same in nested), nested
""")
