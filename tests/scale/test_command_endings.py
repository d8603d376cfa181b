"""How the command ends when it cannot go on: interrupted (status 130, the
output file not replaced, no worker left behind), an output it cannot
write (status 2, one line naming it), and the last lines it says on the way
(--stats, the hint when standard input is a terminal). Each in a child."""
import errno
import os
import pty
import re
import signal
import subprocess
import sys
import time

import pytest

from tests.support.processes import failure, run, start
from tests.support.sanitizer_reports import assert_no_reports

pytestmark = pytest.mark.slow

COMMAND = [sys.executable, "-m", "skorvel_scan", "-q", "--normalise", "none", "--case", "ignore"]


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "entities.txt").write_bytes(b"Paris\n")
    (tmp_path / "ok.txt").write_bytes(b"paris\n")
    return tmp_path


def open_for_writing_once_read(fifo, proc, timeout=60):
    """The FIFO's writing end, opened once the command has opened it to
    read: from then on the command is scanning, waiting for the text."""
    deadline = time.time() + timeout
    while True:
        try:
            return os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno != errno.ENXIO:
                raise
        assert proc.poll() is None, "the command ended before reading the FIFO"
        assert time.time() < deadline, "the command never opened the FIFO"
        time.sleep(0.02)


def default_interrupt():
    # The test run may ignore or block SIGINT (started in the background by
    # a shell, or by a test before), and a child inherits both: the command
    # is given the default, as a terminal's foreground job has it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def signal_state(pid):
    """What the kernel says of the signals of process `pid`, for a failure."""
    try:
        with open("/proc/%d/status" % pid) as fh:
            return [line.strip() for line in fh if line.startswith(("SigBlk", "SigIgn", "SigCgt"))]
    except OSError:
        return []


