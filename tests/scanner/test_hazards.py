"""What could crash a faulty build, each in a child process: bad and odd
input, adding while other threads scan, Python code re-entering the
gazetteer, and threads still scanning when the interpreter exits."""
import pytest

PRELUDE = """
import gc, sys, threading
from skorvel import SkorvelBloomFilter
from skorvel_scanner import Gazetteer
NAMES = ["New York", "New York City", "York", "Paris"]
g = Gazetteer.from_entities(NAMES, 0.001, True)

def raises(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (call, error.__name__))
"""


def test_bad_input_raises(child):
    child(PRELUDE + r"""
class Text(str):
    def lower(self):
        raise RuntimeError("never called")
BAD = [
    (TypeError, g.scan, b"new york"), (TypeError, g.scan, None), (TypeError, g.scan, 3),
    (TypeError, g.scan, ["new york"]), (TypeError, g.scan), (TypeError, g.scan, "a", "b", "c"),
    (TypeError, g.scan_many, "new york"), (TypeError, g.scan_many, 3),
    (TypeError, g.scan_many, ["ok", b"bytes"]), (TypeError, g.scan_many, [None]),
    (ValueError, g.scan_many, ["a"], 0), (ValueError, g.scan_many, ["a"], -1),
    (ValueError, g.scan_many, ["a"], 10 ** 6), (OverflowError, g.scan_many, ["a"], 10 ** 30),
    (TypeError, g.scan_many, ["a"], "2"), (TypeError, g.scan_many, ["a"], 2.0),
    (UnicodeEncodeError, g.scan, "new \ud800 york"),
    (UnicodeEncodeError, g.scan_many, ["fine", "\udfff"], 4),
    (TypeError, g.add, b"x"), (TypeError, g.add, None), (TypeError, g.add_all, [1]),
    (TypeError, g.add_all, 5), (UnicodeEncodeError, g.add, "\ud800"),
    (TypeError, Gazetteer), (TypeError, Gazetteer, 1000), (ValueError, Gazetteer, 1000, 0.0),
    (ValueError, Gazetteer, 1000, 2.0), (ValueError, Gazetteer, 1000, float("nan")),
    (OverflowError, Gazetteer, 2 ** 40, 0.01), (TypeError, Gazetteer, "1000", 0.01),
    (OverflowError, Gazetteer, 1000, 0.01, False, 2 ** 40), (ValueError, Gazetteer, 10 ** 9, 1e-300),
    (TypeError, Gazetteer.from_entities, 5), (TypeError, Gazetteer.from_entities, [b"x"]),
    (ValueError, Gazetteer.from_entities, ["x"], -1.0),
    (UnicodeEncodeError, Gazetteer.from_entities, ["ok", "\ud800"], 0.001, True, 4),
    (ValueError, Gazetteer.from_entities, ["x"], 0.001, True, 0),
    (ValueError, Gazetteer.from_entities, ["x"], 0.001, True, 65),
    (OverflowError, Gazetteer.from_entities, ["x"], 0.001, True, 10 ** 30),
    (TypeError, Gazetteer.from_entities, ["x"], 0.001, True, "2"),
    (TypeError, Gazetteer.from_entities, ["x"], 0.001, True, 2.0),
]
for error, call, *args in BAD:
    raises(error, call, *args)
try:
    class Sub(Gazetteer):
        pass
except TypeError:
    pass
else:
    raise AssertionError("Gazetteer can be subclassed")
# A str subclass is read as its text; its methods are not called.
assert g.scan(Text("NEW York")) == {"New York", "York"}
g.add(Text("Text Entity"))
assert g.scan("text entity") == {"Text Entity"}
# The filter, exact set and arrays still agree after all of that.
f = g.to_filter()
assert g._arrays()[0] == f._bf_to_bytes() and g.window == f.sliding_window_max_size
""")


