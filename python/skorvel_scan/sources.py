"""Entity files with payloads: one name per line, TSV or CSV with a header,
or JSON Lines. Each gives (name as written, payload) pairs in file order;
the payload is a dict of the other columns (str values for TSV and CSV, any
JSON value for JSON Lines), {} for a plain list."""
import csv
import io
import json
import os
import sys
from typing import IO, Any, Dict, Iterator, List, Optional, Tuple

from .decode import decode
from .entities import normalise_entity, read_entities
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


def read_sources(path: str, names_column: Optional[str] = None, fmt: Optional[str] = None,
                 collapse: bool = False) -> List[Source]:
    """(name, payload) for every entity of the file ("-": standard input), in
    order; blank names are skipped. Raises ScanError naming the file and the
    line for what cannot be read."""
    fmt = fmt or guess_format(path, names_column)
    if fmt not in FORMATS:
        raise ScanError("unknown entity file format %r (choose from %s)" % (fmt, ", ".join(FORMATS)))
    if fmt == "lines":
        plain: List[Source] = [(name, {}) for name in read_entities(path, collapse)]
        return plain
    try:
        if path == "-":
            return _read(path, sys.stdin.buffer, fmt, names_column, collapse)
        with io.open(path, "rb") as stream:
            return _read(path, stream, fmt, names_column, collapse)
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


def _lines(path: str, stream: IO[bytes]) -> Iterator[Tuple[int, str]]:
    for number, raw in enumerate(stream, 1):
        try:
            yield number, decode(raw, at_start=number == 1)
        except UnicodeDecodeError as exc:
            raise ScanError("%s: line %d is not valid UTF-8 (%s)" % (path, number, exc.reason))


def _read(path: str, stream: IO[bytes], fmt: str, column: Optional[str],
          collapse: bool) -> List[Source]:
    if fmt == "jsonl":
        return _read_jsonl(path, stream, column or DEFAULT_COLUMN, collapse)
    return _read_table(path, stream, "\t" if fmt == "tsv" else ",", column, collapse)


def _read_jsonl(path: str, stream: IO[bytes], column: str, collapse: bool) -> List[Source]:
    out: List[Source] = []
    for number, line in _lines(path, stream):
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
            out.append((name, row))
    return out


def _read_table(path: str, stream: IO[bytes], delimiter: str, column: Optional[str],
                collapse: bool) -> List[Source]:
    numbered = _lines(path, stream)
    text_lines = (line for _, line in numbered)
    # strict: a quote left open is an error, not a field that swallows the
    # rest of the file.
    reader = csv.reader(text_lines, delimiter=delimiter, strict=True,
                        quoting=csv.QUOTE_NONE if delimiter == "\t" else csv.QUOTE_MINIMAL)
    rows = _rows(path, reader)
    try:
        _, header = next(rows)
    except StopIteration:
        return []
    header = [h.strip() for h in header]
    column = column or DEFAULT_COLUMN
    if column not in header:
        raise ScanError("%s: the header (%s) has no column %r (see --names-column)"
                        % (path, ", ".join(header), column))
    at = header.index(column)
    others = [(i, h) for i, h in enumerate(header) if i != at]
    out: List[Source] = []
    for number, row in rows:
        if not row or at >= len(row):
            if row and any(cell.strip() for cell in row):
                raise ScanError("%s: line %d has no %r column" % (path, number, column))
            continue
        name = normalise_entity(row[at], collapse)
        if name is None:
            continue
        out.append((name, dict((h, row[i]) for i, h in others if i < len(row))))
    return out


def _rows(path: str, reader: Any) -> Iterator[Tuple[int, List[str]]]:
    """(the line a row starts on, the row) for each row of the reader;
    ScanError naming the line for what it cannot read."""
    while True:
        start = reader.line_num + 1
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
