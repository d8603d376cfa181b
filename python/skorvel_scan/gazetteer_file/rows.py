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
from typing import Any, Dict, List, Optional, Sequence, Tuple

FORMAT = "rows-1"

# How a row's name is had from its key: the key, in one of three cases;
# written out; or the key's words, each in one of WORD_CASES (two bits a
# word, the first word's lowest, in a varint), with the pieces that differ
# from the key's (a varint count, then each as a varint index and a varint
# length and UTF-8: index 2i the text before word i, "" for the first and
# " " for the others, 2i + 1 word i itself, 2n the text after the last).
NAME_KEY, NAME_TITLE, NAME_CAPITALISED, NAME_UPPER, NAME_WRITTEN, NAME_WORDS = range(6)
WORD_CASES = (lambda w: w, lambda w: w[:1].upper() + w[1:], str.upper)
# How its payload is: {}; one value per column of the file's header, in
# its order (a varint v whose low two bits say how it is: VALUE_TEXT, v >> 2
# bytes of UTF-8 follow; VALUE_DECIMAL, the decimal v >> 2; VALUE_PREFIXED,
# the decimal v >> 2 after a byte count and that many ASCII letters, as
# Wikidata's "Q42" is); JSON (the rest of the row); None.
PAYLOAD_EMPTY, PAYLOAD_COLUMNS, PAYLOAD_JSON, PAYLOAD_NONE = range(4)
VALUE_TEXT, VALUE_DECIMAL, VALUE_PREFIXED = range(3)
_PAYLOAD_SHIFT = 3
_NAME_MASK = 7
_FLAG_LIMIT = 4 << _PAYLOAD_SHIFT

# A decimal stored as a number: no sign, no leading zero, and small
# enough for a varint of 64 bits once shifted; or one after a few ASCII
# letters (an id's prefix).
_DECIMAL = re.compile(r"(?:0|[1-9][0-9]{0,17})\Z")
_PREFIXED = re.compile(r"([A-Za-z]{1,8})(0|[1-9][0-9]{0,17})\Z")
# A varint longer than this is damage (64 bits take 10 bytes).
_VARINT_MAX = 10
Row = Tuple[str, Any]


def capitalised(key: str) -> str:
    """Each word of `key` with its first character upper-cased:
    "mcdonald's" -> "Mcdonald's", where str.title() gives "Mcdonald'S"."""
    return " ".join([w[:1].upper() + w[1:] for w in key.split(" ")])


def _varint(value: int, out: bytearray) -> None:
    while value > 0x7f:
        out.append((value & 0x7f) | 0x80)
        value >>= 7
    out.append(value)


# The one-byte varints, made once: most lengths and flags are.
_SMALL = [bytes((i,)) for i in range(0x80)]


def _varint_bytes(value: int) -> bytes:
    if value < 0x80:
        return _SMALL[value]
    if value < 0x4000:
        return bytes((value & 0x7f | 0x80, value >> 7))
    if value < 0x10000000:  # a 7- or 8-digit id, shifted, is one of these
        if value < 0x200000:
            return bytes((value & 0x7f | 0x80, value >> 7 & 0x7f | 0x80, value >> 14))
        return bytes((value & 0x7f | 0x80, value >> 7 & 0x7f | 0x80, value >> 14 & 0x7f | 0x80,
                      value >> 21))
    out = bytearray()
    _varint(value, out)
    return bytes(out)


class RowWriter(object):
    """Encodes rows for a file whose header has `columns` (None: no header,
    every non-empty payload is JSON)."""

    def __init__(self, columns: Optional[Sequence[str]] = None) -> None:
        self.columns = list(columns) if columns is not None else None
        self._names = tuple(self.columns) if self.columns is not None else None
        # The usual one column (an id), tested without a loop.
        self._single = self.columns[0] if self.columns is not None and len(self.columns) == 1 \
            else None

    def encode(self, key: str, name: str, payload: Any) -> bytes:
        """The bytes of the row (`name`, `payload`) under `key`."""
        head = b""
        same = len(name) == len(key)
        if name == key:
            form = NAME_KEY
        elif same and name == key.title():
            form = NAME_TITLE
        elif same and name == capitalised(key):
            form = NAME_CAPITALISED
        elif same and name == key.upper():
            form = NAME_UPPER
        else:
            form = NAME_WRITTEN
            data = name.encode("utf-8", "surrogatepass")
            words = _words_form(key, name)
            if words is not None and len(words) < len(data) + 1:
                form, head = NAME_WORDS, words
            else:
                head = _varint_bytes(len(data)) + data
        kind, tail = PAYLOAD_JSON, b""
        if type(payload) is dict:
            if not payload:
                kind = PAYLOAD_EMPTY
            elif self._single is not None:
                value = payload.get(self._single)
                if type(value) is str and len(payload) == 1:
                    kind, tail = PAYLOAD_COLUMNS, _column_value(value)
            elif (self._names is not None and len(payload) == len(self._names)
                  and tuple(payload) == self._names
                  and all(type(value) is str for value in payload.values())):
                kind, tail = PAYLOAD_COLUMNS, b"".join(map(_column_value, payload.values()))
        elif payload is None:
            kind = PAYLOAD_NONE
        if kind == PAYLOAD_JSON:
            tail = json.dumps(payload, ensure_ascii=False,
                              separators=(",", ":")).encode("utf-8", "surrogatepass")
        body = _SMALL[form | kind << _PAYLOAD_SHIFT] + head + tail
        return _varint_bytes(len(body)) + body


