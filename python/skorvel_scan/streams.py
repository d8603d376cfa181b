"""The standard streams as the caller left them. One that is closed
(<&-, >&-, 2>&-) has no file descriptor: the next file opened would take
its number, and what was meant for the stream would go to that file (or
come from it). Each closed one is held by a stand-in that fails every
read and write; standard input reads as an error, standard error as
silence, and standard output stays None, for the writer to refuse."""
import errno
import os
import sys
from typing import Any, List, NoReturn


class ClosedInput(object):
    """sys.stdin (and its buffer) when standard input is closed: every
    read fails with an OSError that says so."""

    def __init__(self) -> None:
        self.buffer = self

    def _fail(self, *args: Any) -> NoReturn:
        raise OSError(errno.EBADF, "standard input is closed")

    read = readline = fileno = __iter__ = _fail

    def close(self) -> None:  # a worker process closes its standard input as it starts
        pass

    def isatty(self) -> bool:
        return False


class Silent(object):
    """sys.stderr when standard error is closed: what is written is dropped."""

    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def isatty(self) -> bool:
        return False


def _is_open(fd: int) -> bool:
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def guard_standard_streams() -> List[int]:
    """Holds every closed standard descriptor with the read end of an empty
    pipe (reads end at once, writes fail) and sets the stand-ins above;
    returns the descriptors that were closed."""
    closed = [fd for fd in (0, 1, 2) if not _is_open(fd)]
    if not closed:
        return closed
    read_end, write_end = os.pipe()  # may take closed numbers themselves
    for fd in closed:
        if fd != read_end:
            os.dup2(read_end, fd)
    for fd in (read_end, write_end):
        if fd not in closed:
            os.close(fd)
    if 0 in closed:
        sys.stdin = ClosedInput()
    if 1 in closed:
        sys.stdout = None
    if 2 in closed:
        sys.stderr = Silent()
    return closed
