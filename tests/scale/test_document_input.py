"""What the command reads: standard input as a regular file or a pipe,
files that are not regular ones, compressed input, and documents that fail
to be read or do not fit in memory. Each is reported by name and skipped,
or read, never a traceback or a hang."""
import bz2
import gzip
import io
import json
import lzma
import os
import random
import socket
import sys
import threading

import pytest

from skorvel_scan.documents import list_documents
from skorvel_scan.pieces import join_pieces
from skorvel_scan.plan import plan_tasks
from tests.support.processes import run

pytestmark = pytest.mark.slow

ENTITIES = u"Paris\nNew York\nS\u00e3o Paulo\n"
FOUND = ("New York", "Paris", u"S\u00e3o Paulo")
# Through the pool's first tasks of 64 kB and 128 kB.
BLOCK = 64 << 10


def scan(args, stdin=None, stdin_file=None, timeout=120):
    """The command's run, its standard input `stdin` (bytes, through a
    pipe) or the file at `stdin_file`."""
    argv = [sys.executable, "-m", "skorvel_scan", "--normalise", "none", "--case",
            "ignore"] + [str(a) for a in args]
    if stdin_file is not None:
        argv = ["sh", "-c", 'f=$1; shift; exec "$@" < "$f"', "sh", str(stdin_file)] + argv
    return run(argv, stdin=stdin, text=False, timeout=timeout)


@pytest.fixture
def entities(tmp_path):
    path = tmp_path / "entities.txt"
    path.write_bytes(ENTITIES.encode("utf-8"))
    return path


def found_in(text):
    return [e for e in FOUND if e.lower() in text.lower()]


def records(proc):
    assert b"Traceback" not in proc.stderr, proc.stderr
    return [json.loads(line) for line in proc.stdout.decode("utf-8").splitlines()]


def by_line(name, text):
    lines = text.split("\n")
    if lines and not lines[-1]:
        lines.pop()
    return [{"name": name, "line": n, "entities": found_in(line)} for n, line in enumerate(lines, 1)]


def filler(rng, count):
    return " ".join("w%d" % rng.randrange(1000) for _ in range(count))


def lines_text(ending):
    """About 300 kB of lines of every length, entities among them, so that
    the blocks read for tasks end inside lines; `ending` picks the boundary
    walked."""
    rng = random.Random(7)
    lines = []
    for i in range(400):
        words = filler(rng, rng.randrange(20, 300)).split()
        if i % 3 == 0:
            words.insert(rng.randrange(len(words) + 1), "new york")
        if i % 5 == 0:
            words.append(u"S\u00c3O PAULO")
        if i % 7 == 0:
            words.insert(rng.randrange(len(words) + 1), "Paris")
        lines.append(" ".join(words))
    lines[10] = ""
    if ending == "a block ends at a line end":
        lines[0] = "paris " + "x" * (BLOCK - 7)  # with its line feed, one block exactly
    elif ending == "a line longer than blocks":
        lines[50] = filler(rng, 60000) + " new york " + filler(rng, 5) + " paris"
    text = "\n".join(lines)
    return text if ending == "no final line feed" else text + "\n"


ENDINGS = ["final line feed", "no final line feed", "a block ends at a line end",
           "a line longer than blocks"]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("kind, jobs", [("file", 1), ("file", 2), ("pipe", 2)])
def test_standard_input_by_line_and_whole(tmp_path, entities, ending, kind, jobs):
    text = lines_text(ending)
    data = text.encode("utf-8")
    source = tmp_path / "input.txt"
    source.write_bytes(data)
    feed = {"stdin_file": source} if kind == "file" else {"stdin": data}
    lines = scan(["-j", jobs, "--lines", entities], **feed)
    assert lines.returncode == 0, lines.stderr
    assert records(lines) == by_line("-", text)
    whole = scan(["-j", jobs, entities, "-"], **feed)
    assert whole.returncode == 0, whole.stderr
    assert records(whole) == [{"name": "-", "entities": list(FOUND)}]


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_empty_standard_input(tmp_path, entities, kind):
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    feed = {"stdin_file": empty} if kind == "file" else {"stdin": b""}
    for jobs in ("1", "2"):
        lines = scan(["-j", jobs, "--lines", entities], **feed)
        assert (lines.returncode, records(lines)) == (0, []), lines.stderr
        whole = scan(["-j", jobs, entities], **feed)
        assert (whole.returncode, records(whole)) == (0, [{"name": "-", "entities": []}])


