"""The skorvel-scan command, run as `python -m skorvel_scan` in a child
process: its output is what one find_all per document gives, in input order,
with one worker or several, and bad input is reported and skipped without
spoiling the output."""
import io
import json
import os
import pty
import random
import signal
import sys

import pytest

from tests.support.filters import loaded
from tests.support.processes import run, start
from tests.support.sanitizer_reports import assert_no_reports
from tests.support.scan_command import json_lines, scan
from tests.support.terminal import on_terminal, read_terminal

pytestmark = pytest.mark.slow

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))  # when the build dir lacks the copy
ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def read_entities():
    with io.open(ENTITIES, encoding="utf-8") as fh:
        return [line.strip() for line in fh if line.strip()]


def expected_filter(error_rate=0.001, exact=True):
    from skorvel import SkorvelBloomFilter
    entities = read_entities()
    bloom = SkorvelBloomFilter(max(len(entities), 1000), error_rate, exact)
    bloom.add_from_iterator(entities)
    return bloom


def make_documents(count, seed):
    """Paragraphs of the sample text mixed with entities in odd case and
    spacing: many hits per document."""
    with io.open(TEXT, encoding="utf-8") as fh:
        words = fh.read().split()
    entities = read_entities()
    rng = random.Random(seed)
    docs = []
    for _ in range(count):
        parts = rng.sample(words, 60) + [rng.choice((str.upper, str.lower, str))(e)
                                         for e in rng.sample(entities, 6)]
        rng.shuffle(parts)
        docs.append("".join(p + rng.choice((" ", " ", "\t", "\n", "\r\n", "  ")) for p in parts))
    return docs


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A folder of 600 documents (about 300 kB) in nested folders, listed in
    the order the command walks them."""
    top = tmp_path_factory.mktemp("corpus")
    paths = []
    for i, text in enumerate(make_documents(600, 1)):
        path = top / ("d%d" % (i % 3)) / ("sub%d" % (i % 2)) / ("%03d.txt" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("utf-8"))
        paths.append(str(path))
    paths.sort(key=lambda p: p.split(os.sep))
    return str(top), paths


def expected_records(bloom, paths):
    out = []
    for p in paths:
        with io.open(p, encoding="utf-8", newline="") as fh:
            out.append({"name": p, "entities": sorted(bloom.find_all(fh.read()))})
    return out


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_folder_scan_gives_find_all_of_each_file_in_order(corpus, jobs):
    top, paths = corpus
    proc = scan(["-j", jobs, ENTITIES, top])
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b""  # not a terminal: no progress
    records = json_lines(proc.stdout)
    assert records == expected_records(expected_filter(), paths)
    assert sum(1 for r in records if len(r["entities"]) >= 3) > 400


def test_workers_receive_the_filters_own_bits(corpus):
    # A Bloom-only filter at a high error rate reports false positives;
    # only the gazetteer's very bits reproduce them in the workers. The
    # scanner reports find_all's answer minus some of them.
    from skorvel_scanner import Gazetteer
    top, paths = corpus
    proc = scan(["-j", "4", "--bloom-only", "--error-rate", "0.2", ENTITIES, top])
    assert proc.returncode == 0, proc.stderr
    gazetteer = Gazetteer.from_entities(read_entities(), 0.2, False)
    records = json_lines(proc.stdout)
    assert records == expected_records(_Scans(gazetteer), paths)
    for record, by_find_all in zip(records, expected_records(gazetteer.to_filter(), paths)):
        assert set(record["entities"]) <= set(by_find_all["entities"])
    assert records != expected_records(expected_filter(), paths), "no false positive seen"


class _Scans(object):
    def __init__(self, gazetteer):
        self.find_all = gazetteer.scan


def test_bad_files_are_reported_skipped_and_counted(corpus, tmp_path):
    _, paths = corpus
    bad_utf8 = tmp_path / "latin1.txt"
    bad_utf8.write_bytes("Paris et S\u00e3o Paulo".encode("latin-1"))
    dangling = tmp_path / "gone.txt"
    os.symlink(str(tmp_path / "nowhere"), str(dangling))
    # Opens, but reading fails (EIO): seen when read, not when listed.
    unreadable = "/proc/self/mem"
    good = paths[:40]
    args = ["-j", "2", ENTITIES, good[0], bad_utf8, dangling, unreadable] + good[1:]
    proc = scan(args)
    assert proc.returncode == 1
    err = proc.stderr.decode("utf-8")
    assert "%s: not valid UTF-8 (byte 0xe3 at offset 10), skipped" % bad_utf8 in err
    assert "%s: cannot read: " % dangling in err
    assert "%s: cannot read: " % unreadable in err
    assert err.rstrip().endswith("skorvel-scan: 3 documents skipped"), err
    assert json_lines(proc.stdout) == expected_records(expected_filter(), good)


def test_lines_of_a_file_cut_into_many_tasks(tmp_path):
    # About 1.5 MB: several byte ranges, each aligned to line starts by the
    # worker that reads it. One line is not UTF-8, one is empty.
    lines = [d.replace("\n", " ").replace("\r", " ") for d in make_documents(3000, 2)]
    lines[1234] = ""
    raw = [text.encode("utf-8") for text in lines]
    raw[777] = b"New York \xff"
    path = tmp_path / "lines.txt"
    path.write_bytes(b"\n".join(raw) + b"\n")
    proc = scan(["-j", "3", "--lines", ENTITIES, path])
    assert proc.returncode == 1
    assert proc.stderr.decode().splitlines() == [
        "skorvel-scan: %s:778: not valid UTF-8 (byte 0xff at offset 9), skipped" % path,
        "skorvel-scan: 1 document skipped"]
    bloom = expected_filter()
    expected = [{"name": str(path), "line": n, "entities": sorted(bloom.find_all(text))}
                for n, text in enumerate(lines, 1) if n != 778]
    assert json_lines(proc.stdout) == expected


def test_standard_input_whole_and_by_line():
    # Whole, a run of words goes on across a line break; by line it cannot.
    text = u"I moved to NEW YORK\ncity last year, not Paris.\nS\u00e3o Paulo\n"
    whole = scan([ENTITIES], stdin=text.encode("utf-8"))
    assert whole.returncode == 0, whole.stderr
    assert json_lines(whole.stdout) == [
        {"name": "-", "entities": ["New York", "New York City", "S\u00e3o Paulo", "York"]}]
    by_line = scan(["--lines", ENTITIES, "-"], stdin=text.encode("utf-8"))
    assert by_line.returncode == 0, by_line.stderr
    assert json_lines(by_line.stdout) == [
        {"name": "-", "line": 1, "entities": ["New York", "York"]},
        {"name": "-", "line": 2, "entities": []},
        {"name": "-", "line": 3, "entities": ["S\u00e3o Paulo"]}]


@pytest.mark.parametrize("entity_lines, options, text, found, warning", [
    # Interior tabs and double spaces are kept unless collapsed.
    ("New\tYork\nLos  Angeles\nParis\n", [], "new york and los angeles and paris",
     ["Paris"], "2 entities have a tab, a line break or several spaces between words"),
    ("New\tYork\nLos  Angeles\nParis\n", ["--collapse-whitespace"],
     "new york and los angeles and paris", ["Los Angeles", "New York", "Paris"], None),
    # A shorter window: the warning counts what it puts out of reach.
    ("Salt Lake City\nNew York City\nNew York\nYork\n", ["--window", "2"],
     "salt lake city, new york city", ["New York", "York"],
     "--window 2 puts 2 of 4 entities out of reach (those of more than 2 words)"),
    ("Salt Lake City\nYork\n", ["--window", "3"], "salt lake city", ["Salt Lake City"], None),
    # Title-cased answers, a byte-order mark on the first line ignored.
    ("\ufeffMcDonald's\n3rd Avenue\n", [], "MCDONALD'S on 3RD AVENUE",
     ["3Rd Avenue", "Mcdonald'S"], None),
])
def test_entity_options(tmp_path, entity_lines, options, text, found, warning):
    entities = tmp_path / "entities.txt"
    entities.write_bytes(entity_lines.encode("utf-8"))
    proc = scan(options + [entities], stdin=text.encode("utf-8"))
    assert proc.returncode == 0, proc.stderr
    assert json_lines(proc.stdout) == [{"name": "-", "entities": found}]
    err = proc.stderr.decode("utf-8")
    if warning:
        assert warning in err
    else:
        assert err == ""


def test_output_file_appears_only_when_the_scan_finished(corpus, tmp_path):
    _, paths = corpus
    out = tmp_path / "found.jsonl"
    out.write_bytes(b"earlier results\n")
    failed = scan(["-o", out, tmp_path / "no-entities.txt"] + paths[:5])
    assert failed.returncode == 2
    assert b"no-entities.txt: cannot read: No such file or directory" in failed.stderr
    assert out.read_bytes() == b"earlier results\n"
    done = scan(["-j", "2", "-o", out, ENTITIES] + paths)
    assert done.returncode == 0 and done.stdout == b"", done.stderr
    assert json_lines(out.read_bytes()) == expected_records(expected_filter(), paths)
    assert sorted(os.listdir(str(tmp_path))) == ["found.jsonl"]  # no temporary left


def test_cluster_tasks_write_the_commands_lines(corpus, tmp_path):
    # The task of the Dask and Spark examples (handed the filter's pickle)
    # and the in-order writer, results arriving last task first, give byte
    # for byte what the command writes.
    import pickle
    import skorvel_scan
    _, paths = corpus
    command_out = tmp_path / "command.jsonl"
    assert scan(["-j", "1", "-o", command_out, ENTITIES] + paths).returncode == 0
    entities = skorvel_scan.entities.read_entities(ENTITIES)
    data = pickle.dumps(loaded(entities, max(len(entities), 1000), 0.001))
    batches = skorvel_scan.batches.file_batches(paths, 16 << 10)
    assert len(batches) > 5
    results = [(i, skorvel_scan.json_lines_of_files(b, data)) for i, b in enumerate(batches)]
    tasks_out = tmp_path / "tasks.jsonl"
    assert skorvel_scan.output.write_in_order(reversed(results), str(tasks_out)) == len(paths)
    assert tasks_out.read_bytes() == command_out.read_bytes()


def results_then(failure):
    yield 1, b"b\n"
    yield 0, b"a\n"
    if failure is not None:
        raise failure


@pytest.mark.parametrize("results, error", [
    ([(0, b"a\n"), (2, b"c\n")], ValueError),          # a task's result never came
    (results_then(KeyboardInterrupt()), KeyboardInterrupt),
    (results_then(OSError("worker lost")), OSError),
])
def test_in_order_writer_leaves_the_output_as_it_was_on_failure(tmp_path, results, error):
    import skorvel_scan
    out = tmp_path / "found.jsonl"
    out.write_bytes(b"earlier results\n")
    with pytest.raises(error):
        skorvel_scan.output.write_in_order(results, str(out))
    assert out.read_bytes() == b"earlier results\n"
    assert os.listdir(str(tmp_path)) == ["found.jsonl"]  # no temporary left


@pytest.mark.parametrize("args, message", [
    (["--error-rate", "0"], "--error-rate: must be between 0 and 1"),
    (["--error-rate", "1.5"], "--error-rate: must be between 0 and 1"),
    (["--window", "0"], "--window: must be at least 1"),
    (["-j", "two"], "-j/--jobs: not a whole number"),
])
def test_bad_options_are_usage_errors(args, message):
    proc = scan(args + [ENTITIES, TEXT])
    assert proc.returncode == 2 and proc.stdout == b""
    assert message in proc.stderr.decode(), proc.stderr


def test_entity_file_that_is_not_utf8_stops_the_command(tmp_path):
    entities = tmp_path / "entities.txt"
    entities.write_bytes(b"Paris\nS\xe3o Paulo\n")
    proc = scan([entities, TEXT])
    assert proc.returncode == 2 and proc.stdout == b""
    assert proc.stderr.decode() == (
        "skorvel-scan: %s: line 2 is not valid UTF-8 (invalid continuation byte)\n" % entities)


def test_a_reader_that_stops_early_ends_the_scan_quietly(corpus):
    top, _ = corpus
    proc = run(["sh", "-c", "%s -m skorvel_scan -j 2 %s %s | head -n 1" % (sys.executable, ENTITIES, top)],
               text=False)
    assert proc.stderr == b""
    assert len(json_lines(proc.stdout)) == 1


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_only_on_a_terminal_and_not_when_quiet(corpus, quiet):
    top, paths = corpus
    master, slave = pty.openpty()
    try:
        proc = scan(["-j", "2"] + (["--quiet"] if quiet else []) + [ENTITIES, top], stderr=slave)
        os.close(slave)
        slave = None
        shown = read_terminal(master)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert_no_reports(shown.decode("utf-8", "replace"), "the terminal")
    assert proc.returncode == 0
    assert len(json_lines(proc.stdout)) == len(paths)  # progress never goes to stdout
    if quiet:
        assert shown == b""
    else:
        assert b"\rscanning: " in shown and b"MB/s" in shown


# ---------------------------------------------------------------------------
# Names that JSON must escape, and inputs that cannot be read.

@pytest.mark.parametrize("file_name", [
    b'say "Paris".txt',
    b"back\\slash.txt",
    b"C:\\new\\York\\.txt",
    b"bell\x07 tab\t escape\x1b del\x7f.txt",
    b"line\nfeed\rand return.txt",
    b"latin-1 S\xe3o Paulo.txt",     # not UTF-8: kept by Python as surrogate escapes
    b"\xff\xfe.txt",
    b"caf\xc3\xa9 \xe2\x80\xa8 separator.txt",  # U+2028: valid raw in JSON, not a line end
], ids=["quote", "backslash", "backslashes", "control", "line-breaks", "latin-1", "bytes",
        "utf-8"])
@pytest.mark.parametrize("mode", ["whole", "lines"])
def test_any_file_name_gives_a_json_line_that_gives_it_back(tmp_path, file_name, mode):
    folder = os.path.join(os.fsencode(str(tmp_path)), b"docs")
    os.mkdir(folder)
    path = os.path.join(folder, file_name)
    with open(path, "wb") as fh:
        fh.write(b"I moved to New York from Lisbon\nLisbon\n")
    # Whole files through a folder's walk, lines through an operand.
    proc = scan(["--lines", ENTITIES, path] if mode == "lines" else [ENTITIES, folder])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split(b"\n")
    assert lines.pop() == b""
    records = [json.loads(line.decode("utf-8")) for line in lines]  # strict UTF-8, one per line
    assert [os.fsencode(r["name"]) for r in records] == [path] * len(records)
    assert [r["entities"] for r in records] == (
        [["Lisbon", "New York", "York"], ["Lisbon"]] if mode == "lines"
        else [["Lisbon", "New York", "York"]])


def test_unreadable_file_under_lines_is_reported_not_empty(corpus):
    # /proc/self/mem opens, lists as 0 bytes, and fails on the first read
    # (EIO): a scan that trusts the listed size never reads it.
    _, paths = corpus
    proc = scan(["-j", "2", "--lines", ENTITIES, paths[0], "/proc/self/mem", paths[1]])
    assert proc.returncode == 1
    assert proc.stderr.decode().splitlines() == [
        "skorvel-scan: /proc/self/mem: cannot read: Input/output error, skipped",
        "skorvel-scan: 1 document skipped"]
    names = [r["name"] for r in json_lines(proc.stdout)]
    assert set(names) == {paths[0], paths[1]} and names == sorted(names, key=paths.index)


def test_an_abandoned_pool_leaves_no_worker_running(child):
    # The pool's worker handler replaced the workers that abandon() ended:
    # in the command those outlived it, holding its output pipe, and a
    # reader waiting for the pipe's end hung.
    child(r"""
