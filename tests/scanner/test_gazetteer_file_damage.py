"""A damaged gazetteer file never crashes a scan: a flipped byte anywhere is
reported by open(verify=True); open() alone checks the header and sizes,
and what it lets through scans, finds rows or raises ValueError. Threads
(the writer's and scan_many's) give the answers one thread gives. All in
child processes, since a faulty build would crash there."""
from tests.support.processes import assert_child_ok

SETUP = """
import os, sys, tempfile
from skorvel_scanner import Gazetteer, write_gazetteer_file
from tests.support.gazetteer_files import build
from pathlib import Path

folder = Path(tempfile.mkdtemp())
KEYS = ["new york", "new", "york", "s\\u00e3o paulo"] + ["place %03d of names" % i for i in range(70)]
TEXT = " ".join(KEYS) + " new york city"
good = build(folder, "g.skg", KEYS, meta=b'{"m": 1}')
data = open(good, "rb").read()
bad = str(folder / "bad.skg")

def damaged(content):
    with open(bad, "wb") as f:
        f.write(content)
"""


def test_a_flipped_byte_anywhere_is_reported_and_never_crashes():
    out = assert_child_ok(SETUP + """
assert 2000 < len(data) < 8000, len(data)
opened = 0
for at in range(len(data)):
    damaged(data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:])
    try:
        Gazetteer.open(bad, verify=True)
    except ValueError as e:
        assert bad in str(e), e
    else:
        raise AssertionError("byte %d flipped, yet verified" % at)
    try:
        g = Gazetteer.open(bad)
    except ValueError:
        continue
    opened += 1
    for call in (lambda: g.scan(TEXT, positions=True, keys=True), lambda: g.scan(TEXT),
                 lambda: g.rows_many(KEYS + ["nope", "new york c"]), g.verify):
        try:
            call()
        except ValueError:
            pass
print(opened)
""")
    assert int(out) > 0  # damage past the header opens, and is then read safely


def test_a_cut_file_is_refused_at_open():
    assert_child_ok(SETUP + """
for n in [0, 1, 7, 8, 100, 175, 176, 177, 200, 1000, len(data) // 2, len(data) - 1]:
    damaged(data[:n])
    for verify in (False, True):
        try:
            Gazetteer.open(bad, verify=verify)
        except ValueError as e:
            assert bad in str(e) and ("truncated" in str(e) or "not a gazetteer file" in str(e)), e
        else:
            raise AssertionError("cut at %d, yet opened" % n)
damaged(data + b"\\0")
try:
    Gazetteer.open(bad)
except ValueError as e:
    assert "longer" in str(e), e
else:
    raise AssertionError("a longer file opened")
""")


def test_threads_answer_as_one_thread_does():
    assert_child_ok(SETUP + """
many = ["name %05d with words" % i for i in range(3000)] + KEYS
one = Gazetteer.open(build(folder, "one.skg", many, threads=1))
four = Gazetteer.open(build(folder, "four.skg", many, threads=4))
assert one._arrays() == four._arrays()
memory = Gazetteer.from_entities(many, 0.001, True)
texts = [" ".join(many[i:i + 7]) + " name 0" for i in range(0, len(many), 5)]
want = memory.scan_many(texts, positions=True)
for threads in (1, 3, 8):
    assert four.scan_many(texts, threads, positions=True) == want, threads
    assert four.scan_many(texts, threads, keys=True) == memory.scan_many(texts, keys=True), threads
""")


def test_a_scan_keeps_the_file_after_the_gazetteer_goes():
    assert_child_ok(SETUP + """
import gc, threading
g = Gazetteer.open(good)
scanner = g.scan_many
texts = [TEXT] * 2000
results = []
t = threading.Thread(target=lambda: results.append(scanner(texts, 4)))
t.start()
del g, scanner
gc.collect()
t.join()
assert results[0][0] == Gazetteer.from_entities(KEYS, 0.001, True).scan(TEXT)
""")


def test_fifos_and_devices_are_refused_without_waiting_on_them():
    assert_child_ok(SETUP + """
import errno
fifo = str(folder / "fifo")
os.mkfifo(fifo)
null = str(folder / "null")
os.mknod(null, 0o600 | 0o020000, os.makedev(1, 3))
run = str(folder / "g.skg.run")
for path in (fifo, null, str(folder)):
    for call in (lambda: Gazetteer.open(path),
                 lambda: write_gazetteer_file(str(folder / "out"), [path], b"", 0.001),
                 lambda: write_gazetteer_file(path, [run], b"", 0.001)):
        try:
            call()
        except OSError as e:
            assert e.filename == path and e.errno in (errno.EINVAL, errno.EISDIR), (path, e)
        else:
            raise AssertionError(path)
assert not os.path.exists(str(folder / "out"))
""", timeout=60)


def test_a_failed_write_leaves_no_file():
    assert_child_ok(SETUP + """
from tests.support.gazetteer_files import write_run
unsorted = write_run(folder / "unsorted.run", [("b", b""), ("a", b"")], sort=False)
out = str(folder / "out.skg")
for inputs in ([unsorted], [good, unsorted]):
    try:
        write_gazetteer_file(out, inputs, b"", 0.001)
    except ValueError:
        pass
    else:
        raise AssertionError(inputs)
    assert not os.path.exists(out), inputs
""")


SMAPS = """
def mapped(path):
    # kB of the mapping of `path` in this process, by smaps field.
    fields, inside = {}, False
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5:
                inside = len(head) >= 6 and head[5] == path
            elif inside and line.rstrip().endswith(" kB"):
                fields[head[0].rstrip(":")] = fields.get(head[0].rstrip(":"), 0) + int(head[1])
    return fields
"""


def test_processes_that_open_one_file_share_its_pages():
    # A second process opens the file while the first holds every page of
    # it: each page it reads is the first's, from the page cache, never a copy.
    assert_child_ok(SETUP + SMAPS + """
import json, sys
from tests.support.processes import run
many = build(folder, "many.skg", ["name %06d of a place" % i for i in range(60000)])
size = os.path.getsize(many)
g = Gazetteer.open(many)
g.verify()  # reads every byte
mine = mapped(many)
# Its pages are the page cache's (dirty ones too, the file being new), none copied.
assert mine["Rss"] * 1024 >= 0.9 * size and mine["Anonymous"] == 0, mine
other = run([sys.executable, "-c", SMAPS_CODE + '''
from skorvel_scanner import Gazetteer
g = Gazetteer.open(%r)
g.verify()
print(json.dumps(mapped(%r)))
''' % (many, many)])
assert other.returncode == 0, other.stderr
theirs = json.loads(other.stdout)
shared = theirs["Shared_Clean"] + theirs["Shared_Dirty"]
assert shared * 1024 >= 0.9 * size and theirs["Anonymous"] == 0, (theirs, size)
""".replace("SMAPS_CODE", repr("import json\n" + SMAPS)))
