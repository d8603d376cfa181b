"""Writing results: a file that appears only when it is complete, and
whole lines to a file descriptor."""
import io
import os
import signal
import tempfile


class AtomicFile(object):
    """A file written under a temporary name beside `path` and renamed to
    `path` only when the block ends without an error; after an error,
    nothing is left behind and `path` is as it was. The block gets the
    open file descriptor."""

    def __init__(self, path):
        self.path = path
        self.fd = self._temporary = None

    def __enter__(self):
        folder = os.path.dirname(os.path.abspath(self.path))
        self.fd, self._temporary = tempfile.mkstemp(
            prefix=".%s." % os.path.basename(self.path), suffix=".part", dir=folder)
        return self.fd

    def __exit__(self, exc_type, exc, tb):
        try:
            try:
                if exc_type is None:
                    # mkstemp makes the file 0600: give it a new file's mode.
                    os.fchmod(self.fd, 0o666 & ~_umask())
            finally:
                os.close(self.fd)
            if exc_type is None:
                os.replace(self._temporary, self.path)
                self._temporary = None
        finally:
            if self._temporary is not None:
                os.unlink(self._temporary)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_in_order(results, output):
    """Writes the bytes of `results`, (index, bytes) pairs in any order
    covering 0..n-1, to the file `output` in index order; returns the
    number of lines written. The file appears only when all is written; on
    an error nothing is left behind."""
    with AtomicFile(output) as fd:
        with io.open(fd, "wb", closefd=False) as fh:
            lines = 0
            for data in in_order(results):
                fh.write(data)
                lines += data.count(b"\n")
    return lines


def in_order(results):
    """The values of `results`, (index, value) pairs in any order covering
    0..n-1, in index order, each as soon as those before it have come."""
    waiting, following = {}, 0
    for index, value in results:
        waiting[index] = value
        while following in waiting:
            yield waiting.pop(following)
            following += 1
    if waiting:
        raise ValueError("results missing before %d" % min(waiting))


class LineWriter(object):
    """Whole JSON lines to a file descriptor. Lines are collected and written
    in blocks that end at a line end, with ^C held off during a write, so
    the output never ends in the middle of a line. `before_write` is called
    before each block (to clear a progress line off the same terminal)."""

    BLOCK = 1 << 16

    def __init__(self, fd, before_write=None):
        self.fd = fd
        self.before_write = before_write
        self.parts = []
        self.size = 0

    def write(self, data):
        if data:
            self.parts.append(data)
            self.size += len(data)
            if self.size >= self.BLOCK:
                self.flush()

    def flush(self):
        if not self.parts:
            return
        if self.before_write is not None:
            self.before_write()
        data = memoryview(b"".join(self.parts))
        self.parts, self.size = [], 0
        masked = hasattr(signal, "pthread_sigmask")
        if masked:
            old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            while data:
                data = data[os.write(self.fd, data):]
        finally:
            if masked:
                signal.pthread_sigmask(signal.SIG_SETMASK, old)
