"""The rows of a key as bytes: each (name as written, payload) row is
self-delimiting, so the blobs the file's writer joins for a key met in
several run files split back into rows.

A row is a varint (LEB128) length, then that many bytes: a flag byte, the
name when the flag does not derive it from the key, then the payload. The
flag's low three bits say how the name is had (NAME_*), the next two how
the payload is (PAYLOAD_*). Names are mostly the key in another case and
payloads mostly one id: such a row takes a few bytes."""
import json
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

FORMAT = "rows-1"

# How a row's name is had from its key.
NAME_KEY, NAME_TITLE, NAME_CAPITALISED, NAME_UPPER, NAME_WRITTEN = range(5)
# How its payload is: {}; one value per column of the file's header, in
# its order (a varint v: odd, the decimal v >> 1; even, v >> 1 bytes of
# UTF-8 follow); JSON (the rest of the row); None.
PAYLOAD_EMPTY, PAYLOAD_COLUMNS, PAYLOAD_JSON, PAYLOAD_NONE = range(4)
_PAYLOAD_SHIFT = 3
_NAME_MASK = 7
_FLAG_LIMIT = 4 << _PAYLOAD_SHIFT

# A decimal stored as a number: no sign, no leading zero, and small
# enough for a varint of 64 bits once shifted.
_DECIMAL = re.compile(r"(?:0|[1-9][0-9]{0,17})\Z")
# A varint longer than this is damage (64 bits take 10 bytes).
_VARINT_MAX = 10
Row = Tuple[str, Any]


def capitalised(key: str) -> str:
    """Each word of `key` with its first character upper-cased:
    "mcdonald's" -> "Mcdonald's", where str.title() gives "Mcdonald'S"."""
    return " ".join(w[:1].upper() + w[1:] for w in key.split(" "))


def _varint(value: int, out: bytearray) -> None:
    while value > 0x7f:
        out.append((value & 0x7f) | 0x80)
        value >>= 7
    out.append(value)


class RowWriter(object):
    """Encodes rows for a file whose header has `columns` (None: no header,
    every non-empty payload is JSON)."""

    def __init__(self, columns: Optional[Sequence[str]] = None) -> None:
        self.columns = list(columns) if columns is not None else None

    def encode(self, key: str, name: str, payload: Any) -> bytes:
        """The bytes of the row (`name`, `payload`) under `key`."""
        body = bytearray()
        if name == key:
            form = NAME_KEY
        elif name == key.title():
            form = NAME_TITLE
        elif name == capitalised(key):
            form = NAME_CAPITALISED
        elif name == key.upper():
            form = NAME_UPPER
        else:
            form = NAME_WRITTEN
        body.append(0)
        if form == NAME_WRITTEN:
            data = name.encode("utf-8", "surrogatepass")
            _varint(len(data), body)
            body += data
        if payload is None:
            kind = PAYLOAD_NONE
        elif type(payload) is dict and not payload:
            kind = PAYLOAD_EMPTY
        elif self._columns_fit(payload):
            kind = PAYLOAD_COLUMNS
            for value in payload.values():
                if _DECIMAL.match(value):
                    _varint(int(value) << 1 | 1, body)
                else:
                    data = value.encode("utf-8", "surrogatepass")
                    _varint(len(data) << 1, body)
                    body += data
        else:
            kind = PAYLOAD_JSON
            body += json.dumps(payload, ensure_ascii=False,
                               separators=(",", ":")).encode("utf-8", "surrogatepass")
        body[0] = form | kind << _PAYLOAD_SHIFT
        out = bytearray()
        _varint(len(body), out)
        out += body
        return bytes(out)

    def encode_all(self, keyed: Iterable[Tuple[str, str, Any]]) -> List[bytes]:
        """encode() of each (key, name, payload)."""
        encode = self.encode
        return [encode(key, name, payload) for key, name, payload in keyed]

    def _columns_fit(self, payload: Any) -> bool:
        columns = self.columns
        return (columns is not None and type(payload) is dict and len(payload) == len(columns)
                and list(payload) == columns
                and all(type(value) is str for value in payload.values()))


class RowReader(object):
    """Decodes the rows blobs of a file whose header had `columns`."""

    def __init__(self, columns: Optional[Sequence[str]] = None) -> None:
        self.columns = list(columns) if columns is not None else None

    def decode(self, key: str, blob: bytes) -> List[Row]:
        """The rows of `blob` under `key`, in order; ValueError for a blob
        that is not rows of this form."""
        rows: List[Row] = []
        at, size = 0, len(blob)
        while at < size:
            length, at = _read_varint(blob, at, size)
            end = at + length
            if length == 0 or end > size:
                raise ValueError("a row runs past the end of its key's rows")
            rows.append(self._row(key, blob, at, end))
            at = end
        return rows

    def _row(self, key: str, blob: bytes, at: int, end: int) -> Row:
        flag = blob[at]
        at += 1
        form, kind = flag & _NAME_MASK, flag >> _PAYLOAD_SHIFT
        if flag >= _FLAG_LIMIT or form > NAME_WRITTEN:
            raise ValueError("a row's flag (0x%02x) is not of this form" % flag)
        if form == NAME_KEY:
            name = key
        elif form == NAME_TITLE:
            name = key.title()
        elif form == NAME_CAPITALISED:
            name = capitalised(key)
        elif form == NAME_UPPER:
            name = key.upper()
        else:
            name, at = _read_text(blob, at, end)
        payload: Any
        if kind == PAYLOAD_EMPTY or kind == PAYLOAD_NONE:
            payload = {} if kind == PAYLOAD_EMPTY else None
        elif kind == PAYLOAD_COLUMNS:
            if self.columns is None:
                raise ValueError("a row holds columns, and the file names none")
            payload = {}
            for column in self.columns:
                value, at = _read_varint(blob, at, end)
                if value & 1:
                    payload[column] = str(value >> 1)
                else:
                    payload[column], at = _text(blob, at, at + (value >> 1), end)
        else:
            try:
                payload = json.loads(blob[at:end].decode("utf-8", "surrogatepass"))
            except (ValueError, RecursionError) as exc:
                raise ValueError("a row's payload is not JSON: %s" % exc)
            if type(payload) is not dict:
                raise ValueError("a row's payload is not a JSON object")
            at = end
        if at != end:
            raise ValueError("a row holds %d bytes more than its fields" % (end - at))
        return (name, payload)


def _read_varint(blob: bytes, at: int, end: int) -> Tuple[int, int]:
    value = shift = 0
    for i in range(at, min(end, at + _VARINT_MAX)):
        byte = blob[i]
        value |= (byte & 0x7f) << shift
        if byte < 0x80:
            return value, i + 1
        shift += 7
    raise ValueError("a row's number is cut short or too long")


def _read_text(blob: bytes, at: int, end: int) -> Tuple[str, int]:
    length, at = _read_varint(blob, at, end)
    return _text(blob, at, at + length, end)


def _text(blob: bytes, at: int, stop: int, end: int) -> Tuple[str, int]:
    if stop > end:
        raise ValueError("a row's text runs past the row's end")
    try:
        return blob[at:stop].decode("utf-8", "surrogatepass"), stop
    except UnicodeDecodeError as exc:
        raise ValueError("a row's text is not UTF-8: %s" % exc.reason)


def columns_of(meta: Dict[str, Any]) -> Optional[List[str]]:
    """The header columns a gazetteer file's meta names, for its rows."""
    columns = meta.get("columns")
    if columns is not None and not (isinstance(columns, list)
                                    and all(isinstance(c, str) for c in columns)):
        raise ValueError("its meta's columns are not a list of names")
    return columns
