"""The command's documents cut into tasks, in output order, as they are
listed: the first tasks go out while a large folder is still being walked."""
import io
import os
import stat
from typing import IO, TYPE_CHECKING, Any, Iterable, Iterator, List, Optional, Tuple, cast

from .batches import TASK_BYTES, growing_task_sizes
from .compression import (HEAD_BYTES, Damaged, compression_of, decompressed, is_compressed_file,
                          open_text_stream)
from .pieces import pieces_of_data, pieces_of_file
from .documents import Document
from .tasks import Lines, LinesOfFile, Skipped, WholeDocuments, count_lines, failure

if TYPE_CHECKING:
    from .tasks import Task


def plan_tasks(docs: Iterable[Document], lines: bool, stdin: Optional[IO[bytes]], window: Optional[int],
               workers: int, task_bytes: int = TASK_BYTES,
               workers_read: bool = False) -> Iterator["Task"]:
    """Tasks for the documents (an iterable, consumed lazily), in order.
    Whole files are grouped into tasks of growing size up to `task_bytes`
    and read by the workers, which decompress what is compressed; a
    document larger than a task is cut into pieces (see
    skorvel_scan.pieces; `window`: the filter's, or None to keep every
    document whole) scanned in parallel. With `lines`, each input is read
    here in blocks of whole lines, so that every line's number is known
    when its task is sent, and a file that cannot be read is reported in
    its place; `workers_read`: the tasks of a regular file name its
    blocks, which the workers read again (for clusters, which then send no
    text). Streams (standard input, which is `stdin`, and any file that is
    not a regular one) and large compressed files are read here, lazily."""
    sizes = growing_task_sizes(workers, task_bytes)
    size = next(sizes)
    group: List[Tuple[str, Optional[str], Optional[bytes]]] = []
    group_size = 0
    for doc in docs:
        if group and (doc.size is None or lines or group_size + doc.size > size):
            yield WholeDocuments(group)
            group = []
            group_size, size = 0, next(sizes)
        if lines:
            for task in _line_tasks(doc, sizes, stdin, workers_read):
                yield task
        elif doc.size is None or (window is not None and doc.size > size):
            for task in _big_tasks(doc, stdin, size, window, workers, task_bytes):
                yield task
            size = next(sizes)
        else:
            group.append((doc.name, doc.path, None))
            group_size += doc.size
    if group:
        yield WholeDocuments(group)


def _piece_bytes(size: int, document_bytes: int, workers: int, task_bytes: int) -> int:
    # A share per worker, up to 8 tasks' worth: every piece builds its own
    # set of what it finds, and a dense document's hits recur from piece to
    # piece, so a document is cut no finer than the workers need.
    return max(size, min(8 * task_bytes, -(-document_bytes // workers)))


def _big_tasks(doc: Document, stdin: Optional[IO[bytes]], size: int, window: Optional[int], workers: int,
               task_bytes: int) -> Iterator["Task"]:
    """The tasks of a stream, or of a regular file larger than a task:
    pieces read by the workers, unless its bytes are compressed, when they
    are decompressed here and the text cut up here, as a stream's is."""
    try:
        by_workers = doc.size is not None and not is_compressed_file(cast(str, doc.path))
        data = b"" if by_workers else _read_whole(doc, stdin)
    except OSError as exc:
        yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
        return
    except (Damaged, MemoryError) as exc:
        yield Skipped("%s: %s, skipped" % (doc.name, failure(exc)))
        return
    if by_workers:
        # A regular file: it has a path and a size.
        path, file_size = cast(str, doc.path), cast(int, doc.size)
        piece = _piece_bytes(size, file_size, workers, task_bytes)
        for task in pieces_of_file(doc.name, path, file_size, piece):
            yield task
    elif window is not None and len(data) > size:
        piece = _piece_bytes(size, len(data), workers, task_bytes)
        for task in pieces_of_data(doc.name, data, piece, window):
            yield task
    else:
        yield WholeDocuments([(doc.name, None, data)])


def _read_whole(doc: Document, stdin: Optional[IO[bytes]]) -> bytes:
    """The bytes of a document, read here, decompressed if need be."""
    if doc.path is None:
        # Only standard input has no path, and then `stdin` is given.
        return decompressed(cast(IO[bytes], stdin).read())
    with io.open(doc.path, "rb") as stream:
        return decompressed(stream.read())


def _line_tasks(doc: Document, sizes: Iterator[int], stdin: Optional[IO[bytes]],
                workers_read: bool) -> Iterator["Task"]:
    try:
        stream = cast(IO[bytes], stdin) if doc.path is None else io.open(doc.path, "rb")
    except OSError as exc:
        yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
        return
    try:
        # Offsets into a file are worth sending only when they are the
        # text's: not into standard input (which no worker can open) nor
        # into compressed bytes.
        by_name = (workers_read and stream is not stdin
                   and stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
                   and compression_of(_peek(stream)) is None)
        text: Any = stream if by_name else open_text_stream(stream)
        number, offset = 1, 0
        for data in _blocks_of_lines(text, sizes):
            if by_name:
                yield LinesOfFile(doc.name, doc.path, offset, len(data), number)
            else:
                yield Lines(doc.name, data, number, number == 1)
            number += count_lines(data)
            offset += len(data)
    except OSError as exc:
        yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
    except (Damaged, MemoryError) as exc:
        yield Skipped("%s: %s, skipped" % (doc.name, failure(exc)))
    finally:
        if stream is not stdin:
            stream.close()


def _peek(stream: IO[bytes]) -> bytes:
    """The first bytes of the file `stream`, which is left at its start."""
    head = stream.read(HEAD_BYTES)
    stream.seek(0)
    return head


def _blocks_of_lines(stream: Any, sizes: Iterator[int]) -> Iterator[bytes]:
    """Blocks of `stream` of the sizes `sizes` gives, each ending at a line
    end (or at the end of the stream)."""
    while True:
        data: bytes = stream.read(next(sizes))
        if not data:
            return
        if not data.endswith(b"\n"):
            data += stream.readline()
        yield data
