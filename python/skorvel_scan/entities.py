"""Entity files: reading them, and the filter built from what they hold."""
import io
import os
import re
import sys
from typing import IO, Iterator, List, Optional, Sequence

from skorvel import SkorvelBloomFilter

from .decode import decode
from .errors import ScanError
from .progress import Progress

# Searches join words with one space, so an entity that keeps any of these
# between its words is never found.
_NEVER_IN_CANDIDATES = re.compile("\t|\n|\r|  ")


def build_filter(entities: Sequence[str], error_rate: float = 0.001, exact: bool = True,
                 progress: Optional[Progress] = None) -> SkorvelBloomFilter:
    """A SkorvelBloomFilter sized for and loaded with `entities` (a list)."""
    bloom = SkorvelBloomFilter(max(len(entities), 1000), error_rate, exact)
    # add, not add_from_iterator: its progress message through logging.debug
    # would give the root logger a handler, and every library's INFO lines
    # (Dask's, for one) would then reach standard error.
    add = bloom.add
    if progress is None:
        for entity in entities:
            add(entity)
        return bloom
    progress.restart()
    total = len(entities)
    for number, entity in enumerate(entities, 1):
        add(entity)
        if not number & 0x3fff:
            progress.show("loading entities", number, total, 1e3, "thousand")
    progress.clear()
    return bloom


def normalise_entity(line: str, collapse: bool) -> Optional[str]:
    """The entity a line of the entity file holds, or None for a blank line."""
    if collapse:
        # The same split that counts an entity's words: any run of
        # whitespace becomes one space, as searches join words.
        entity = " ".join(line.split())
    else:
        entity = line.strip()
    return entity or None


def read_entities(path: str, collapse: bool = False,
                  progress: Optional[Progress] = None) -> List[str]:
    """The entities of an entity file ("-": standard input), one per
    non-blank line, in order. Raises ScanError naming the file (and the
    line) when it cannot be read."""
    try:
        if path == "-":
            return _entities_of(path, sys.stdin.buffer, None, collapse, progress)
        size = os.path.getsize(path)
        with io.open(path, "rb") as stream:
            return _entities_of(path, stream, size, collapse, progress)
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


# Entity files are read and decoded in blocks of whole lines: one decode
# per block, not one per line, keeps loading off the scan's critical path.
_BLOCK = 8 << 20
# A carriage return not before a line feed: a file of old Mac line endings
# would otherwise be one entity.
_BARE_CR = re.compile(b"\r(?!\n)")


def _entities_of(path: str, stream: IO[bytes], size: Optional[int], collapse: bool,
                 progress: Optional[Progress]) -> List[str]:
    entities: List[str] = []
    for block in entity_blocks(path, stream, size, collapse, progress):
        entities.extend(block)
    return entities


def entity_blocks(path: str, stream: IO[bytes], size: Optional[int] = None,
                  collapse: bool = False, progress: Optional[Progress] = None,
                  number: int = 0) -> Iterator[List[str]]:
    """The entities of `stream`, one list per block of whole lines read;
    `number`: the lines before the stream's start in its file (a byte-order
    mark is dropped only at the file's start)."""
    done = 0
    carry = b""
    while True:
        data = stream.read(_BLOCK)
        block = carry + data
        if data:
            cut = block.rfind(b"\n") + 1
            block, carry = block[:cut], block[cut:]
            if not block:
                continue
        elif not block:
            break
        if b"\r" in block:
            bare = _BARE_CR.search(block)
            # One at the very end of the file ends its last line.
            if bare is not None and (data or bare.end() < len(block)):
                raise ScanError("%s: line %d holds a carriage return that ends no line: write "
                                "the file with LF or CRLF line endings"
                                % (path, number + block.count(b"\n", 0, bare.start()) + 1))
        try:
            lines = decode(block, at_start=number == 0).split("\n")
        except UnicodeDecodeError as exc:
            bad = number + block.count(b"\n", 0, exc.start) + 1
            raise ScanError("%s: line %d is not valid UTF-8 (%s)" % (path, bad, exc.reason))
        if lines[-1] == "":
            lines.pop()  # after the block's last line feed
        number += len(lines)
        entities: List[str] = []
        for line in lines:
            entity = normalise_entity(line, collapse)
            if entity is not None:
                entities.append(entity)
        yield entities
        done += len(block)
        if progress is not None:
            progress.show("reading entities", done, size)
        if not data:
            break


def unreachable_by_spacing(entities: Sequence[str]) -> int:
    """How many entities keep a tab, a line break or several spaces between
    words: searches join words with one space, so they are never found."""
    # One search per entity: a test per separator took as long as loading;
    # and none at all for the usual list, which holds none of them anywhere.
    if not _NEVER_IN_CANDIDATES.search(" ".join(e.strip() for e in entities)):
        return 0
    search = _NEVER_IN_CANDIDATES.search
    return sum(1 for e in entities if search(e.strip()))


def longer_than(entities: Sequence[str], window: int) -> int:
    """How many entities have more words than `window`."""
    return sum(1 for e in entities if len(e.split()) > window)
