"""Bytes to text: UTF-8, strictly, without the byte-order mark that may open
a file. Every reader of entity files and documents decodes here."""

BOM = "\ufeff"


def decode(data: bytes, at_start: bool = True) -> str:
    """The text of UTF-8 `data`; a byte-order mark is dropped when `data`
    is the start of its file or stream. Raises UnicodeDecodeError."""
    text = data.decode("utf-8")
    if at_start and text.startswith(BOM):
        return text[1:]
    return text


def decode_failure(exc: UnicodeDecodeError, offset: int = 0) -> str:
    """What a UnicodeDecodeError from decode says, for a message; `offset`:
    where the decoded bytes begin in their file."""
    return "not valid UTF-8 (byte 0x%02x at offset %d)" % (
        bytearray(exc.object[exc.start:exc.start + 1])[0], offset + exc.start)