import os, time
import skorvel_scan
from skorvel_scan.tasks import Texts
from tests.support.filters import loaded

def children():
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as fh:
                pids += fh.read().split()
        except OSError:  # a thread that has ended since
            pass
    return pids

def running(pid):
    try:
        with open("/proc/%s/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

pool = skorvel_scan.ScanPool(loaded(["Paris"], error_rate=0.001), 2)
assert [r.output for r in pool.imap([Texts(["Paris"])] * 4)] == [[{"Paris"}]] * 4
assert pool.started
pool.abandon()
deadline = time.monotonic() + 10
while any(running(p) for p in children()) and time.monotonic() < deadline:
    time.sleep(0.1)
time.sleep(1.0)  # a replacement would be started by now
assert not [p for p in children() if running(p)], children()
os._exit(0)
""")


@pytest.mark.parametrize("workers", [1, 2])
def test_each_pool_scans_with_its_own_filter(workers):
    # The second pool's filter must not answer for the first.
    import skorvel_scan
    from skorvel_scan.tasks import Texts
    paris = loaded(["Paris"], error_rate=0.001)
    london = loaded(["London"], error_rate=0.001)
    tasks = [Texts(["Paris London"]), Texts(["London, Paris London"])]
    with skorvel_scan.ScanPool(paris, workers) as first:
        with skorvel_scan.ScanPool(london, workers) as second:
            assert [r.output for r in first.imap(tasks)] == [[{"Paris"}], [{"Paris"}]]
            assert [r.output for r in second.imap(tasks[:1])] == [[{"London"}]]
            assert [r.output for r in first.imap(tasks[:1])] == [[{"Paris"}]]
        assert [r.output for r in first.imap(tasks)] == [[{"Paris"}], [{"Paris"}]]


# ---------------------------------------------------------------------------
# The command as a Unix tool.

# Both searches: on 3.6 the pool's own shutdown could wait for ever here
# (5 to 6 runs in 10 hung before the workers were ended directly).
@pytest.mark.parametrize("mode", [["--normalise", "none"], []], ids=["plain", "default"])
def test_a_closed_output_pipe_ends_the_command_as_sigpipe_does(corpus, mode):
    top, _ = corpus
    proc = start([sys.executable, "-m", "skorvel_scan"] + mode + ["-j", "2", ENTITIES, top],
                 text=False)
    proc.stdout.close()  # the reader is gone before the first line is written
    err = proc.stderr.read()
    assert proc.wait(timeout=300) == -signal.SIGPIPE
    assert err == b""


def test_output_dash_is_standard_output(corpus, tmp_path):
    _, paths = corpus
    proc = run([sys.executable, "-m", "skorvel_scan", "--normalise", "none", "--case", "ignore", "-o",
                "-", ENTITIES]
               + paths[:3], cwd=tmp_path, text=False)
    assert proc.returncode == 0, proc.stderr
    assert json_lines(proc.stdout) == expected_records(expected_filter(), paths[:3])
    assert os.listdir(str(tmp_path)) == []


def test_progress_line_is_cleared_before_output_on_the_same_terminal(corpus, tmp_path):
    top, paths = corpus
    status, shown, _ = on_terminal(["-j", "2", ENTITIES, top], ("stdout", "stderr"), tmp_path)
    assert status == 0
    assert b"scanning: " in shown  # the progress line was drawn
    rows = [row[:-1] if row.endswith(b"\r") else row for row in shown.split(b"\n")]
    # What stays on screen of each row is what follows its last carriage return.
    records = [row.rsplit(b"\r", 1)[-1] for row in rows if b'{"name": ' in row]
    assert len(records) == len(paths)
    assert all(r.startswith(b'{"name": ') for r in records), [r[:80] for r in records[:3]]


def test_hint_when_documents_come_from_a_terminal(tmp_path):
    status, _, written = on_terminal([ENTITIES], ("stdin",), tmp_path, typed=b"Lisbon\n\x04")
    assert status == 0, written["stderr"]
    assert json_lines(written["stdout"]) == [{"name": "-", "entities": ["Lisbon"]}]
    assert written["stderr"].decode() == (
        "skorvel-scan: reading documents from standard input (the terminal); end them with "
        "Ctrl-D, or name files or folders after ENTITY_FILE\n")


def test_no_hint_when_standard_input_is_named(tmp_path):
    status, _, written = on_terminal([ENTITIES, "-"], ("stdin",), tmp_path, typed=b"Lisbon\n\x04")
    assert status == 0 and written["stderr"] == b""


@pytest.mark.parametrize("entity_text, make, options, warning", [
    ("\n  \n", None, [],
     "skorvel-scan: warning: {entities} holds no entity: nothing will be found"),
    ("Paris\n", "empty", [], "skorvel-scan: warning: {folder}: no document in this folder"),
    ("Paris\n", "hidden", [], "skorvel-scan: warning: {folder}: no document in this folder "
     "(hidden entries left out: 2, see --hidden)"),
    ("Paris\n", "link", [], "skorvel-scan: warning: {folder}: no document in this folder "
     "(symbolic links left out: 1)"),
])
def test_warnings_for_inputs_that_give_nothing(tmp_path, entity_text, make, options, warning):
    entities = tmp_path / "entities.txt"
    entities.write_text(entity_text)
    folder = tmp_path / "docs"
    folder.mkdir()
    if make == "hidden":
        (folder / ".notes.txt").write_text(u"Paris")
        (folder / ".git").mkdir()
    elif make == "link":
        os.symlink(str(entities), str(folder / "entities-link.txt"))
    operands = [folder] if make else []
    proc = scan(options + [entities] + operands, stdin=b"Paris")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().splitlines() == [
        warning.format(entities=entities, folder=folder)]
    assert json_lines(proc.stdout) == ([] if make else [{"name": "-", "entities": []}])


def test_walks_leave_out_hidden_entries_and_every_symbolic_link(tmp_path):
    top = tmp_path / "docs"
    (top / "sub").mkdir(parents=True)
    (top / ".git").mkdir()
    for path in ("a.txt", "sub/b.txt", ".hidden.txt", ".git/config", "sub/.cache"):
        (top / path).write_text(u"Paris")
    os.symlink(str(top / "a.txt"), str(top / "file-link.txt"))
    os.symlink(str(top / "sub"), str(top / "folder-link"))
    os.symlink(str(top / "a.txt"), str(tmp_path / "operand-link.txt"))

    def names(*args):
        proc = scan(list(args))
        assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
        return [os.path.relpath(r["name"], str(tmp_path)) for r in json_lines(proc.stdout)]

    assert names(ENTITIES, top) == ["docs/a.txt", "docs/sub/b.txt"]
    everything = ["docs/.git/config", "docs/.hidden.txt", "docs/a.txt", "docs/sub/.cache",
                  "docs/sub/b.txt"]
    assert names("--hidden", ENTITIES, top) == everything
    if sys.version_info >= (3, 7):  # options after the operands: parse_intermixed_args
        assert names(ENTITIES, top, "--hidden") == everything
    # Named on the command line, links and hidden entries are read as given.
    assert names(ENTITIES, tmp_path / "operand-link.txt", top / "folder-link",
                 top / ".hidden.txt") == [
        "operand-link.txt", "docs/folder-link/b.txt", "docs/.hidden.txt"]


def test_usage_shows_document_as_optional():
    proc = scan([])
    assert proc.returncode == 2 and proc.stdout == b""
    assert proc.stderr.decode().splitlines() == [
        "usage: skorvel-scan [options] ENTITY_FILE [DOCUMENT ...]",
        "skorvel-scan: error: the following arguments are required: ENTITY_FILE"]
    helped = scan(["--help"])
    assert helped.returncode == 0
    text = helped.stdout.decode()
    assert "killed by SIGPIPE (status 141" in text and "--hidden" in text


@pytest.mark.parametrize("where", ["file", "standard input"])
def test_big_documents_are_cut_into_pieces_with_the_whole_answer(tmp_path, where):
    # Documents of many tasks beside small ones: entities straddle the cuts.
    big = " ".join(make_documents(700, 3))
    small = make_documents(3, 4)
    paths = []
    for i, text in enumerate([small[0], big, small[1], big[::-1], small[2]]):
        paths.append(tmp_path / ("%d.txt" % i))
        paths[-1].write_bytes(text.encode("utf-8"))
    bloom = expected_filter()
    if where == "file":
        proc = scan(["-j", "4", ENTITIES] + paths)
        expected = expected_records(bloom, [str(p) for p in paths])
    else:
        proc = scan(["-j", "4", ENTITIES], stdin=big.encode("utf-8"))
        expected = [{"name": "-", "entities": sorted(bloom.find_all(big))}]
    assert proc.returncode == 0, proc.stderr
    assert json_lines(proc.stdout) == expected
