"""The scale-out benchmark's inputs, made from real text and kept in
benchmarks/out/scale/ (git-ignored) for later runs.

The text is Debian's English package descriptions (realdata.py), each pass
over them in a new seeded order, until the wanted size: real sentences,
repeated. The entities are the real place names with the cities' alternate
names. Three layouts of the same kind of text, one per scenario:

- small: files of about 4 kB (whole descriptions joined by blank lines) in
  nested folders, top/leaf/file;
- big: 8 files of equal size;
- lines: 8 files of lines of 100 to 400 bytes (a description's words, its
  line breaks made spaces, cut at a space), for --lines.

Every scenario also knows its shares: the operands of N independent
one-process scans that together cover the input in order, so that their
outputs joined are the whole run's output.
"""
import io
import os
import random
import shutil

import realdata
from common import OUT

CORPUS = os.path.join(OUT, "scale")
SCENARIOS = ("small", "big", "lines")
SEED = 20261221
SMALL_FILE = 4000
LEAF_FILES = 250       # files per leaf folder
TOP_LEAVES = 4        # leaf folders per top folder
BIG_FILES = 8
LINES_FILES = 8


class Scenario(object):
    """One layout on disk: the operands of the whole run, the operands of a
    share, whether it is read with --lines, and its size."""

    def __init__(self, name, folder, units, lines):
        self.name, self.folder, self.units, self.lines = name, folder, units, lines
        self.bytes = sum(_size(u) for u in units)

    def operands(self):
        return [self.folder]

    def shares(self, n):
        """n lists of operands, contiguous runs of the units in sorted order,
        of about equal size."""
        out, acc, goal = [[] for _ in range(n)], 0, self.bytes / n
        for unit in self.units:
            k = min(n - 1, int(acc / goal))
            out[k].append(unit)
            acc += _size(unit)
        return [s for s in out if s]


def _size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def _passes(total_bytes):
    """Descriptions, pass after pass in a new seeded order, until total_bytes of UTF-8."""
    docs, _ = realdata.debian_descriptions()
    done, k = 0, 0
    while done < total_bytes:
        order = list(docs)
        random.Random(SEED + k).shuffle(order)
        k += 1
        for d in order:
            yield d
            done += len(d.encode("utf-8")) + 2
            if done >= total_bytes:
                return


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with io.open(path, "w", encoding="utf-8", newline="") as fh:
        fh.write(text)


def _make_small(folder, total_bytes):
    n, piece, size = 0, [], 0
    for d in _passes(total_bytes):
        piece.append(d)
        size += len(d) + 2
        if size >= SMALL_FILE:
            _write(_small_path(folder, n), "\n\n".join(piece) + "\n")
            n, piece, size = n + 1, [], 0
    if piece:
        _write(_small_path(folder, n), "\n\n".join(piece) + "\n")


def _small_path(folder, n):
    leaf, file = divmod(n, LEAF_FILES)
    top, leaf = divmod(leaf, TOP_LEAVES)
    return os.path.join(folder, "t%03d" % top, "l%02d" % leaf, "%03d.txt" % file)


def _make_files(folder, total_bytes, count, texts):
    """`count` files of about total_bytes/count each, filled from `texts`."""
    goal = total_bytes / count
    n, out, size = 0, [], 0
    for t in texts:
        out.append(t)
        size += len(t.encode("utf-8"))
        if size >= goal and n < count - 1:
            _write(os.path.join(folder, "part-%d.txt" % n), "".join(out))
            n, out, size = n + 1, [], 0
    _write(os.path.join(folder, "part-%d.txt" % n), "".join(out))


def _paragraphs(total_bytes):
    for d in _passes(total_bytes):
        yield d + "\n\n"


def _lines(total_bytes):
    rng = random.Random(SEED)
    carry = ""
    for d in _passes(total_bytes):
        text = (carry + " " + " ".join(d.split())).strip()
        while len(text) >= 400:
            cut = text.rfind(" ", 0, rng.randint(100, 400))
            if cut <= 0:
                cut = text.find(" ", 100)
                if cut < 0:
                    break
            yield text[:cut] + "\n"
            text = text[cut + 1:]
        carry = text
    if carry:
        yield carry + "\n"


def entity_file():
    """The place names with the alternates, one per line; made once."""
    path = os.path.join(CORPUS, "places-alternates.txt")
    if not os.path.exists(path):
        os.makedirs(CORPUS, exist_ok=True)
        _write(path, "".join(n + "\n" for n in realdata.names("alternates")))
    return path


def scenario(name, megabytes, say):
    """The scenario `name` at `megabytes` (of 10**6 bytes), made when absent."""
    folder = os.path.join(CORPUS, "%s-%d" % (name, megabytes))
    docs = os.path.join(folder, "docs")
    stamp = os.path.join(folder, "stamp")
    key = "%s, %d MB, seed %d\n" % (name, megabytes, SEED)
    if not (os.path.exists(stamp) and open(stamp).read() == key):
        say("generating %s" % key.strip())
        shutil.rmtree(folder, ignore_errors=True)
        total = megabytes * 1000000
        if name == "small":
            _make_small(docs, total)
        elif name == "big":
            _make_files(docs, total, BIG_FILES, _paragraphs(total))
        else:
            _make_files(docs, total, LINES_FILES, _lines(total))
        with open(stamp, "w") as fh:
            fh.write(key)
    if name == "small":
        units = [os.path.join(docs, t) for t in sorted(os.listdir(docs))]
    else:
        units = sorted(os.path.join(docs, f) for f in os.listdir(docs))
    return Scenario(name, docs, units, name == "lines")