def test_huge_and_odd_texts(child):
    child(PRELUDE + r"""
g.add_all(["a " * 300 + "end", "\x00 nul", "x\u00a0y"])
assert g.window == 301
assert g.scan("a " * 300 + "end", positions=True)[-1] == ("A " * 300 + "End", 0, 301, 0, 603)
assert g.scan("A\t" * 2000 + "end") == {"A " * 300 + "End"}
assert g.scan("\x00 NUL x\u00a0y") == {"\x00 Nul", "X\u00a0Y"}
assert g.scan("x" * (64 << 20)) == set()
assert g.scan(" \t\r\n" * (4 << 20)) == set()
assert g.scan("") == set() and g.scan_many([""] * 1000, threads=16) == [set()] * 1000
assert g.scan("\U0001f600 paris " * 100000) == {"Paris"}
spans = g.scan("\U0001f600 paris", positions=True)
assert spans == [("Paris", 1, 2, 2, 7)], spans
wide = Gazetteer(1000, 0.01, False, 1000)
wide.add("word " * 400)
# Every run of up to 400 words is tested: a run is hashed whole, so such a
# gazetteer costs the square of the window per word.
assert wide.window == 400 and "Word " * 399 + "Word" in wide.scan("word " * 401)
""", timeout=600)


# Without the exact set the filter is let go before each scan and made again
# by the next add, while other threads scan.
@pytest.mark.parametrize("exact", [True, False])
def test_adding_while_other_threads_scan(child, exact):
    child(PRELUDE + "g = Gazetteer.from_entities(NAMES, 0.001, %r)\n" % exact + r"""
texts = ["to new york city and entity%d now" % i for i in range(3000)]
stop = []
errors = []
def scan():
    try:
        while not stop:
            for one in g.scan_many(texts, threads=4):
                assert {"New York", "New York City", "York"} <= one, one
            g.scan(texts[0], positions=True)
    except BaseException as e:
        errors.append(e)
threads = [threading.Thread(target=scan) for _ in range(3)]
for t in threads:
    t.start()
for i in range(3000):
    g.add("entity%d" % i)
    if i % 500 == 0:
        g.to_bytes()
stop.append(1)
for t in threads:
    t.join()
assert not errors, errors
f = g.to_filter()
assert g._arrays()[0] == f._bf_to_bytes()
fresh = Gazetteer.from_entities(NAMES, 0.001, g.use_in_memory_set)
fresh.add_all("entity%d" % i for i in range(3000))
assert g.scan_many(texts, threads=8) == fresh.scan_many(texts, threads=8)
assert Gazetteer.from_bytes(g.to_bytes())._arrays() == fresh._arrays()
plain = SkorvelBloomFilter(len(NAMES), 0.001, g.use_in_memory_set)
for e in NAMES + ["entity%d" % i for i in range(3000)]:
    plain.add(e)
assert f.__getstate__() == plain.__getstate__()
if g.use_in_memory_set:
    assert g.scan_many(texts, threads=8) == [f.find_all(t) for t in texts]
""")


def test_built_on_threads_as_by_the_class_adds(child):
    # from_entities fills the arrays on threads and hands the class its
    # state: the same gazetteer as the class's own adds make one by one
    # (saved form, set order included), on any number of threads. Keys of
    # one-byte strs with their whitespace and case, wider ones, duplicates,
    # and lists past the size where threads start by default.
    child(PRELUDE + r"""
latin1 = ["  \u00dcber\xa0 ", "\x85S\u00e3o\x85", "\u00c0\u00c9\u00ce", "\u00b5 \u00df \u00ff",
          "A\tB\rC", "\u00d8resund \u00d8RESUND", "plain", "PLAIN", "", "   "]
wide = ["\u0130stanbul", "\u03a3\u039f\u03a3", "\U0001f600 face", "\u212aelvin", "\u6771\u4eac"]
big = ["w%d x%d y z%d" % (i, i % 97, i % 13) for i in range(60000)]
LISTS = [[], ["x"], latin1, wide, latin1 + wide + latin1, big + latin1, big + wide + big[:500]]
for names in LISTS:
    for exact in (True, False):
        serial = Gazetteer.from_entities(names, 0.001, exact, 1)
        by_adds = Gazetteer(max(len(names), 1000), 0.001, exact, prefix_size=serial.prefix_size)
        by_adds.add_all(names)
        assert serial.to_bytes() == by_adds.to_bytes(), names[:3]
        assert serial.to_filter().__getstate__() == by_adds.to_filter().__getstate__()
        for threads in (2, 3, 8, None):
            g = Gazetteer.from_entities(names, 0.001, exact, threads)
            assert g.to_bytes() == serial.to_bytes(), (names[:3], threads)
            assert g._arrays() == serial._arrays()
            assert g.window == serial.window
        texts = ["uber sao x plain", " ".join(names[:40]), " ".join(names[-40:])]
        if exact:
            assert g.scan_many(texts) == [g.to_filter().find_all(t) for t in texts]
""")


