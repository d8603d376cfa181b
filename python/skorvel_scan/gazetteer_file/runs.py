"""Run files: the sorted pieces of a build, each a key's rows by key, that
the native writer merges into a gazetteer file.

MAGIC, then entries back to back: the key's length (u32, little-endian),
the key's UTF-8 bytes (never empty), the blob's length (u32) and the blob.
Entries are sorted by key bytes; a key's rows within one run are one entry,
their blobs joined in file order."""
import struct
from itertools import groupby
from operator import itemgetter
from typing import List, Tuple

MAGIC = b"SKVRUN1\n"
_LENGTH = struct.Struct("<I")
_KEY = itemgetter(0)
_BLOB = itemgetter(1)
# (key bytes, a row's blob)
Entry = Tuple[bytes, bytes]


def write_run(path: str, entries: List[Entry]) -> int:
    """Writes the run file of `entries`, in file order (sorted here, stably,
    so a key's rows keep their order); returns the keys written."""
    entries.sort(key=_KEY)
    pack = _LENGTH.pack
    out = bytearray(MAGIC)
    keys = 0
    for key, group in groupby(entries, _KEY):
        blob = b"".join(map(_BLOB, group))
        out += pack(len(key))
        out += key
        out += pack(len(blob))
        out += blob
        keys += 1
    with open(path, "wb") as fh:
        fh.write(out)
    return keys