def test_standard_input_read_from_where_it_stands(tmp_path, entities):
    # A file opened by the shell and partly read before: no worker can see
    # that offset, so the lines are what is left, numbered from there.
    source = tmp_path / "input.txt"
    source.write_bytes(b"paris\nnew york\nparis\n")
    proc = run(["sh", "-c", 'f=$1; shift; { read skipped; exec "$@"; } < "$f"', "sh", source,
                sys.executable, "-m", "skorvel_scan", "--case", "ignore", "-j", "2", "--lines", entities],
               text=False)
    assert proc.returncode == 0, proc.stderr
    assert records(proc) == [{"name": "-", "line": 1, "entities": ["New York"]},
                             {"name": "-", "line": 2, "entities": ["Paris"]}]


def special_files(folder, monkeypatch):
    """A FIFO, a socket and (where the machine lets one be made) a
    character device in `folder`; the socket stays bound until closed."""
    os.mkfifo(str(folder / "fifo"))
    bound = socket.socket(socket.AF_UNIX)
    monkeypatch.chdir(str(folder))  # a socket's path may be too long for it
    bound.bind("socket")
    monkeypatch.undo()
    kinds = {"fifo": "a FIFO", "socket": "a socket"}
    try:
        os.mknod(str(folder / "null"), 0o600 | 0o020000, os.makedev(1, 3))
        kinds["null"] = "a character device"
    except OSError:
        pass
    return bound, kinds


@pytest.mark.parametrize("options", [[], ["--lines"], ["-j", "1"]])
def test_walk_leaves_out_what_is_not_a_regular_file(tmp_path, monkeypatch, entities, options):
    top = tmp_path / "docs"
    top.mkdir()
    (top / "a.txt").write_bytes(b"paris")
    (top / "z.txt").write_bytes(b"new york")
    bound, kinds = special_files(top, monkeypatch)
    with bound:
        proc = scan(options + [entities, top], timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stderr.decode().splitlines()) == sorted(
        "skorvel-scan: warning: %s: %s, not a regular file: left out" % (top / name, kind)
        for name, kind in kinds.items())
    assert [r["entities"] for r in records(proc)] == [["Paris"], ["New York"]]


@pytest.mark.parametrize("options", [[], ["--lines"], ["-j", "1"]])
def test_a_fifo_named_on_the_command_line_is_read_as_a_stream(tmp_path, entities, options):
    fifo = tmp_path / "fifo"
    os.mkfifo(str(fifo))
    null = tmp_path / "null"
    try:
        os.mknod(str(null), 0o600 | 0o020000, os.makedev(1, 3))
        named_null = [null]
    except OSError:
        named_null = []
    text = b"paris\n" * 40000 + b"new york"  # larger than a task, and than a pipe holds

    def write():
        with io.open(str(fifo), "wb") as writer:
            writer.write(text)
    writer = threading.Thread(target=write)
    writer.daemon = True  # blocked for ever if the command never opens the FIFO
    writer.start()
    try:
        proc = scan(options + [entities, fifo] + named_null, timeout=60)
    finally:
        writer.join(60)
    assert proc.returncode == 0, proc.stderr
    got = records(proc)
    if "--lines" in options:
        assert got == by_line(str(fifo), text.decode())
    else:
        assert got == [{"name": str(fifo), "entities": ["New York", "Paris"]}] + [
            {"name": str(null), "entities": []}] * len(named_null)


try:
    import zstandard
except ImportError:
    zstandard = None

