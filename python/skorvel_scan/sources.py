"""Entity files with payloads: one name per line, TSV or CSV with a header,
or JSON Lines. Each gives (name as written, payload) pairs in file order;
the payload is a dict of the other columns (str values for TSV and CSV, any
JSON value for JSON Lines), {} for a plain list."""
import csv
import io
import json
import os
import sys
from typing import IO, Any, Dict, Iterator, List, Optional, Sequence, Tuple

from .decode import decode
from .entities import entity_blocks, normalise_entity, read_entities
from .errors import ScanError

# (name as written, payload): one row of an entity file.
Source = Tuple[str, Dict[str, Any]]

FORMATS = ("lines", "tsv", "csv", "jsonl")
DEFAULT_COLUMN = "name"
_BARE_CR = "holds a carriage return that ends no line: write the file with LF or CRLF line endings"
_BY_SUFFIX = {".tsv": "tsv", ".tab": "tsv", ".csv": "csv", ".jsonl": "jsonl",
              ".ndjson": "jsonl"}


def guess_format(path: str, names_column: Optional[str] = None) -> str:
    """The format of an entity file: by its suffix; a file of another name
    is a plain list unless a names column is given, when it is TSV if its
    first line holds a tab and CSV otherwise."""
    fmt = _BY_SUFFIX.get(os.path.splitext(path)[1].lower())
    if fmt is not None:
        return fmt
    if names_column is None or path == "-":
        return "lines" if names_column is None else "tsv"
    try:
        with io.open(path, "rb") as stream:
            first = stream.readline()
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
    return "tsv" if b"\t" in first else "csv"


def check_format(path: str, names_column: Optional[str], fmt: Optional[str]) -> str:
    """The format `fmt` names, or the one guess_format gives; ScanError
    for an unknown one."""
    fmt = fmt or guess_format(path, names_column)
    if fmt not in FORMATS:
        raise ScanError("unknown entity file format %r (choose from %s)" % (fmt, ", ".join(FORMATS)))
    return fmt


def read_sources(path: str, names_column: Optional[str] = None, fmt: Optional[str] = None,
                 collapse: bool = False) -> List[Source]:
    """(name, payload) for every entity of the file ("-": standard input), in
    order; blank names are skipped. Raises ScanError naming the file and the
    line for what cannot be read."""
    fmt = check_format(path, names_column, fmt)
    if fmt == "lines":
        plain: List[Source] = [(name, {}) for name in read_entities(path, collapse)]
        return plain
    return list(iter_sources(path, names_column, fmt, collapse))


def iter_sources(path: str, names_column: Optional[str] = None, fmt: Optional[str] = None,
                 collapse: bool = False) -> Iterator[Source]:
    """read_sources, as the file is read: a block of lines at a time."""
    fmt = check_format(path, names_column, fmt)
    try:
        if path == "-":
            for source in stream_sources(path, sys.stdin.buffer, fmt, names_column, collapse):
                yield source
            return
        with io.open(path, "rb") as stream:
            for source in stream_sources(path, stream, fmt, names_column, collapse):
                yield source
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


def stream_sources(path: str, stream: IO[bytes], fmt: str, column: Optional[str],
                   collapse: bool, header: Optional[List[str]] = None,
                   number: int = 0) -> Iterator[Source]:
    """The sources of `stream`, read as the entity file `path` of format
    `fmt` is; every reader of entity files reads rows here. A stream that
    starts after the file's start (a piece of it) gives `number`, the lines
    before it, and for a table the `header` read there (read_header)."""
    if fmt == "lines":
        for block in entity_blocks(path, stream, None, collapse, number=number):
            for name in block:
                yield (name, {})
        return
    if fmt == "jsonl":
        for source in _jsonl_sources(path, _lines(path, stream, number),
                                     column or DEFAULT_COLUMN, collapse):
            yield source
        return
    rows = _table_rows(path, stream, fmt, number)
    if header is None:
        try:
            header = _header(next(rows)[1])
        except StopIteration:
            return
    for source in _table_sources(path, rows, header, column, collapse):
        yield source


