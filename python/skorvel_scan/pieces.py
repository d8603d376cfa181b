"""A document larger than a task, cut into pieces scanned in parallel.

Piece k owns the words that begin in its byte range and is read on to
the end of its last word and then far enough that window - 1 more words
follow as the finder sees them, so every run of up to `window` words
starts in exactly one piece and lies whole in it; the union of the
pieces' sets is then what find_all gives the whole text.

Cuts fall only between words: searches split words at the four ASCII
bytes below, which never occur inside a UTF-8 character, so a piece's
bytes decode as the same characters the whole file's would. A finder's
normalisation may split such a word further, or blank it whole ("&" in
"Smith & Wesson" with punctuation blanked): the words read on are
counted only where one surely stays, whatever the normalisation (see
_stays_a_word).
"""
import collections
import io
import os
import re
import unicodedata
from typing import IO, Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple

from .cluster import join_names, split_names
from .answers import Finder, answer_of
from .decode import decode, decode_failure
from .records import json_record
from .tasks import Result

_SPACE = frozenset(b" \t\n\r")
_SPACE_AFTER_START = re.compile(b"[ \t\n\r]")
_WORD = re.compile(b"[^ \t\n\r]+")
_LETTER_OR_DIGIT = re.compile(b"[0-9A-Za-z]")
# A whole raw word holding a letter, a digit or a byte above ASCII.
_MAY_STAY = re.compile(b"(?<![^ \t\n\r])[^ \t\n\r]*?[0-9A-Za-z\x80-\xff][^ \t\n\r]*")
# Read beyond a piece's range in steps of this much (doubling).
_READ_ON = 4096
# Characters above ASCII met so far, and whether each is sure to stay a
# word's: a pure function's memo, bounded.
_SEEN_STAYING: Dict[str, bool] = {}
_SEEN_MAX = 1 << 16
# A piece's entities as (count, text, apart) (see join_names).
Names = Tuple[int, str, Tuple[Tuple[int, str], ...]]


def piece_ranges(size: int, piece_bytes: int) -> List[Tuple[int, Optional[int]]]:
    """(start, end) byte ranges of about `piece_bytes` covering `size`
    bytes; the last one's end is None: to the end of the file, however
    long it has grown since it was listed."""
    starts = list(range(0, size, max(1, piece_bytes))) or [0]
    ends: List[Optional[int]] = list(starts[1:])
    return [(s, e) for s, e in zip(starts, ends + [None])]


def read_piece(stream: IO[bytes], start: int, end: Optional[int],
               window: int) -> Tuple[int, bytes]:
    """(offset, bytes) of the piece of the seekable binary `stream` that
    owns the words beginning in [start, end) (end None: to the end), read
    on by window - 1 words (see _read_on); offset is where those bytes
    begin in the stream. The bytes are empty when no word begins in the
    range."""
    stream.seek(max(0, start - 1))
    if end is None:
        data = stream.read()
    else:
        data = stream.read(end - start + (1 if start else 0))
    offset = start
    if start and data:
        if data[0] in _SPACE:
            data = data[1:]
        else:
            # The range opens inside a word begun before it: that word
            # belongs to the piece before.
            space = _SPACE_AFTER_START.search(data, 1)
            if space is None:
                return start, b""
            offset, data = start - 1 + space.start(), data[space.start():]
    if end is None or not data:
        return offset, data
    return offset, data + _read_on(stream, max(0, window - 1))


def _read_on(stream: IO[bytes], words: int) -> bytes:
    """From the stream's position: the rest of the word in progress and
    then raw words up to the `words`-th that surely stays a word (or to
    the end), ending where a raw word ends."""
    tail, step = b"", _READ_ON
    while True:
        chunk = stream.read(step)
        tail += chunk
        end = _end_of_words(tail, words, not chunk)
        if end is not None:
            return tail[:end]
        step *= 2


def _end_of_words(tail: bytes, words: int, at_end: bool) -> Optional[int]:
    """Where `tail` holds enough (see _read_on), or None when it may not
    yet: its last word may go on beyond it."""
    first = _WORD.match(tail)  # the rest of the word in progress
    end = first.end() if first else 0
    if end == len(tail) and not at_end:
        return None
    counted = 0
    # Raw words without a letter, a digit or a byte above ASCII are passed
    # over in C: a long run of punctuation is read past, not looped over.
    for word in _MAY_STAY.finditer(tail, end):
        if counted >= words:
            break
        if word.end() == len(tail) and not at_end:
            return None
        if _stays_a_word(word.group()):
            counted += 1
            end = word.end()
    if counted >= words:
        return end
    return len(tail) if at_end else None