COMPRESSORS = {
    "gzip": gzip.compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    # Two members, as `cat a.gz b.gz` makes: one stream of both texts.
    "gzip, two members": lambda data: gzip.compress(data[:1000]) + gzip.compress(data[1000:]),
}
if zstandard is not None:
    COMPRESSORS["zstd"] = zstandard.ZstdCompressor().compress


def random_text(size, seed=3):
    """Text that compresses little, so that a compressed file is still
    larger than a task; entities at the start, across the middle and at the
    end."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 12)))
                  for _ in range(20000)]
    words = [rng.choice(vocabulary) for _ in range(size // 7)]
    lines = [" ".join(words[i:i + 15]) for i in range(0, len(words), 15)]
    lines[0] = u"S\u00e3o Paulo " + lines[0]
    lines[len(lines) // 2] += "\nnew"
    lines[len(lines) // 2 + 1] = "york " + lines[len(lines) // 2 + 1]
    return "\n".join(lines) + "\nPARIS"


@pytest.mark.parametrize("fmt", sorted(COMPRESSORS))
def test_compressed_input_is_read_as_its_text(tmp_path, entities, fmt):
    text = random_text(400 << 10)
    data = text.encode("utf-8")
    packed = COMPRESSORS[fmt](data)
    assert len(packed) > 2 * BLOCK  # cut into pieces, were it not compressed
    small = COMPRESSORS[fmt](b"where paris is")
    named = tmp_path / "doc.gz"
    named.write_bytes(packed)
    misnamed = tmp_path / "small.txt"  # known by its bytes, not its name
    misnamed.write_bytes(small)
    whole = [{"name": str(named), "entities": list(FOUND)},
             {"name": str(misnamed), "entities": ["Paris"]}]
    for jobs in ("1", "3"):
        proc = scan(["-j", jobs, entities, named, misnamed])
        assert (proc.returncode, records(proc)) == (0, whole), proc.stderr
        proc = scan(["-j", jobs, "--lines", entities, named, misnamed])
        assert (proc.returncode, records(proc)) == (
            0, by_line(str(named), text) + by_line(str(misnamed), "where paris is")), proc.stderr
    piped = scan(["-j", "2", entities], stdin=packed)
    assert (piped.returncode, records(piped)) == (0, [{"name": "-", "entities": list(FOUND)}])
    redirected = scan(["-j", "2", "--lines", entities], stdin_file=named)
    assert (redirected.returncode, records(redirected)) == (0, by_line("-", text))


def test_spans_are_offsets_into_the_decompressed_text(tmp_path, entities):
    text = u"S\u00e3o Paulo then Paris"
    path = tmp_path / "doc"
    path.write_bytes(gzip.compress(text.encode("utf-8")))
    for source in ({"documents": [path]}, {"documents": [], "stdin_file": path}):
        proc = scan(["--spans", entities] + source["documents"], stdin_file=source.get("stdin_file"))
        assert proc.returncode == 0, proc.stderr
        spans = [(s["start"], s["end"], s["entity"]) for s in records(proc)[0]["spans"]]
        assert spans == [(0, 9, u"S\u00e3o Paulo"), (15, 20, "Paris")]
        assert [text[a:b] for a, b, _ in spans] == [u"S\u00e3o Paulo", "Paris"]


def damaged():
    """(name, bytes, what the message says) for compressed data that cannot
    be read, and for good compressed data that is not UTF-8."""
    data = random_text(20 << 10, seed=5).encode("utf-8")
    cases = []
    for fmt, compress in (("gzip", gzip.compress), ("bzip2", bz2.compress), ("xz", lzma.compress)):
        packed = bytearray(compress(data))
        cases.append(("%s, cut short" % fmt, bytes(packed[:len(packed) // 2]), "damaged %s data" % fmt))
        packed[len(packed) // 2] ^= 0xff
        cases.append(("%s, a byte changed" % fmt, bytes(packed), "damaged %s data" % fmt))
    cases.append(("gzip, header only", b"\x1f\x8b", "damaged gzip data"))
    cases.append(("gzip of Latin-1", gzip.compress(b"x" * 70000 + b"Paris et S\xe3o Paulo"),
                  "not valid UTF-8 (byte 0xe3 at offset 70010)"))
    if zstandard is None:
        cases.append(("zstd, no module", b"\x28\xb5\x2f\xfd" + b"\0" * 30, "zstandard module"))
    else:
        packed = zstandard.ZstdCompressor().compress(data)
        cases.append(("zstd, cut short", packed[:len(packed) // 2], "damaged zstd data"))
    return cases


@pytest.mark.parametrize("options", [["-j", "1"], ["-j", "2"], ["-j", "2", "--lines"],
                                     ["-j", "2", "--spans"]])
def test_damaged_compressed_documents_are_skipped(tmp_path, entities, options):
    good = tmp_path / "good.txt"
    good.write_bytes(b"paris")
    paths = [good]
    for number, (_, data, _) in enumerate(damaged()):
        paths.append(tmp_path / ("bad%d" % number))
        paths[-1].write_bytes(data)
    proc = scan(options + [entities] + paths + [good])
    assert proc.returncode == 1
    err = proc.stderr.decode().splitlines()
    assert "Traceback" not in proc.stderr.decode()
    assert err[-1] == "skorvel-scan: %d documents skipped" % (len(paths) - 1)
    for path, (case, _, said) in zip(paths[1:], damaged()):
        line = [m for m in err if m.startswith("skorvel-scan: %s:" % path)]
        assert len(line) == 1 and said in line[0] and line[0].endswith(", skipped"), (case, err)
    got = records(proc)
    assert got[0]["name"] == got[-1]["name"] == str(good) and got[-1]["entities"] == ["Paris"]


# The command, in an address space of its size at start plus 400 MB.
CAPPED = """
import sys
from skorvel_scan.cli import main
from tests.support.filters import limit_address_space
limit_address_space(400 << 20)
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.address_space
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_document_too_big_for_memory_is_skipped(tmp_path, entities, jobs):
    # Its spans need a gigabyte; the run has a few hundred megabytes.
    small = tmp_path / "small.txt"
    small.write_bytes(b"paris and new york")
    big = tmp_path / "big.txt"
    big.write_bytes(b"Paris " * 3000000)
    proc = run([sys.executable, "-c", CAPPED, "-j", jobs, "--spans", entities, small, big, small],
               text=False)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.decode().splitlines() == [
        "skorvel-scan: %s: out of memory, skipped" % big, "skorvel-scan: 1 document skipped"]
    assert [r["name"] for r in records(proc)] == [str(small)] * 2


