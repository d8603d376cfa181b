"""Where the command's output goes: what is at the -o path is written as
its kind of file wants and never harmed, a signal or a closed stream ends
the run cleanly, and every line is JSON."""
import contextlib
import errno
import json
import os
import signal
import socket
import stat
import sys
import threading
import time

import pytest

from tests.support.processes import ROOT, finish, run, run_program, start

EXAMPLES = os.path.join(ROOT, "examples")
FOUND = b'{"name": "doc.txt", "entities": ["New York", "Paris"]}\n'


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "ent.txt").write_text(u"Paris\nNew York\n")
    (tmp_path / "doc.txt").write_text(u"I saw Paris and New York\n")
    return tmp_path


def scan(folder, *args, **options):
    return run_program("skorvel_scan", ["-q"] + list(args), cwd=folder, text=False, **options)


def temporaries(folder):
    return sorted(p for p in os.listdir(str(folder)) if p.endswith(".part"))


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def needs_root(what):
    if os.geteuid() != 0:
        pytest.skip("%s needs root" % what)


class FifoReader(object):
    """What a reader of the FIFO at `path` gets, read in a thread."""

    def __init__(self, path):
        self.path, self.data = path, None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, "rb") as fh:
            self.data = fh.read()

    def result(self):
        self.thread.join(60)
        if self.thread.is_alive():  # nothing opened it: let the reader go
            os.close(os.open(self.path, os.O_WRONLY))
            self.thread.join(60)
            return "never written"
        return self.data


# Each target: (set-up in the folder, giving the path to -o and a check of
# what is left there afterwards, which returns what was written).

def new_file(folder):
    def check():
        st = os.lstat(str(folder / "out.jsonl"))
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o666 & ~umask()
        return (folder / "out.jsonl").read_bytes()
    return "out.jsonl", check


def owned_file(folder):
    needs_root("a file of another owner")
    out = folder / "out.jsonl"
    out.write_bytes(b"earlier\n")
    os.chmod(str(out), 0o600)
    os.chown(str(out), 1234, 5678)

    def check():
        st = os.lstat(str(out))
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 1234, 5678)
        return out.read_bytes()
    return "out.jsonl", check


def symlink_to_file(folder):
    (folder / "target.jsonl").write_bytes(b"earlier\n")
    os.chmod(str(folder / "target.jsonl"), 0o640)
    os.symlink("target.jsonl", str(folder / "out.jsonl"))

    def check():
        assert os.readlink(str(folder / "out.jsonl")) == "target.jsonl"
        assert stat.S_IMODE(os.stat(str(folder / "target.jsonl")).st_mode) == 0o640
        return (folder / "target.jsonl").read_bytes()
    return "out.jsonl", check


def dangling_symlink(folder):
    (folder / "sub").mkdir()
    os.symlink("sub/target.jsonl", str(folder / "out.jsonl"))

    def check():
        assert os.readlink(str(folder / "out.jsonl")) == "sub/target.jsonl"
        assert temporaries(folder / "sub") == []
        return (folder / "sub" / "target.jsonl").read_bytes()
    return "out.jsonl", check


def hard_link(folder):
    (folder / "out.jsonl").write_bytes(b"earlier results, longer than the new ones\n" * 3)
    os.link(str(folder / "out.jsonl"), str(folder / "other.jsonl"))
    inode = os.stat(str(folder / "out.jsonl")).st_ino

    def check():
        for name in ("out.jsonl", "other.jsonl"):
            st = os.stat(str(folder / name))
            assert (st.st_ino, st.st_nlink) == (inode, 2), name
        return (folder / "other.jsonl").read_bytes()
    return "out.jsonl", check


def fifo_with_reader(folder):
    os.mkfifo(str(folder / "out.fifo"))
    reader = FifoReader(str(folder / "out.fifo"))

    def check():
        assert stat.S_ISFIFO(os.lstat(str(folder / "out.fifo")).st_mode)
        return reader.result()
    return "out.fifo", check


