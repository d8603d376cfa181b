"""Writing results: to what an output path names, leaving what is there
unharmed, and in whole lines to a file descriptor."""
import contextlib
import errno
import io
import os
import signal
import stat
import sys
import tempfile
from types import TracebackType
from typing import (Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Type, TypeVar,
                    cast)

from .signals import ENDING

T = TypeVar("T")

STDOUT = "-"

# The signals that end the command (^C and those signals.py turns into
# Stopped): held off while a block of lines or a finished output is
# written, so that neither ends half-way.
_ENDING = (signal.SIGINT,) + ENDING

# Symbolic links followed before the path is called a loop, as the kernel does.
_MAX_LINKS = 40


class Output(object):
    """Where the JSON lines go, as a context manager that gives the file
    descriptor to write to. The path's kind of file decides how:

    - None or "-": standard output;
    - a new file, or a regular file: written under a temporary name beside
      it and renamed to it only when the block ends without an error; an
      existing file keeps its mode, owner and group, a new one gets the
      mode the umask gives;
    - a regular file with other hard links: written to a temporary beside
      it too, then copied over the file itself once the block has ended
      without an error, so that every link sees the new content;
    - a symbolic link: what it points to, by these rules (a dangling link's
      target is created), the temporary beside the target;
    - anything else (a device, a FIFO, a terminal): opened and written to
      straight, with no temporary;
    - a folder: IsADirectoryError.

    After an error no temporary is left, and a file that was to be
    replaced is as it was."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.fd: Optional[int] = None
        self._target: Optional[str] = None     # the file the temporary becomes
        self._temporary: Optional[str] = None
        self._existing: Optional[os.stat_result] = None   # the stat of the file replaced
        self._opened = False    # whether self.fd is this object's to close

    def __enter__(self) -> int:
        if self.path is None or self.path == STDOUT:
            if sys.stdout is None:
                raise OSError(errno.EBADF, "standard output is closed")
            sys.stdout.flush()
            self.fd = sys.stdout.fileno()
            return self.fd
        target = resolve_links(self.path)
        existing: Optional[os.stat_result]
        try:
            existing = os.stat(target)
        except FileNotFoundError:
            existing = None
            if not target or target.endswith(os.sep):  # no file name to create
                raise
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self.path)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            self.fd = os.open(target, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
            self._opened = True
            return self.fd
        self._target, self._existing = target, existing
        folder, name = os.path.split(os.path.abspath(target))
        self.fd, self._temporary = tempfile.mkstemp(prefix=".%s." % name, suffix=".part",
                                                    dir=folder)
        self._opened = True
        return self.fd

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        fd = cast(int, self.fd)
        if self._temporary is None:
            if self._opened:
                os.close(fd)
            return
        try:
            try:
                if exc_type is None:
                    _take_over(fd, self._existing)
            finally:
                os.close(fd)
            if exc_type is None:
                if self._existing is not None and self._existing.st_nlink > 1:
                    _copy_over(self._temporary, cast(str, self._target))
                else:
                    os.replace(self._temporary, cast(str, self._target))
                    self._temporary = None
        finally:
            if self._temporary is not None:
                os.unlink(self._temporary)


def resolve_links(path: str) -> str:
    """`path` with every symbolic link at its end followed (the folders on
    the way are left as they are)."""
    for _ in range(_MAX_LINKS):
        try:
            link = os.readlink(path)
        except OSError as exc:
            if exc.errno in (errno.EINVAL, errno.ENOENT):  # not a link, or nothing there
                return path
            raise
        path = os.path.join(os.path.dirname(path), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _take_over(fd: int, existing: Optional[os.stat_result]) -> None:
    # The temporary becomes the file: the mode, owner and group of the one
    # it replaces (mkstemp makes it 0600), or a new file's mode.
    if existing is None:
        os.fchmod(fd, 0o666 & ~_umask())
        return
    try:
        os.fchown(fd, existing.st_uid, existing.st_gid)
    except PermissionError:
        try:  # not root: the group, when this user is in it
            os.fchown(fd, -1, existing.st_gid)
        except PermissionError:
            pass
    # After the owner: changing it clears the set-user-ID bit.
    os.fchmod(fd, stat.S_IMODE(existing.st_mode))


def _copy_over(source: str, target: str) -> None:
    # The content of `source` written over `target` in place, the same
    # inode, for every hard link of it to see.
    with held_signals():
        with io.open(source, "rb") as src, io.open(target, "r+b") as dst:
            size = 0
            while True:
                data = src.read(1 << 20)
                if not data:
                    break
                dst.write(data)
                size += len(data)
            dst.truncate(size)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def held_signals() -> Iterator[None]:
    """The signals that end the command held off (not lost) in the block."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _ENDING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def write_lines(parts: Iterable[bytes], fd: int,
                before_write: Optional[Callable[[], None]] = None) -> None:
    """Writes every bytes of `parts`, an iterable of whole lines, to `fd`
    through a LineWriter: the one loop that writes output records."""
    out = LineWriter(fd, before_write)
    for data in parts:
        out.write(data)
    out.flush()


def write_in_order(results: Iterable[Tuple[int, bytes]], output: Optional[str]) -> int:
    """Writes the bytes of `results`, (index, bytes) pairs in any order
    covering 0..n-1, to `output` (a path, as Output takes it) in index
    order; returns the number of lines written. A file appears only when
    all is written; on an error nothing is left behind."""
    lines = [0]

    def counted(parts: Iterable[bytes]) -> Iterator[bytes]:
        for data in parts:
            lines[0] += data.count(b"\n")
            yield data

    with Output(output) as fd:
        write_lines(counted(in_order(results)), fd)
    return lines[0]


def in_order(results: Iterable[Tuple[int, T]]) -> Iterator[T]:
    """The values of `results`, (index, value) pairs in any order covering
    0..n-1, in index order, each as soon as those before it have come."""
    waiting: Dict[int, T] = {}
    following = 0
    for index, value in results:
        waiting[index] = value
        while following in waiting:
            yield waiting.pop(following)
            following += 1
    if waiting:
        raise ValueError("results missing before %d" % min(waiting))


class LineWriter(object):
    """Whole JSON lines to a file descriptor. Lines are collected and written
    in blocks that end at a line end, with the ending signals held off
    during a write, so the output never ends in the middle of a line.
    `before_write` is called before each block (to clear a progress line
    off the same terminal)."""

    BLOCK = 1 << 16

    def __init__(self, fd: int, before_write: Optional[Callable[[], None]] = None) -> None:
        self.fd = fd
        self.before_write = before_write
        self.parts: List[bytes] = []
        self.size = 0

    def write(self, data: bytes) -> None:
        if data:
            self.parts.append(data)
            self.size += len(data)
            if self.size >= self.BLOCK:
                self.flush()

    def flush(self) -> None:
        if not self.parts:
            return
        if self.before_write is not None:
            self.before_write()
        data = memoryview(b"".join(self.parts))
        self.parts, self.size = [], 0
        with held_signals():
            while data:
                data = data[os.write(self.fd, data):]