class Stub(object):
    """Finds "paris"; enough of a filter for tasks run here."""
    sliding_window_max_size = 2

    def find_all(self, text):
        return {"Paris"} if "paris" in text.lower().split() else set()


def big_compressed(path):
    path.write_bytes(gzip.compress(random_text(300 << 10).encode("utf-8")))


def big_plain(path):
    path.write_bytes(b"paris " * (100 << 10))


def small_plain(path):
    path.write_bytes(b"paris")


@pytest.mark.parametrize("make", [small_plain, big_plain, big_compressed])
@pytest.mark.parametrize("lines", [False, True])
@pytest.mark.parametrize("change, said", [
    (os.remove, "No such file or directory"),
    (lambda path: (os.remove(path), os.mkdir(path)), "Is a directory"),
])
def test_a_document_that_changes_after_it_is_listed(tmp_path, make, lines, change, said):
    path = tmp_path / "doc"
    make(path)
    docs = list_documents([str(path)], pytest.fail)
    change(str(path))
    tasks = plan_tasks(docs, lines, None, Stub.sliding_window_max_size, 2)
    results = list(join_pieces(task.run(Stub()) for task in tasks))
    problems = [p for r in results for p in r.problems]
    assert problems == ["%s: cannot read: %s, skipped" % (path, said)]
    assert all(r.count == 0 for r in results)