def character_device(folder):
    needs_root("mknod")
    path = str(folder / "null")
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))

    def check():
        st = os.lstat(path)
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
        return FOUND  # what a null device is given cannot be read back
    return "null", check


def folder_target(folder):
    (folder / "out").mkdir()

    def check():
        assert os.listdir(str(folder / "out")) == []
    return "out", check


def missing_folder(folder):
    def check():
        assert not (folder / "missing").exists()
    return "missing/out.jsonl", check


@pytest.mark.parametrize("target, status, message", [
    (new_file, 0, b""),
    (owned_file, 0, b""),
    (symlink_to_file, 0, b""),
    (dangling_symlink, 0, b""),
    (hard_link, 0, b""),
    (fifo_with_reader, 0, b""),
    (character_device, 0, b""),
    (folder_target, 2, b"skorvel-scan: out: cannot write: Is a directory\n"),
    (missing_folder, 2, b"skorvel-scan: missing/out.jsonl: cannot write: "
                        b"No such file or directory\n"),
])
def test_output_targets_are_written_as_their_kind_wants(folder, target, status, message):
    path, check = target(folder)
    proc = scan(folder, "-o", path, "ent.txt", "doc.txt")
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, b"", message)
    written = check()
    if status == 0:
        assert written == FOUND
    assert temporaries(folder) == []


@pytest.mark.slow
def test_a_hard_linked_output_is_written_only_once_the_scan_is_done(folder):
    # The output is one of the documents: written over in place, it would
    # be scanned half-written.
    (folder / "out.jsonl").write_bytes(b"Paris\n")
    os.link(str(folder / "out.jsonl"), str(folder / "other.jsonl"))
    proc = scan(folder, "-j", "2", "--lines", "-o", "out.jsonl", "ent.txt", "doc.txt",
                "other.jsonl")
    assert proc.returncode == 0, proc.stderr
    assert (folder / "out.jsonl").read_bytes() == (
        b'{"name": "doc.txt", "line": 1, "entities": ["New York", "Paris"]}\n'
        b'{"name": "other.jsonl", "line": 1, "entities": ["Paris"]}\n')
    assert os.stat(str(folder / "other.jsonl")).st_nlink == 2


def open_for_writing(fifo, proc, timeout=60):
    """The FIFO opened for writing once `proc` has opened it to read."""
    deadline = time.time() + timeout
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno != errno.ENXIO or proc.poll() is not None or time.time() > deadline:
                raise AssertionError("the command never read the FIFO (status %s)" % proc.poll())
        time.sleep(0.02)


@pytest.mark.slow
@pytest.mark.parametrize("signum, jobs, to_group", [
    (signal.SIGTERM, "1", False),
    (signal.SIGTERM, "2", False),
    (signal.SIGHUP, "1", False),
    (signal.SIGHUP, "2", False),
    # To the workers too (a terminal's hangup, kill -- -PGID): one may die
    # holding a lock of the pool that ending the pool waits for.
    (signal.SIGTERM, "2", True),
    (signal.SIGHUP, "2", True),
])
def test_a_signal_ends_the_run_with_no_temporary_left(folder, signum, jobs, to_group):
    # The last document is a FIFO that is never closed: the command waits
    # in it, its output's temporary open, until the signal comes. With
    # --lines and two documents before it, workers have started by then.
    (folder / "out.jsonl").write_bytes(b"earlier\n")
    fifo = str(folder / "endless")
    os.mkfifo(fifo)
    proc = start([sys.executable, "-m", "skorvel_scan", "-q", "-j", jobs, "--lines",
                  "-o", "out.jsonl", "ent.txt", "doc.txt", "doc.txt", "endless"], cwd=folder,
                 new_group=to_group)
    writer = open_for_writing(fifo, proc)
    try:
        assert len(temporaries(folder)) == 1
        if to_group:
            os.killpg(proc.pid, signum)
        else:
            proc.send_signal(signum)
        done = finish(proc, timeout=60)
    finally:
        os.close(writer)
    name = signal.Signals(signum).name
    assert (done.returncode, done.stdout) == (128 + signum, "")
    assert done.stderr == "skorvel-scan: stopped by %s\n" % name
    assert (folder / "out.jsonl").read_bytes() == b"earlier\n"
    assert temporaries(folder) == []