def _stays_a_word(word: bytes) -> bool:
    """Whether the raw word (bytes between the scan's delimiters) holds at
    least one word after any normalisation: it holds a letter or a digit
    that compatibility folding keeps one. Nothing blanks or drops those;
    the rare letters that fold to a space and marks ("\u037a") do not
    count."""
    if _LETTER_OR_DIGIT.search(word):
        return True
    if max(word) < 0x80:
        return False
    seen = _SEEN_STAYING
    for ch in word.decode("utf-8", "replace"):
        stays = seen.get(ch)
        if stays is None:
            stays = _letter_or_digit(ch) and any(map(_letter_or_digit,
                                                     unicodedata.normalize("NFKC", ch)))
            if len(seen) < _SEEN_MAX:
                seen[ch] = stays
        if stays:
            return True
    return False


def _letter_or_digit(ch: str) -> bool:
    return unicodedata.category(ch)[0] in "LN"


class Piece(collections.namedtuple("Piece", "name path start end data offset last")):
    """A piece of document `name` that owns its byte range [start, end):
    of the file at `path` (end None: to its end), read where the task
    runs; or, when path is None, the piece's bytes themselves in `data`,
    which begin at `offset` in the document. `last`: the document's final
    piece."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        if self.path is None:
            offset, data, size = self.offset, self.data, self.end - self.start
        else:
            try:
                with io.open(self.path, "rb") as fh:
                    offset, data = read_piece(fh, self.start, self.end,
                                              bloom.sliding_window_max_size)
                    end = os.fstat(fh.fileno()).st_size if self.end is None else self.end
            except OSError as exc:
                return self._result(None, (0, "cannot read: %s" % (exc.strerror or exc)), 0)
            size = max(0, end - self.start)
        try:
            text = decode(data, at_start=offset == 0)
        except UnicodeDecodeError as exc:
            # Where the whole file's decoding would have stopped.
            return self._result(None, (offset + exc.start, decode_failure(exc, offset)), size)
        # The entities as one string (see join_names): it pickles and joins
        # in C, where a set's thousands of small strings cost the parent per
        # string.
        found = list(answer_of(bloom)(text))
        return self._result((len(found),) + join_names(found), None, size)

    def _result(self, found: Optional[Names], problem: Optional[Tuple[int, str]],
                size: int) -> Result:
        return Result(Found(self.name, found, problem, self.last), 0, [], size)


def pieces_of_data(name: str, data: bytes, piece_bytes: int, window: int) -> Iterator["Piece"]:
    """Pieces of a document held in memory (bytes), each carrying its own
    bytes."""
    stream = io.BytesIO(data)
    ranges = piece_ranges(len(data), piece_bytes)
    for number, (start, end) in enumerate(ranges, 1):
        offset, piece = read_piece(stream, start, end, window)
        yield Piece(name, None, start, len(data) if end is None else end, piece, offset,
                    number == len(ranges))


def pieces_of_file(name: str, path: str, size: int, piece_bytes: int) -> Iterator["Piece"]:
    """Pieces of a file of `size` bytes, each read by the worker that runs it."""
    ranges = piece_ranges(size, piece_bytes)
    for number, (start, end) in enumerate(ranges, 1):
        yield Piece(name, path, start, end, None, None, number == len(ranges))


# What a piece gives in its Result's output: its entities as (count, text,
# apart) (see join_names), or (offset, message) for what stopped it.
Found = collections.namedtuple("Found", "name found problem last")


class JoinedPieces(collections.namedtuple("JoinedPieces", "name parts")):
    """The JSON line of document `name` from its pieces' entities: a task
    of its own, so that a worker, not the process that writes the lines,
    pays for the hundreds of thousands of strings a big document holds."""
    __slots__ = ()

    def run(self, bloom: Finder) -> Result:
        found: Set[str] = set()
        for count, text, apart in self.parts:
            found.update(split_names(text, apart, count))
        return Result(json_record(self.name, found).encode("utf-8"), 1, [], 0)


def join_pieces(results: Iterable[Result],
                run: Optional[Callable[["JoinedPieces"], Result]] = None) -> Iterator[Result]:
    """The command's Results, with those of a document's pieces joined into
    the one Result of the whole document: its JSON line, made by
    run(JoinedPieces) (in this process when run is None), or the first
    problem in the file (reported once)."""
    parts: List[Names] = []
    problems: List[Tuple[int, str]] = []
    size = 0
    for result in results:
        piece = result.output
        if not isinstance(piece, Found):
            yield result
            continue
        size += result.size
        if piece.problem is not None:
            problems.append(piece.problem)
        else:
            parts.append(piece.found)
        if piece.last:
            if problems:
                yield Result(b"", 0, ["%s: %s, skipped" % (piece.name, min(problems)[1])], size)
            else:
                joined = JoinedPieces(piece.name, parts)
                yield (joined.run(None) if run is None else run(joined))._replace(size=size)
            parts, problems, size = [], [], 0