def wait_until_blocked_reading(proc, timeout=60):
    """Returns once the command sleeps in a read of a pipe (where the
    kernel says so: elsewhere after a second). A signal that lands between
    the interpreter's check and the read's system call waits for the read
    to end: the test sends its signal only when the read has begun."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/wchan" % proc.pid) as fh:
                where = fh.read()
        except OSError:
            where = ""
        if "pipe" in where:
            return
        if where in ("", "0"):
            time.sleep(1)
            return
        time.sleep(0.02)
    raise AssertionError("the command never waited for the FIFO")


def group_is_gone(pgid, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


# (jobs, --lines, -o, ^C to the whole group or SIGINT to the command alone)
@pytest.mark.parametrize("jobs, lines, output, to_group", [
    pytest.param("1", False, None, False, id="j1-kill"),
    pytest.param("1", True, "out.jsonl", False, id="j1-lines-o-kill"),
    pytest.param("2", False, None, True, id="j2-ctrl-c"),
    pytest.param("2", True, None, True, id="j2-lines-ctrl-c"),
    pytest.param("2", False, "out.jsonl", True, id="j2-o-ctrl-c"),
    pytest.param("2", True, "out.jsonl", False, id="j2-lines-o-kill"),
])
def test_an_interrupt_ends_the_scan_with_130(folder, jobs, lines, output, to_group):
    fifo = folder / "fifo"
    os.mkfifo(str(fifo))
    if output is not None:
        (folder / output).write_bytes(b"earlier results\n")
    argv = COMMAND + ["-j", jobs] + (["--lines"] if lines else []) + (
        ["-o", output] if output else []) + ["entities.txt", "ok.txt", "fifo"]
    # A session of its own: ^C reaches the command and its workers, as a
    # terminal's foreground group, and nothing else.
    proc = start(argv, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=False,
                 new_group=True, preexec_fn=default_interrupt)
    writer = None
    try:
        writer = open_for_writing_once_read(fifo, proc)
        os.write(writer, b"paris " * 1000)
        wait_until_blocked_reading(proc)
        if to_group:
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the interrupted command went on: %s" % signal_state(proc.pid))
    finally:
        if writer is not None:
            os.close(writer)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = err.decode("utf-8", "replace")
    assert_no_reports(said, "the interrupted command")
    assert proc.returncode == 130, (proc.returncode, said)
    assert said.splitlines() == ["skorvel-scan: interrupted"]
    assert group_is_gone(proc.pid), "a worker outlived the command"
    if output is None:
        assert out == b"" or out.endswith(b"\n")  # never a line cut short
    else:
        assert out == b"" and (folder / output).read_bytes() == b"earlier results\n"
        assert sorted(os.listdir(str(folder))) == ["entities.txt", "fifo", "ok.txt", output]


def scan_redirected(folder, redirect, options=()):
    """The command with its standard output redirected by the shell as
    `redirect` says (such as "1<ok.txt")."""
    argv = ["sh", "-c", 'r=$1; shift; eval "exec \\"\\$@\\" $r"', "sh", redirect] + COMMAND + list(
        options) + ["entities.txt", "ok.txt"]
    return run(argv, cwd=folder)


def make_folder(folder, name):
    (folder / name).mkdir()


def make_file(folder, name):
    (folder / name).write_bytes(b"earlier results\n")


# (redirection of standard output or None, -o operand, what is there before,
# what stderr says after the command's name)
UNWRITABLE = [
    ("1<ok.txt", None, None, "standard output: cannot write: Bad file descriptor"),
    ("1<ok.txt", "-", None, "standard output: cannot write: Bad file descriptor"),
    (None, "out", make_folder, "out: cannot write: Is a directory"),
    (None, "no/such/out.jsonl", None, "no/such/out.jsonl: cannot write: No such file or directory"),
    (None, "ok.txt/out.jsonl", None, "ok.txt/out.jsonl: cannot write: Not a directory"),
]


@pytest.mark.parametrize("redirect, output, make, message", UNWRITABLE)
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_an_output_that_cannot_be_written_is_one_line_and_status_2(
        folder, redirect, output, make, message, jobs):
    if make is not None:
        make(folder, output)
    before = sorted(os.listdir(str(folder)))
    options = ["-j", jobs] + (["-o", output] if output is not None else [])
    proc = scan_redirected(folder, redirect or "", options)
    assert proc.returncode == 2, failure(proc)
    assert proc.stderr.splitlines() == ["skorvel-scan: " + message], failure(proc)
    assert sorted(os.listdir(str(folder))) == before  # nothing half-written left
    assert (folder / "ok.txt").read_bytes() == b"paris\n"


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_closed_standard_output_is_one_line_and_status_2(folder, jobs):
    proc = scan_redirected(folder, "1>&-", ["-j", jobs])
    assert proc.returncode == 2, failure(proc)
    assert proc.stderr == "skorvel-scan: standard output is closed: name a file with -o FILE\n", \
        failure(proc)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_stats_say_what_was_scanned(folder, jobs):
    (folder / "two.txt").write_bytes(b"paris\nparis\n")
    proc = run(COMMAND + ["-j", jobs, "--stats", "entities.txt", "ok.txt", "two.txt"], cwd=folder)
    assert proc.returncode == 0, failure(proc)
    [said] = proc.stderr.splitlines()
    assert re.match(r"skorvel-scan: 2 documents, 18 bytes in [0-9.]+ s: [0-9.]+ MB/s, [12] workers?$",
                    said), said


def test_a_terminal_on_standard_input_is_told_how_to_end_it(folder):
    master, slave = pty.openpty()
    try:
        proc = start(COMMAND + ["-j", "1", "entities.txt"], cwd=folder, stdin=slave,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=False)
        os.close(slave)
        slave = None
        os.write(master, b"to paris\n\x04")  # a line, then Ctrl-D
        out, err = proc.communicate(timeout=60)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    said = err.decode("utf-8", "replace")
    assert_no_reports(said, "the command reading a terminal")
    assert proc.returncode == 0, said
    assert said.startswith("skorvel-scan: reading documents from standard input (the terminal)")
    assert out == b'{"name": "-", "entities": ["Paris"]}\n'