def test_a_signal_handled_while_the_main_thread_reads_still_stops_it(child):
    # The signal is handled (at C level) by another thread, as one that
    # comes just before a read begins is: the main thread, in a read that
    # nothing else ends, is woken to raise Stopped.
    child(r"""
import os, signal, threading, time
from skorvel_scan.signals import Stopped, stopped_by_signals

read_end, write_end = os.pipe()

def elsewhere():
    time.sleep(0.2)
    signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

try:
    with stopped_by_signals():
        threading.Thread(target=elsewhere, daemon=True).start()
        os.read(read_end, 1)  # nobody writes
except Stopped as exc:
    assert exc.signum == signal.SIGTERM
else:
    raise AssertionError("the read ended")
""", timeout=60)


def test_a_signal_that_ends_a_forked_worker_leaves_its_parent_running(child):
    # A forked worker shares the parent's wakeup pipe: the SIGTERM a pool
    # ending its workers sends reaches the parent's watcher too, and must
    # not end the parent (as it once did, at random, a failing --build).
    child(r"""
import os, signal, time
from skorvel_scan.signals import NUDGE_AFTER, NUDGES, stopped_by_signals

with stopped_by_signals():
    pid = os.fork()
    if pid == 0:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(5)
        os._exit(3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status
    time.sleep(NUDGE_AFTER * (NUDGES + 3))
""", timeout=60)


def closed(redirection, argv):
    # The command run with a standard stream closed, as a shell closes it.
    return ["sh", "-c", 'exec "$@" %s' % redirection, "sh"] + argv


COMMAND = [sys.executable, "-m", "skorvel_scan", "-q"]


@pytest.mark.parametrize("redirection, args, status, stdout, stderr", [
    (">&-", ["ent.txt", "doc.txt"], 2, None,
     "skorvel-scan: standard output is closed: name a file with -o FILE\n"),
    (">&-", ["-o", "-", "ent.txt", "doc.txt"], 2, None,
     "skorvel-scan: standard output is closed: name a file with -o FILE\n"),
    (">&-", ["-o", "out.jsonl", "ent.txt", "doc.txt"], 0, None, ""),
    ("<&-", ["ent.txt"], 1, b'',
     "skorvel-scan: -: cannot read: standard input is closed, skipped\n"
     "skorvel-scan: 1 document skipped\n"),
    ("<&-", ["-j", "2", "--lines", "ent.txt", "doc.txt", "-"], 1,
     b'{"name": "doc.txt", "line": 1, "entities": ["New York", "Paris"]}\n',
     "skorvel-scan: -: cannot read: standard input is closed, skipped\n"
     "skorvel-scan: 1 document skipped\n"),
    ("<&-", ["-", "doc.txt"], 2, b"", "skorvel-scan: -: cannot read: standard input is closed\n"),
    ("2>&-", ["-j", "2", "ent.txt", "doc.txt", "missing.txt"], 1, FOUND, None),
    ("<&- >&- 2>&-", ["-o", "out.jsonl", "ent.txt", "doc.txt", "-"], 1, None, None),
])
def test_closed_standard_streams_are_reported_not_tracebacks(folder, redirection, args, status,
                                                             stdout, stderr):
    proc = run(closed(redirection, COMMAND + args), cwd=folder, text=False)
    assert proc.returncode == status, proc.stderr
    said = proc.stderr.decode("utf-8")
    assert said == ("" if stderr is None else stderr)
    if stdout is not None:
        assert proc.stdout == stdout
    if "-o" in args and "out.jsonl" in args:
        assert (folder / "out.jsonl").read_bytes() == FOUND
    assert temporaries(folder) == []


def strict_json(line):
    def refuse(constant):
        raise ValueError("not JSON: %s" % constant)
    return json.loads(line, parse_constant=refuse)


