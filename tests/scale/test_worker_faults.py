"""Workers that die, and a command that dies under its workers: a worker
killed as the out-of-memory killer kills ends the scan with a message
naming what it held, never a hang; workers end quietly with the command."""
import errno
import os
import signal
import sys
import time

import pytest

from tests.support.processes import ROOT, assert_command_ok, finish, start_program

pytestmark = pytest.mark.slow

ENTITIES = os.path.join(ROOT, "data", "entities.txt")


def wait_for(condition, what, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError("no %s after %d s" % (what, seconds))


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as fh:
        return [int(p) for p in fh.read().split()]


def holder_of(path, pids):
    """The one of `pids` that has `path` open."""
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    return pid
            except OSError:
                pass
    return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError as exc:
        assert exc.errno == errno.ENOENT
        return False


class BlockedScan(object):
    """`skorvel-scan -j 2` started on documents of which one, `held`, is a
    FIFO that a worker (`reader`, one of `workers`) is reading and that
    nobody writes to until end_fifo().

    A FIFO named as a document is read by the command itself, as a stream:
    `held` is a regular file when it is listed, and becomes a FIFO while
    the command reads `gate`, the FIFO named after it, before any worker
    has started; the worker given `held` to read then opens the FIFO."""

    def __init__(self, tmp_path):
        big = tmp_path / "big.txt"
        big.write_bytes(b"Paris and London, " * 5000)  # more than a task: pieces
        held = tmp_path / "held.txt"
        held.write_bytes(b"Paris\n")
        self.fifo = str(held)
        gate = str(tmp_path / "gate")
        os.mkfifo(gate)
        self.writer = self.done = None
        self.proc = start_program("skorvel_scan", ["-j", "2", ENTITIES, held, gate, big])
        try:
            gate_writer = wait_for(lambda: self._open_writer(gate), "reader of the gate")
            try:
                swap = str(tmp_path / "fifo")
                os.mkfifo(swap)
                os.rename(swap, self.fifo)
                os.write(gate_writer, b"London\n")
            finally:
                os.close(gate_writer)
            self.writer = wait_for(lambda: self._open_writer(self.fifo), "reader of the FIFO")
            self.workers = children(self.proc.pid)
            self.reader = wait_for(lambda: holder_of(self.fifo, self.workers),
                                   "worker holding the FIFO")
        except BaseException:
            self.end_fifo()
            if self.proc.poll() is None:
                self.proc.kill()
            self.finish()
            raise

    def _open_writer(self, fifo):
        try:  # succeeds once a reader has the FIFO open
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            assert exc.errno == errno.ENXIO, exc
            assert self.proc.poll() is None, self.finish()
            return None

    def finish(self):
        """The command's CompletedProcess, once it has ended (waited for once)."""
        if self.done is None:
            self.done = finish(self.proc, timeout=60)
        return self.done

    def end_fifo(self, data=b""):
        if self.writer is not None:
            try:
                os.write(self.writer, data)
            except BrokenPipeError:
                pass  # its reader has already been ended
            os.close(self.writer)
            self.writer = None


@pytest.fixture
def blocked_scan(tmp_path):
    scan = None
    try:
        scan = BlockedScan(tmp_path)
        yield scan
    finally:
        if scan is not None:
            scan.end_fifo()
            if scan.proc.poll() is None:
                scan.proc.kill()
            scan.finish()


def test_a_worker_killed_ends_the_command_naming_its_document(blocked_scan):
    os.kill(blocked_scan.reader, signal.SIGKILL)
    done = blocked_scan.finish()
    said = done.stderr.decode("utf-8")
    assert done.returncode == 2, said
    assert said == ("skorvel-scan: a worker process was killed by SIGKILL (as the out-of-memory "
                    "killer does) while scanning %s; the scan is stopped\n" % blocked_scan.fifo)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
def test_workers_end_quietly_when_the_command_is_ended(blocked_scan, sig):
    os.kill(blocked_scan.proc.pid, sig)
    assert blocked_scan.proc.wait(timeout=60) != 0
    # The worker reading the FIFO, unless the command has ended it, now gets
    # to the end of its document, and its result has nobody to go to.
    blocked_scan.end_fifo(b"Paris\n")
    done = blocked_scan.finish()
    assert b"Traceback" not in done.stderr and b"Error" not in done.stderr, done.stderr
    wait_for(lambda: not any(alive(w) for w in blocked_scan.workers), "end of the workers", 10)


SCAN_TEXTS_WITH_A_DEATH = """
import os, signal, sys, time
import skorvel_scan
import skorvel_scan.pool

class Deadly(object):
    sliding_window_max_size = 1

    def find_all(self, text):
        if text == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        return {text}

if __name__ == "__main__":
    texts = ["a", "b", "c", "d", "die", "e", "f", "g"]
    started = time.time()
    try:
        skorvel_scan.scan_texts(Deadly(), texts, workers=2, start_method=sys.argv[1], task_bytes=1)
    except skorvel_scan.pool.WorkerDied as exc:
        # The texts it had scanned before may be named too, when their
        # results were still on the way back: on a loaded machine they are.
        said = str(exc)
        assert said.startswith("a worker process was killed by SIGKILL (as the out-of-memory "
                               "killer does) while scanning texts "), said
        assert said.endswith(" 4 to 4; the scan is stopped"), said
        assert exc.exitcode == -signal.SIGKILL and 1 <= len(exc.tasks) <= 5, exc.tasks
    else:
        raise AssertionError("no error")
    # The program goes on, and another pool works.
    assert skorvel_scan.scan_texts(Deadly(), ["x", "y"], workers=2, task_bytes=1) == [{"x"}, {"y"}]
"""


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_scan_texts_raises_when_a_worker_is_killed(tmp_path, start_method):
    script = tmp_path / "deadly.py"
    script.write_text(SCAN_TEXTS_WITH_A_DEATH)
    assert_command_ok([sys.executable, script, start_method], timeout=120)
