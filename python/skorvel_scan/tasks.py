"""The work a worker does (or this process, when there is only one).

Every task is a small picklable value whose run(bloom) gives a Result; the
filter is never part of a task, so a task means the same under any pool.
"""
import collections
import io
from typing import TYPE_CHECKING, List

from .answers import Finder, answer_of
from .compression import Damaged, decompressed
from .decode import decode, decode_failure
from .records import record_of

if TYPE_CHECKING:
    from typing import Protocol

    class Task(Protocol):
        """What a worker is sent: anything that runs with the finder."""

        def run(self, bloom: Finder) -> "Result": ...


class Result(collections.namedtuple("Result", "output count problems size")):
    """What every task gives back. `output`: what it made of its documents,
    in order (the JSON lines, as bytes, for the command's tasks; a list of
    sets for Texts); `count`: how many documents that is; `problems`:
    messages for what was skipped; `size`: bytes of text scanned."""
    __slots__ = ()


class WholeDocuments(collections.namedtuple("WholeDocuments", "documents")):
    """(name, path, data) documents, each scanned whole: read from `path`
    where the task runs, or given as `data` (bytes) when path is None."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        lines: List[str] = []
        problems: List[str] = []
        size = 0
        for name, path, data in self.documents:
            try:
                if data is None:
                    with io.open(path, "rb") as fh:
                        data = fh.read()
                data = decompressed(data)
                size += len(data)
                lines.append(record_of(bloom, name, decode(data)))
            except OSError as exc:
                problems.append("%s: cannot read: %s, skipped" % (name, exc.strerror or exc))
            except (Damaged, UnicodeDecodeError, MemoryError) as exc:
                problems.append("%s: %s, skipped" % (name, failure(exc)))
            data = None  # a big document's bytes go before the next is read
        return Result("".join(lines).encode("utf-8"), len(lines), problems, size)


class Lines(collections.namedtuple("Lines", "name data first_line at_start")):
    """Whole lines of document `name` (bytes), every line a document of its
    own, numbered from `first_line`; `at_start`: `data` opens its input."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        raw_lines = split_lines(self.data)
        out: List[str] = []
        problems: List[str] = []
        for index, raw in enumerate(raw_lines):
            number = self.first_line + index
            try:
                text = decode(raw, at_start=self.at_start and index == 0)
                out.append(record_of(bloom, self.name, text, number))
            except (UnicodeDecodeError, MemoryError) as exc:
                problems.append("%s:%d: %s, skipped" % (self.name, number, failure(exc)))
            text = ""
        return Result("".join(out).encode("utf-8"), len(out), problems, len(self.data))


class LinesOfFile(collections.namedtuple("LinesOfFile", "name path start length first_line")):
    """Lines, as Lines are, of the `length` bytes at offset `start` of the
    regular file at `path`, read where the task runs: the task of a cluster
    whose workers see the file, which then carries no text."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        try:
            with io.open(self.path, "rb") as fh:
                fh.seek(self.start)
                data = fh.read(self.length)
        except OSError as exc:
            return Result(b"", 0, ["%s: cannot read: %s, skipped" % (self.name, exc.strerror or exc)],
                          0)
        return Lines(self.name, data, self.first_line, self.start == 0).run(bloom)


class Skipped(collections.namedtuple("Skipped", "message")):
    """A document that could not be read where the tasks are planned: its
    message comes back in its place among the results."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        return Result(b"", 0, [self.message], 0)


class Texts(collections.namedtuple("Texts", "texts")):
    """Texts in memory, for programs: their sets themselves come back."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        answer = answer_of(bloom)
        found = [answer(t) for t in self.texts]
        return Result(found, len(found), [], sum(len(t) for t in self.texts))


def failure(exc: BaseException) -> str:
    """What a document's Damaged, UnicodeDecodeError or MemoryError says,
    for its message."""
    if isinstance(exc, UnicodeDecodeError):
        return decode_failure(exc)
    if isinstance(exc, MemoryError):
        return "out of memory"
    return str(exc)


def split_lines(data: bytes) -> List[bytes]:
    """The lines of `data` split at line feeds, without the one that ends
    the last line."""
    lines = data.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    return lines


def count_lines(data: bytes) -> int:
    """len(split_lines(data)), counted without splitting."""
    if not data:
        return 0
    return data.count(b"\n") + (0 if data.endswith(b"\n") else 1)
