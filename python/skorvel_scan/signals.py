"""How a run ends on a signal: SIGTERM and SIGHUP become an exception, so
that what the run holds is cleaned up (a temporary output file removed,
the workers ended) before it exits with 128 + the signal; and the end of
a Unix filter whose reader went away."""
import contextlib
import os
import signal
import sys
import threading
import time
from types import FrameType
from typing import Any, Dict, Iterator, List, NoReturn, Optional, cast

ENDING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

# Seconds a signal of ENDING is given to raise Stopped before the main
# thread is nudged (see _Nudger), and how many times it is.
NUDGE_AFTER = 0.1
NUDGES = 3
# The nudge: a signal whose handler does nothing. A forked worker shares
# the wakeup pipe, so a signal the watcher sees may have been the
# worker's; the nudge only wakes the main thread, whose pending handler
# then runs if the signal was this process's.
NUDGE = getattr(signal, "SIGURG", None)


class Stopped(BaseException):
    """A signal of ENDING came. A BaseException, as KeyboardInterrupt is:
    no handler of errors stops it on its way out."""

    def __init__(self, signum: int) -> None:
        super(Stopped, self).__init__(signum)
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum

    def __str__(self) -> str:
        return "stopped by %s" % signal.Signals(self.signum).name


@contextlib.contextmanager
def stopped_by_signals() -> Iterator[None]:
    """In the block, the signals of ENDING raise Stopped in this process.
    Only the first is raised: the others come while the run ends. One
    that is ignored (nohup) stays ignored; a process forked in the block
    (a worker) that gets one ends as it would without the handler."""
    pid = os.getpid()
    raised: List[int] = []

    def handler(signum: int, frame: Optional[FrameType]) -> None:
        if os.getpid() != pid:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        # Once: a second signal would cut short the cleanup of the first.
        if not raised:
            raised.append(signum)
            raise Stopped(signum)

    previous: Dict[int, Any] = {}
    for signum in ENDING:
        if signal.getsignal(signum) != signal.SIG_IGN:
            previous[signum] = signal.signal(signum, handler)
    nudger = None
    if previous and NUDGE is not None:
        previous[NUDGE] = signal.signal(NUDGE, _woken)
        nudger = _Nudger(raised)
    try:
        yield
    finally:
        if nudger is not None:
            nudger.stop()
        for signum, old in previous.items():
            signal.signal(signum, old)


def _woken(signum: int, frame: Optional[FrameType]) -> None:
    """The nudge's handler: the interrupted call resumes, after the
    handlers of the signals pending."""


class _Nudger(object):
    """The interpreter runs a handler in the main thread between two of
    its instructions: a signal that comes after the last of them and
    before a blocking read (a FIFO's, standard input's) begins is handled
    only once the read returns, which may be never. The signal is seen
    here as it comes, through the wakeup file descriptor, and the main
    thread is nudged (NUDGE) until the handler has run (`raised`), at most
    NUDGES times: the read, then under way, is interrupted and the
    pending handler runs. A signal that was a forked worker's (it shares
    the pipe) leaves nothing pending: the read goes on."""

    def __init__(self, raised: List[int]) -> None:
        self._raised = raised
        self._main = threading.current_thread().ident
        self._read_end, self._write_end = os.pipe()
        os.set_blocking(self._write_end, False)
        self._old = signal.set_wakeup_fd(self._write_end)
        watcher = threading.Thread(target=self._watch, name="skorvel-signal-nudger")
        watcher.daemon = True
        watcher.start()

    def _watch(self) -> None:
        try:
            while True:
                data = bytearray(os.read(self._read_end, 64))
                if not data or 0 in data:  # 0, which no signal is: stop()
                    return
                if not any(signum in ENDING for signum in data):
                    continue
                for _ in range(NUDGES):
                    time.sleep(NUDGE_AFTER)
                    if self._raised:
                        break
                    signal.pthread_kill(cast(int, self._main), cast(int, NUDGE))
        finally:
            os.close(self._read_end)

    def stop(self) -> None:
        signal.set_wakeup_fd(self._old)
        try:
            os.write(self._write_end, b"\0")
        except OSError:  # full of signals: the watch goes on, a daemon
            pass
        os.close(self._write_end)


def as_a_worker() -> None:
    """Signals as a pool's worker process takes them: ^C is the parent's to
    handle; SIGPIPE, for a result written to a parent that has gone, ends
    it quietly as it ends a filter; and a signal this worker alone gets is
    not the parent's to see (a forked worker shares the wakeup
    descriptor)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.set_wakeup_fd(-1)


def end_as_unix_filters_do() -> NoReturn:
    """Ends this process as a filter does when its reader went away (| head):
    no message, no traceback, killed by SIGPIPE. Python ignores the signal,
    so it is restored and raised here."""
    try:
        if sys.stderr is not None:
            sys.stderr.close()
    except OSError:
        pass
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(128 + signal.SIGPIPE)
