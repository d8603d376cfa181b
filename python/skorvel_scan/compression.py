"""Compressed documents, read as the text they hold: gzip, bzip2, xz and,
when the zstandard module is installed, zstd. A format is known by the
first bytes of the data, whatever the file is called, so standard input
and misnamed files are read alike."""
import bz2
import gzip
import io
import lzma
import zlib
from typing import IO, Any, Callable, Optional, Union

try:
    import zstandard
except ImportError:  # optional: zstd data is then reported, not read
    zstandard = None

# Enough of the start of the data to tell every format.
HEAD_BYTES = 6
_MAGIC = ((b"\x1f\x8b", "gzip"), (b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz"),
          (b"\x28\xb5\x2f\xfd", "zstd"))
# What the decompressors raise for data they cannot read.
_DATA_ERRORS = (EOFError, OSError, ValueError, zlib.error, lzma.LZMAError) + (
    (zstandard.ZstdError,) if zstandard is not None else ())


class Damaged(Exception):
    """Compressed data that cannot be read; its str says how, for a message."""


def compression_of(head: bytes) -> Optional[str]:
    """The format whose data begins with the bytes `head`, or None."""
    for magic, name in _MAGIC:
        if head.startswith(magic):
            return name
    return None


def open_text_stream(stream: IO[bytes]) -> "Union[_Prefixed, _Decompressing]":
    """A readable (read, readline) of the bytes `stream` holds, decompressed
    when they are compressed; the stream is read from where it stands, so a
    pipe works as well as a file. Reading raises OSError when the stream
    cannot be read, Damaged when its compressed data is bad."""
    head = _read_head(stream)
    fmt = compression_of(head)
    plain = _Prefixed(head, stream)
    return plain if fmt is None else _Decompressing(fmt, plain)


def is_compressed_file(path: str) -> bool:
    """Whether the file at `path` holds compressed data. Raises OSError."""
    with io.open(path, "rb") as stream:
        return compression_of(_read_head(stream)) is not None


def decompressed(data: bytes) -> bytes:
    """`data`, decompressed when it is compressed (raises Damaged)."""
    if compression_of(data[:HEAD_BYTES]) is None:
        return data
    return open_text_stream(io.BytesIO(data)).read()


def _read_head(stream: IO[bytes]) -> bytes:
    head = b""
    while len(head) < HEAD_BYTES:
        more = stream.read(HEAD_BYTES - len(head))
        if not more:
            break
        head += more
    return head


class _Prefixed(object):
    """The bytes `head` already taken from `stream`, then the rest of it."""

    def __init__(self, head: bytes, stream: IO[bytes]) -> None:
        self._head, self._stream = head, stream

    def read(self, size: Optional[int] = -1) -> bytes:
        rest = b""
        head, self._head = self._head, b""
        if size is None or size < 0:
            rest = self._stream.read()
            return head + rest
        if len(head) > size:
            head, self._head = head[:size], head[size:]
        if len(head) < size:
            rest = self._stream.read(size - len(head))
        return head + rest

    def readline(self) -> bytes:
        head, self._head = self._head, b""
        end = head.find(b"\n")
        if end >= 0:
            self._head = head[end + 1:]
            return head[:end + 1]
        return head + self._stream.readline()


class _ReadFailed(Exception):
    """An OSError of the input itself, carried through a decompressor, which
    would take it for bad data."""

    def __init__(self, error: OSError) -> None:
        Exception.__init__(self, error)
        self.error = error


class _Input(object):
    """The compressed bytes as a decompressor reads them."""

    def __init__(self, plain: _Prefixed) -> None:
        self._plain = plain

    def read(self, size: int = -1) -> bytes:
        try:
            return self._plain.read(size)
        except OSError as exc:
            raise _ReadFailed(exc)


class _Decompressing(object):
    """The decompressed bytes of a _Prefixed stream of format `fmt`."""

    def __init__(self, fmt: str, plain: _Prefixed) -> None:
        self._fmt = fmt
        # The decompressors read any object with read(size); typeshed asks for more.
        source: Any = _Input(plain)
        if fmt == "gzip":
            self._reader: Optional[Any] = gzip.GzipFile(fileobj=source, mode="rb")
        elif fmt == "bzip2":
            self._reader = bz2.BZ2File(source)
        elif fmt == "xz":
            self._reader = lzma.LZMAFile(source)
        elif zstandard is None:
            self._reader = None
        else:
            self._reader = io.BufferedReader(_ZstdFrames(source))

    def read(self, size: int = -1) -> bytes:
        return self._guarded(lambda reader: reader.read(size))

    def readline(self) -> bytes:
        return self._guarded(lambda reader: reader.readline())

    def _guarded(self, call: Callable[[Any], bytes]) -> bytes:
        if self._reader is None:
            raise Damaged("zstd data, and the zstandard module is not installed to read it")
        try:
            return call(self._reader)
        except _ReadFailed as failed:
            raise failed.error
        except _DATA_ERRORS as exc:
            raise Damaged("damaged %s data (%s)" % (self._fmt, exc))


class _ZstdFrames(io.RawIOBase):
    """The frames of zstd data one after another, as the zstd tool reads
    them; data that ends inside a frame is damaged, not short."""

    def __init__(self, source: _Input) -> None:
        io.RawIOBase.__init__(self)
        self._source = source
        self._frame: Optional[Any] = None  # the frame begun, if any
        self._input = b""
        self._output, self._taken = b"", 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        while self._taken == len(self._output):
            if not self._decompress_more():
                return 0
        count = min(len(buffer), len(self._output) - self._taken)
        buffer[:count] = memoryview(self._output)[self._taken:self._taken + count]
        self._taken += count
        return count

    def _decompress_more(self) -> bool:
        if not self._input:
            self._input = self._source.read(1 << 16)
            if not self._input:
                if self._frame is not None:
                    raise EOFError("the data ends inside a frame")
                return False
        if self._frame is None:
            self._frame = zstandard.ZstdDecompressor().decompressobj()
        data, self._input = self._input, b""
        self._output, self._taken = self._frame.decompress(data), 0
        if self._frame.eof:
            self._input, self._frame = self._frame.unused_data, None
        return True
