"""The rows of an opened gazetteer file, as a Tagger asks a payload store
for them: lookup(keys) -> {key: [(name as written, payload), ...]},
decoded from the file's blobs as a scan finds their keys. The file is
read-only: add and remove raise ValueError (build the file again)."""
from typing import Any, Dict, Iterable, List, Optional, Tuple

from skorvel_scanner import Gazetteer

from .rows import Row, RowReader

READ_ONLY = "a gazetteer file is read-only: build it again with the changes"


# Keys whose rows are kept decoded, as the scanner keeps its key names:
# a scan's hits mostly fall on a few keys, and decoding is Python's work.
CACHED_KEYS = 1 << 16


class _Decoded(Dict[str, List[Row]]):
    """Rows by key, each decoded at its first lookup; emptied when full."""
    __slots__ = ("gazetteer", "reader")

    def __init__(self, gazetteer: Gazetteer, reader: RowReader) -> None:
        dict.__init__(self)
        self.gazetteer = gazetteer
        self.reader = reader

    def __missing__(self, key: str) -> List[Row]:
        rows = self.decode(key, self.gazetteer.rows(key))
        if len(self) >= CACHED_KEYS:
            self.clear()
        self[key] = rows
        return rows

    def decode(self, key: str, blob: Optional[bytes]) -> List[Row]:
        """The rows of `blob` under `key`; ValueError naming the file."""
        try:
            return [] if blob is None else self.reader.decode(key, blob)
        except ValueError as exc:
            raise ValueError("%s: the rows of %r are damaged: %s"
                             % (self.gazetteer.path, key, exc))


class FilePayloads(object):
    """The rows of the gazetteer file `gazetteer` opened (Gazetteer.open),
    whose meta names the rows' `columns`. Pickles as the gazetteer does:
    by its path."""
    read_only = True

    def __init__(self, gazetteer: Gazetteer, columns: Any = None) -> None:
        self.gazetteer = gazetteer
        self.columns = columns
        self._decoded = _Decoded(gazetteer, RowReader(columns))

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (FilePayloads, (self.gazetteer, self.columns))

    def check(self) -> None:
        """Nothing to check: open checked the file's header and sizes."""

    def add(self, keyed: Iterable[Any]) -> None:
        raise ValueError(READ_ONLY)

    def remove(self, key: str, name: str) -> Tuple[int, int]:
        raise ValueError(READ_ONLY)

    def lookup(self, keys: Iterable[str]) -> Dict[str, List[Row]]:
        """A dict whose [key] is the rows of each of `keys` ([] for a key
        the file does not hold), decoded as they are asked for (ValueError
        naming the file for a damaged blob): as the memory store's, the
        same dict for every lookup, holding other keys too."""
        decoded = self._decoded
        missing = [key for key in dict.fromkeys(keys) if key not in decoded]
        if len(missing) > 1 and len(missing) + len(decoded) <= CACHED_KEYS:
            # One call for the new keys of a scan, not one per key.
            for key, blob in zip(missing, self.gazetteer.rows_many(missing)):
                decoded[key] = decoded.decode(key, blob)
        return decoded

    def to_json(self) -> Dict[str, Any]:
        raise ValueError("a Tagger opened from a gazetteer file has no saved form of its own: "
                         "the file is one (open it with Tagger.open)")
