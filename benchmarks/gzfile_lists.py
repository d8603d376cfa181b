"""The gazetteer-file benchmark's name lists: 1M to 100M names combined from
real ones, written once as TSV (`name<TAB>id`) in benchmarks/cache/.

Combined, not real: the first rows are the real place names with the
cities' alternates (realdata's `alternates`, 343,636 names), then
"<a> <b>": `a` a one-word name of that list, `b` any name of it with fewer
words than its window. The pairs are walked in a fixed pseudo-random order
(a multiplicative permutation of the pair numbers), so

- every size is a prefix of every larger one, and the same on every run;
- no two rows share a lower-cased name: the first word of a pair is a
  whole name, so the pair is known from its text; a pair spelled as a real
  name of the list is left out.

The id is a Wikidata-like "Q" number, a bijection of the row's candidate
number, so every row has its own. Made on 4 processes, in order."""
import math
import multiprocessing
import os

import realdata
from common import CACHE

HEADER = "name\tid\n"
CHUNK = 2000000            # candidate pairs per task
_ID_PRIME = 1000000007     # ids: a bijection of [0, _ID_PRIME)
_ID_FACTOR = 387420489

# Filled in the parent before the pool forks.
_base, _firsts, _seconds, _base_keys, _step, _pairs = [], [], [], set(), 1, 1


def path_of(size):
    return os.path.join(CACHE, "gazetteer-names-%s.tsv" % label(size))


def label(size):
    for unit, div in (("M", 1000000), ("k", 1000)):
        if size >= div and size % div == 0:
            return "%d%s" % (size // div, unit)
    return str(size)


def _id(number):
    return "Q%d" % ((number * _ID_FACTOR + 12345) % _ID_PRIME)


def _prepare():
    global _base, _firsts, _seconds, _base_keys, _step, _pairs
    if _base:
        return
    base = realdata.names("alternates")
    window = realdata.window_of(base)
    _base = base
    _firsts = [n for n in base if " " not in n]
    _seconds = [n for n in base if n.count(" ") + 1 < window]
    _base_keys = {n.lower() for n in base}
    _pairs = len(_firsts) * len(_seconds)
    step = int(_pairs * 0.6180339887) | 1
    while math.gcd(step, _pairs) != 1:
        step += 2
    _step = step


def _chunk(lo):
    """The TSV rows of the candidate pairs lo .. lo + CHUNK, as bytes, and their count."""
    firsts, seconds, keys, step, pairs = _firsts, _seconds, _base_keys, _step, _pairs
    nb, offset = len(seconds), len(_base)
    rows = []
    for j in range(lo, lo + CHUNK):
        p = (j * step + 7) % pairs
        name = firsts[p // nb] + " " + seconds[p % nb]
        if name.lower() in keys:
            continue
        rows.append("%s\t%s\n" % (name, _id(offset + j)))
    return "".join(rows).encode("utf-8"), len(rows)


def ensure(size, say=print, processes=4):
    """The path of the TSV of `size` names, made first when not cached."""
    path = path_of(size)
    if os.path.exists(path):
        return path
    _prepare()
    os.makedirs(CACHE, exist_ok=True)
    tmp = path + ".tmp"
    say("writing %s (%d names combined from real ones)" % (path, size))
    with open(tmp, "wb") as out:
        out.write(HEADER.encode())
        head = _base[:size]
        out.write("".join("%s\t%s\n" % (n, _id(i)) for i, n in enumerate(head)).encode("utf-8"))
        left = size - len(head)
        if left > 0:
            with multiprocessing.get_context("fork").Pool(processes) as pool:
                lo = 0
                while left > 0:
                    # One chunk per process at a time: the results stay few in memory.
                    starts = [lo + k * CHUNK for k in range(processes)]
                    lo += processes * CHUNK
                    for blob, count in pool.map(_chunk, starts):
                        if left <= 0:
                            break
                        if count > left:
                            cut = 0
                            for _ in range(left):
                                cut = blob.index(b"\n", cut) + 1
                            blob, count = blob[:cut], left
                        out.write(blob)
                        left -= count
    os.replace(tmp, path)
    return path
