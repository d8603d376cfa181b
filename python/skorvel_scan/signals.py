"""How a run ends on a signal: SIGTERM and SIGHUP become an exception, so
that what the run holds is cleaned up (a temporary output file removed,
the workers ended) before it exits with 128 + the signal; and the end of
a Unix filter whose reader went away."""
import contextlib
import os
import signal
import sys

ENDING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


class Stopped(BaseException):
    """A signal of ENDING came. A BaseException, as KeyboardInterrupt is:
    no handler of errors stops it on its way out."""

    def __init__(self, signum):
        super(Stopped, self).__init__(signum)
        self.signum = signum

    @property
    def status(self):
        return 128 + self.signum

    def __str__(self):
        return "stopped by %s" % signal.Signals(self.signum).name


@contextlib.contextmanager
def stopped_by_signals():
    """In the block, the signals of ENDING raise Stopped in this process.
    Only the first is raised: the others come while the run ends. One
    that is ignored (nohup) stays ignored; a process forked in the block
    (a worker) that gets one ends as it would without the handler."""
    pid = os.getpid()
    raised = []

    def handler(signum, frame):
        if os.getpid() != pid:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        # Once: a second signal would cut short the cleanup of the first.
        if not raised:
            raised.append(signum)
            raise Stopped(signum)

    previous = {}
    for signum in ENDING:
        if signal.getsignal(signum) != signal.SIG_IGN:
            previous[signum] = signal.signal(signum, handler)
    try:
        yield
    finally:
        for signum, old in previous.items():
            signal.signal(signum, old)


def end_as_unix_filters_do():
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