@pytest.mark.parametrize("store", [[], ["--payload-store", "payloads.sqlite"]])
def test_payloads_that_json_cannot_hold_are_written_as_null(folder, store):
    (folder / "ent.jsonl").write_text(
        u'{"name": "Paris", "score": NaN, "range": [-Infinity, 1.5, Infinity], '
        u'"deep": {"x": NaN, "y": "NaN"}}\n')
    proc = scan(folder, "--spans", "--counts", "ent.jsonl", "doc.txt", *store)
    assert proc.returncode == 0, proc.stderr
    record = strict_json(proc.stdout.decode("utf-8"))
    assert record["spans"][0]["payload"] == {
        "score": None, "range": [None, 1.5, None], "deep": {"x": None, "y": "NaN"}}
    assert record["counts"] == {"Paris": 1}


def example(name):
    return os.path.join(EXAMPLES, name)


def example_env():
    # As tests/scale/test_examples.py gives it: workers import the example
    # and the scanning package by name.
    paths = [ROOT, EXAMPLES, os.path.join(ROOT, "python")] + [p for p in sys.path if p]
    return {"PYTHONPATH": os.pathsep.join(paths)}


@pytest.mark.slow
@pytest.mark.parametrize("argv", [
    [example("scan.py"), "ent.txt", "doc.txt", "doc.txt"],
    [example("process_pool.py"), "--workers", "2", "ent.txt", "doc.txt", "doc.txt"],
    [example("dask_scan.py"), "--workers", "1", "ent.txt", "doc.txt", "doc.txt"],
    ["-m", "skorvel_scan", "ent.txt", "doc.txt"],
])
def test_a_reader_that_went_away_ends_the_examples_as_sigpipe_does(folder, argv):
    # The reader is gone before the first line (| head that has had enough).
    if argv[0].endswith("dask_scan.py") and tool_missing("dask_scan.py"):
        pytest.skip("dask_scan.py not run: %s" % tool_missing("dask_scan.py"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    # Another cluster's scheduler (or any program) may hold Dask's default
    # HTTP port: the tool says nothing of it.
    with default_dask_port_taken():
        try:
            proc = start([sys.executable] + argv, stdout=write_end, cwd=folder,
                         env=example_env())
        finally:
            os.close(write_end)
        done = finish(proc)
    assert (done.returncode, done.stderr) == (-signal.SIGPIPE, "")


@contextlib.contextmanager
def default_dask_port_taken():
    """Port 8787 held for the block, by this process unless another has it."""
    holder = socket.socket()
    try:
        try:
            holder.bind(("127.0.0.1", 8787))
            holder.listen(1)
        except OSError as exc:
            assert exc.errno == errno.EADDRINUSE, exc  # taken already
        yield
    finally:
        holder.close()


def tool_missing(tool):
    try:
        if tool == "dask_scan.py":
            import distributed  # noqa: F401
        else:
            import pyspark  # noqa: F401
    except ImportError as exc:
        return str(exc)
    return None


@pytest.mark.slow
@pytest.mark.parametrize("tool, target", [
    ("dask_scan.py", owned_file),
    ("dask_scan.py", fifo_with_reader),
    ("dask_scan.py", folder_target),
    pytest.param("spark_scan.py", hard_link, marks=pytest.mark.jvm),
])
def test_cluster_tools_write_outputs_as_the_command_does(folder, tool, target):
    if tool_missing(tool):
        pytest.skip("%s not run: %s" % (tool, tool_missing(tool)))
    path, check = target(folder)
    proc = run([sys.executable, example(tool), "--workers", "1", "-o", path, "ent.txt", "doc.txt"],
               cwd=folder, env=example_env(), timeout=600)
    written = check()
    if target is folder_target:
        # Refused before any cluster starts.
        assert (proc.returncode, proc.stdout) == (2, "")
        assert proc.stderr == "%s: out: cannot write: Is a directory\n" % tool
    else:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert written == FOUND
    assert temporaries(folder) == []