def test_small_batches_on_many_threads(child):
    # The threads end together with texts claimed but not yet scanned: every
    # text must still be reported (a missing one is a hole in the list).
    child(PRELUDE + r"""
import random
rng = random.Random(7)
words = ["new", "york", "city", "paris", "x", "\u00e9", "\u03c9", "\U0001f600", ""]
for _ in range(3000):
    batch = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 9)))
             for _ in range(rng.randint(1, 12))]
    want = g.scan_many(batch)
    for threads in (2, 8):
        assert g.scan_many(batch, threads=threads) == want
        assert g.scan_many(batch, threads=threads, positions=True) == g.scan_many(batch, positions=True)
    raises(TypeError, g.scan_many, batch + [b"bytes"], threads=4)
""")


@pytest.mark.parametrize("exact", [True, False])
def test_python_code_re_entering_the_gazetteer(child, exact):
    child(PRELUDE + "g = Gazetteer.from_entities(NAMES, 0.001, %r)\n" % exact + r"""
def entities():
    for i in range(50):
        assert g.scan("new york") == {"New York", "York"}
        g.add("inner %d" % i)
        yield "outer %d" % i
g.add_all(entities())
def texts():
    for i in range(50):
        g.add("late %d" % i)
        yield "outer %d and late %d" % (i, i)
got = g.scan_many(texts(), threads=4)
assert got == [{"Outer %d" % i, "Late %d" % i} for i in range(50)], got
# The last reference to the gazetteer dropped inside its own add_all and scan_many.
holder = [Gazetteer(1000, 0.01, True)]
def dropping():
    del holder[:]
    gc.collect()
    yield "gone"
    yield "still"
holder[0].add_all(dropping())
holder.append(Gazetteer(1000, 0.01, True))
holder[0].scan_many(dropping())
f = g.to_filter()
assert g._arrays()[0] == f._bf_to_bytes()
""")


def test_collections_re_entering_adds(child):
    # Without the exact set an add after a scan makes the filter again, and a
    # collection can start at an allocation of that (here at nearly every
    # one): what it runs scans and adds too, so the filter is let go and made
    # again in the middle of making it. How often that happens depends on the
    # interpreter (hundreds of times on 3.11; 3.12 and later collect only
    # between bytecodes, and free lists spare 3.6 most allocations).
    child(PRELUDE + "g = Gazetteer.from_entities(NAMES, 0.001, False)\n" + r"""
added = []
def collecting(phase, info):
    if phase == "start" and len(added) < 400:
        g.scan("paris")
        added.append("collected %d" % len(added))
        g.add(added[-1])
outer = ["outer %d" % i for i in range(150)] + ["\u4e2d %d \u0101" % i for i in range(150)]
gc.callbacks.append(collecting)
gc.set_threshold(1)
def scanned(entities):
    for e in entities:
        g.scan("paris")  # so that the next add makes the filter again
        yield e
for e in scanned(outer[:200]):
    g.add(e)
g.add_all(scanned(outer[200:]))
gc.set_threshold(700)
gc.callbacks.remove(collecting)
assert added
fresh = Gazetteer.from_entities(NAMES, 0.001, g.use_in_memory_set)
fresh.add_all(outer + added)
assert Gazetteer.from_bytes(g.to_bytes())._arrays() == fresh._arrays() and g.window == fresh.window
plain = SkorvelBloomFilter(len(NAMES), 0.001, g.use_in_memory_set)
for e in NAMES + outer + added:
    plain.add(e)
assert g.to_filter().__getstate__() == plain.__getstate__()
texts = ["outer %d and collected %d" % (i, i) for i in range(150)]
assert g.scan_many(texts, threads=4) == fresh.scan_many(texts, threads=4)
""")


@pytest.mark.parametrize("threads", [1, 4])
def test_interpreter_exit_while_threads_scan(child, threads):
    child(PRELUDE + r"""
texts = ["new york city " * 2000] * 64
def scan():
    while True:
        g.scan_many(texts, threads=%d)
for _ in range(3):
    threading.Thread(target=scan, daemon=True).start()
import time
time.sleep(0.3)
sys.exit(0)
""" % threads)
