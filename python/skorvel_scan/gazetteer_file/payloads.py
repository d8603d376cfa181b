"""The rows of an opened gazetteer file, as a Tagger asks a payload store
for them: lookup(keys) -> {key: [(name as written, payload), ...]},
decoded from the file's blobs as a scan finds their keys. The file is
read-only: add and remove raise ValueError (build the file again)."""
from typing import Any, Dict, Iterable, List, Tuple

from skorvel_scanner import Gazetteer

from .rows import Row, RowReader

READ_ONLY = "a gazetteer file is read-only: build it again with the changes"


class FilePayloads(object):
    """The rows of the gazetteer file `gazetteer` opened (Gazetteer.open),
    whose meta names the rows' `columns`. Pickles as the gazetteer does:
    by its path."""
    read_only = True

    def __init__(self, gazetteer: Gazetteer, columns: Any = None) -> None:
        self.gazetteer = gazetteer
        self.columns = columns
        self._reader = RowReader(columns)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (FilePayloads, (self.gazetteer, self.columns))

    def check(self) -> None:
        """Nothing to check: open checked the file's header and sizes."""

    def add(self, keyed: Iterable[Any]) -> None:
        raise ValueError(READ_ONLY)

    def remove(self, key: str, name: str) -> Tuple[int, int]:
        raise ValueError(READ_ONLY)

    def lookup(self, keys: Iterable[str]) -> Dict[str, List[Row]]:
        """The rows of each of `keys` (repeats allowed), [] for a key the
        file does not hold; ValueError naming the file for a damaged blob."""
        wanted = list(dict.fromkeys(keys))
        decode = self._reader.decode
        found: Dict[str, List[Row]] = {}
        for key, blob in zip(wanted, self.gazetteer.rows_many(wanted)):
            try:
                found[key] = [] if blob is None else decode(key, blob)
            except ValueError as exc:
                raise ValueError("%s: the rows of %r are damaged: %s"
                                 % (self.gazetteer.path, key, exc))
        return found

    def to_json(self) -> Dict[str, Any]:
        raise ValueError("a Tagger opened from a gazetteer file has no saved form of its own: "
                         "the file is one (open it with Tagger.open)")