def read_header(path: str, stream: IO[bytes], fmt: str) -> Tuple[Optional[List[str]], int]:
    """(the header of the table `stream` opens, or None when it is empty;
    the lines it takes), the stream left at the line after it."""
    reader = _reader(_lines(path, stream, 0), fmt)
    try:
        _, header = next(_rows(path, reader, 0))
    except StopIteration:
        return None, 0
    return _header(header), reader.line_num


def names_at(path: str, header: Sequence[str], column: Optional[str]) -> int:
    """Where the names column is in `header`; ScanError naming the file
    when it is not there."""
    column = column or DEFAULT_COLUMN
    if column not in header:
        raise ScanError("%s: the header (%s) has no column %r (see --names-column)"
                        % (path, ", ".join(header), column))
    return list(header).index(column)


def _header(row: List[str]) -> List[str]:
    return [h.strip() for h in row]


def _lines(path: str, stream: IO[bytes], before: int) -> Iterator[Tuple[int, str]]:
    for number, raw in enumerate(stream, before + 1):
        try:
            yield number, decode(raw, at_start=number == 1)
        except UnicodeDecodeError as exc:
            raise ScanError("%s: line %d is not valid UTF-8 (%s)" % (path, number, exc.reason))


def _jsonl_sources(path: str, lines: Iterator[Tuple[int, str]], column: str,
                   collapse: bool) -> Iterator[Source]:
    for number, line in lines:
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError as exc:
            if "\r" in line.rstrip("\r\n"):
                raise ScanError("%s: line %d %s" % (path, number, _BARE_CR))
            raise ScanError("%s: line %d is not JSON (%s)" % (path, number, exc))
        except RecursionError:
            raise ScanError("%s: line %d is nested too deeply to be read as JSON" % (path, number))
        if not isinstance(row, dict) or not isinstance(row.get(column), str):
            raise ScanError("%s: line %d has no string %r" % (path, number, column))
        name = normalise_entity(row.pop(column), collapse)
        if name is not None:
            yield (name, row)


def _table_rows(path: str, stream: IO[bytes], fmt: str,
                number: int) -> Iterator[Tuple[int, List[str]]]:
    return _rows(path, _reader(_lines(path, stream, number), fmt), number)


def _reader(numbered: Iterator[Tuple[int, str]], fmt: str) -> Any:
    tsv = fmt == "tsv"
    # strict: a quote left open is an error, not a field that swallows the
    # rest of the file.
    return csv.reader((line for _, line in numbered), delimiter="\t" if tsv else ",",
                      strict=True, quoting=csv.QUOTE_NONE if tsv else csv.QUOTE_MINIMAL)


def _table_sources(path: str, rows: Iterator[Tuple[int, List[str]]], header: List[str],
                   column: Optional[str], collapse: bool) -> Iterator[Source]:
    at = names_at(path, header, column)
    column = column or DEFAULT_COLUMN
    # The other columns in order: a row without its name cell lines up
    # with them, and a short row gives the columns it has.
    others = [h for i, h in enumerate(header) if i != at]
    for number, row in rows:
        if not row or at >= len(row):
            if row and any(cell.strip() for cell in row):
                raise ScanError("%s: line %d has no %r column" % (path, number, column))
            continue
        name = normalise_entity(row.pop(at), collapse)
        if name is None:
            continue
        yield (name, dict(zip(others, row)))


def _rows(path: str, reader: Any, number: int = 0) -> Iterator[Tuple[int, List[str]]]:
    """(the line a row starts on, the row) for each row of the reader,
    `number` lines after the file's start; ScanError naming the line for
    what it cannot read."""
    while True:
        start = number + reader.line_num + 1
        try:
            row: List[str] = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            raise ScanError("%s: line %d %s" % (path, start, _table_failure(str(exc))))
        yield start, row


def _table_failure(said: str) -> str:
    """What the csv module's complaint means in the entity file."""
    if said.startswith("unexpected end of data"):
        return "opens a quoted field that is never closed (the file ends inside it)"
    if said.startswith("new-line character seen in unquoted field"):
        return _BARE_CR
    if said.startswith("field larger than field limit"):
        return "holds a field longer than %d characters" % csv.field_size_limit()
    return "cannot be read (%s)" % said