def _column_value(value: str) -> bytes:
    if _DECIMAL.match(value):
        return _varint_bytes(int(value) << 2 | VALUE_DECIMAL)
    prefixed = _PREFIXED.match(value)
    if prefixed is not None:
        letters = prefixed.group(1)
        return (_varint_bytes(int(prefixed.group(2)) << 2 | VALUE_PREFIXED)
                + _SMALL[len(letters)] + letters.encode("ascii"))
    data = value.encode("utf-8", "surrogatepass")
    return _varint_bytes(len(data) << 2 | VALUE_TEXT) + data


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
        if flag >= _FLAG_LIMIT or form > NAME_WORDS:
            raise ValueError("a row's flag (0x%02x) is not of this form" % flag)
        if form == NAME_KEY:
            name = key
        elif form == NAME_TITLE:
            name = key.title()
        elif form == NAME_CAPITALISED:
            name = capitalised(key)
        elif form == NAME_UPPER:
            name = key.upper()
        elif form == NAME_WRITTEN:
            name, at = _read_text(blob, at, end)
        else:
            name, at = _read_words(key, blob, at, end)
        payload: Any
        if kind == PAYLOAD_EMPTY or kind == PAYLOAD_NONE:
            payload = {} if kind == PAYLOAD_EMPTY else None
        elif kind == PAYLOAD_COLUMNS:
            if self.columns is None:
                raise ValueError("a row holds columns, and the file names none")
            payload = {}
            for column in self.columns:
                value, at = _read_varint(blob, at, end)
                how = value & 3
                if how == VALUE_DECIMAL:
                    payload[column] = str(value >> 2)
                elif how == VALUE_TEXT:
                    payload[column], at = _text(blob, at, at + (value >> 2), end)
                elif how == VALUE_PREFIXED:
                    payload[column], at = _prefixed(value >> 2, blob, at, end)
                else:
                    raise ValueError("a row's value is of no form (%d)" % how)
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


def _prefixed(number: int, blob: bytes, at: int, end: int) -> Tuple[str, int]:
    """The VALUE_PREFIXED value of `number` whose letters start at `at`
    (bytes.isalpha is true of ASCII letters only)."""
    if at >= end:
        raise ValueError("a row's id prefix runs past its end")
    count = blob[at]
    stop = at + 1 + count
    letters = blob[at + 1:stop]
    if not 1 <= count <= 8 or stop > end or not letters.isalpha():
        raise ValueError("a row's id prefix is not 1 to 8 ASCII letters")
    return letters.decode("ascii") + str(number), stop


def _words_form(key: str, name: str) -> Optional[bytes]:
    """The NAME_WORDS form of `name` under `key` (after the flag), or None
    when the name does not hold the key's words in order."""
    lowered = name.lower()
    if len(lowered) != len(name):
        return None
    pieces: List[bytes] = []
    count = codes = at = 0
    for number, word in enumerate(key.split(" ")):
        found = lowered.find(word, at)
        if found < 0:
            return None
        if found != at + (number > 0) or (number and name[at] != " "):
            pieces += (_varint_bytes(2 * number), _text_bytes(name[at:found]))
            count += 1
        at = found + len(word)
        written = name[found:at]
        if written == word:
            pass
        elif written == word[:1].upper() + word[1:]:
            codes |= 1 << 2 * number
        elif written == word.upper():
            codes |= 2 << 2 * number
        else:
            pieces += (_varint_bytes(2 * number + 1), _text_bytes(written))
            count += 1
    if at < len(name):
        pieces += (_varint_bytes(2 * number + 2), _text_bytes(name[at:]))
        count += 1
    return _varint_bytes(codes) + _varint_bytes(count) + b"".join(pieces)


def _text_bytes(text: str) -> bytes:
    data = text.encode("utf-8", "surrogatepass")
    return _varint_bytes(len(data)) + data


def _read_words(key: str, blob: bytes, at: int, end: int) -> Tuple[str, int]:
    words = key.split(" ")
    codes, at = _read_varint(blob, at, end)
    count, at = _read_varint(blob, at, end)
    if count > 2 * len(words) + 1:
        raise ValueError("a row's name has more pieces than its key")
    pieces = [""] + [" " if i % 2 == 0 else "" for i in range(1, 2 * len(words))] + [""]
    written = [False] * len(pieces)
    for _ in range(count):
        index, at = _read_varint(blob, at, end)
        if index >= len(pieces):
            raise ValueError("a row's name has a piece its key has not")
        pieces[index], at = _read_text(blob, at, end)
        written[index] = True
    for number, word in enumerate(words):
        if not written[2 * number + 1]:
            code = codes >> 2 * number & 3
            if code >= len(WORD_CASES):
                raise ValueError("a row's word has no case %d" % code)
            pieces[2 * number + 1] = WORD_CASES[code](word)
    return "".join(pieces), at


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
