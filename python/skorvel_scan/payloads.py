"""Where the entities' spellings and payloads are kept, by key: in memory,
or in an SQLite file opened read-only by every process that scans (a
Tagger's add and remove change it through a connection of their own).

Both give lookup(keys) -> a dict whose [key] is [(name as written,
payload), ...] for each of the keys a scan found (an iterable, repeats
allowed), in file order, so several entities sharing a key keep all their
payloads; the memory store answers with its own dict, which holds the
other keys too. Both pickle small: the memory store as its dict, the file
store as its path (each process opens its own connection).
"""
import json
import os
import sqlite3
from itertools import compress
from operator import is_not
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union
from urllib.parse import quote

from .errors import ScanError

T = TypeVar("T")
# (name as written, payload): one row of a key.
Row = Tuple[str, Any]
# (key, (name, payload)): a row to store.
Keyed = Tuple[str, Sequence[Any]]


class _ByKey(Dict[str, List[Row]]):
    """The memory store's dict: a key it does not hold (a Bloom false
    positive of a scan without the exact set) has no entries."""
    __slots__ = ()

    def __missing__(self, key: str) -> List[Row]:
        return []


class MemoryPayloads(object):
    def __init__(self, by_key: Optional[Any] = None) -> None:
        self.by_key = by_key if type(by_key) is _ByKey else _ByKey(by_key or ())

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # Pickles made before the dict was a _ByKey, or before the columns,
        # hold the dict.
        self.__init__(state["by_key"])  # type: ignore[misc]

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # As three columns, rebuilt by of(): with 343,636 names the
        # finder's pickle was made in 0.33 to 0.50 s against 0.55 to 0.75
        # as the dict of lists of pairs, and loaded in 0.46 to 0.50 against
        # 0.6 (the collector paused), on every worker a cluster starts.
        # Without a payload file every payload is {}.
        keys: List[str] = []
        names: List[str] = []
        payloads: Optional[List[Any]] = []
        for key, entries in self.by_key.items():
            if not entries:  # from_json can give a key no entry: kept as is
                return (MemoryPayloads, (dict(self.by_key),))
            for name, payload in entries:
                keys.append(key)
                names.append(name)
                payloads.append(payload)  # type: ignore[union-attr]
        if all(type(p) is dict and not p for p in payloads):  # type: ignore[union-attr]
            payloads = None
        return (_from_columns, (keys, names, payloads))

    @classmethod
    def of(cls, keys: Iterable[str], pairs: Iterable[Sequence[Any]]) -> "MemoryPayloads":
        """The store of (name, payload) pairs, pairs[i] under keys[i], in
        their order (each a 2-tuple, or a sequence made one). The loops run
        in C but for keys given more than once."""
        # [[(name, payload)], ...] in C; tuple() gives a tuple pair itself.
        entries = list(map(list, zip(map(tuple, pairs))))
        by_key: Dict[str, List[Row]] = {}
        # A key met again gives its first entry back instead of taking this one.
        held = list(map(by_key.setdefault, keys, entries))
        for first, (pair,) in compress(zip(held, entries), map(is_not, held, entries)):
            first.append(pair)
        return cls(by_key)

    def check(self) -> None:
        """Nothing to check: the store is this object."""

    def add(self, keyed: Iterable[Keyed]) -> None:
        """Appends the (key, (name, payload)) rows, in their order."""
        by_key = self.by_key
        for key, pair in keyed:
            rows = by_key.get(key)
            if rows is None:
                by_key[key] = [tuple(pair)]
            else:
                rows.append(tuple(pair))

    def remove(self, key: str, name: str) -> Tuple[int, int]:
        """Takes the rows of `key` named `name` out: (rows removed, rows of
        the key left). A key left with none goes."""
        rows = self.by_key.get(key)
        if not rows:
            return 0, 0
        kept = [row for row in rows if row[0] != name]
        if len(kept) == len(rows):
            return 0, len(rows)
        # A new list in place of the old one: a scan holds either.
        if kept:
            self.by_key[key] = kept
        else:
            del self.by_key[key]
        return len(rows) - len(kept), len(kept)

    def lookup(self, keys: Iterable[str]) -> Dict[str, List[Row]]:
        # Every key is there already: the scan's hits cost no dict of their own.
        return self.by_key

    def to_json(self) -> Dict[str, Any]:
        return {"memory": [[k, [[n, p] for n, p in v]] for k, v in self.by_key.items()]}

    @classmethod
    def from_json(cls, value: Iterable[Any]) -> "MemoryPayloads":
        return cls(dict((k, [(n, p) for n, p in v]) for k, v in value))


def _from_columns(keys: List[str], names: List[str],
                  payloads: Optional[List[Any]]) -> MemoryPayloads:
    """The MemoryPayloads that MemoryPayloads.__reduce__ pickled; payloads
    None: every one an empty dict of its own."""
    if payloads is None:
        payloads = [{} for _ in keys]
    return MemoryPayloads.of(keys, zip(names, payloads))


_SCHEMA = ("CREATE TABLE entity (key TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, "
           "payload TEXT NOT NULL)")
_COLUMNS = ["key", "seq", "name", "payload"]
# What marks a file as a store of this layout: SQLite's own header fields
# for the purpose, read without touching the table.
_APPLICATION_ID = 0x534b5650  # "SKVP"
_STORE_VERSION = 1


def build_store(path: str, keyed: Iterable[Tuple[str, str, Any]]) -> "SqlitePayloads":
    """Writes the SQLite store `path` (replaced whole) of (key, name, payload)
    triples; returns its SqlitePayloads. Raises ScanError naming the store
    when it cannot be written."""
    tmp = path + ".tmp"
    try:
        if os.path.exists(tmp):
            os.remove(tmp)
        # A path, not a URI: the name is taken as it is, "%", "#" and "?" too.
        connection = sqlite3.connect(tmp)
        try:
            connection.execute("PRAGMA journal_mode=OFF")
            connection.execute("PRAGMA synchronous=OFF")
            connection.execute("PRAGMA application_id=%d" % _APPLICATION_ID)
            connection.execute("PRAGMA user_version=%d" % _STORE_VERSION)
            connection.execute(_SCHEMA)
            connection.executemany(
                "INSERT INTO entity VALUES (?, ?, ?, ?)",
                ((k, i, n, json.dumps(p, ensure_ascii=False, sort_keys=True))
                 for i, (k, n, p) in enumerate(keyed)))
            # The index after the rows: one sort instead of a b-tree insert per row.
            connection.execute("CREATE INDEX entity_key ON entity (key, seq)")
            connection.commit()
        finally:
            connection.close()
        os.replace(tmp, path)
    except BaseException as exc:
        # Nothing half-written is left, whatever stopped the build.
        try:
            os.remove(tmp)
        except OSError:
            pass
        if isinstance(exc, (sqlite3.Error, OSError)):
            raise ScanError("%s: cannot write the payload store: %s"
                            % (path, getattr(exc, "strerror", None) or exc))
        raise
    return SqlitePayloads(path)


def _read_only_uri(path: str) -> str:
    # Every character a URI reads otherwise quoted ("%41" is not "A", "#"
    # does not end the name, "?" opens no parameters), non-ASCII as UTF-8.
    return "file:%s?mode=ro" % quote(path, safe="/")


class SqlitePayloads(object):
    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        self._connection: Optional[sqlite3.Connection] = None
        self._pid: Optional[int] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"path": self.path}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["path"])  # type: ignore[misc]

    def _open(self) -> sqlite3.Connection:
        """A read-only connection to a store of this layout and version;
        ScanError naming the store otherwise."""
        try:
            connection = sqlite3.connect(_read_only_uri(self.path), uri=True,
                                         check_same_thread=False)
        except sqlite3.Error as exc:
            raise ScanError("%s: cannot open the payload store: %s" % (self.path, exc))
        try:
            application = connection.execute("PRAGMA application_id").fetchone()[0]
            version = connection.execute("PRAGMA user_version").fetchone()[0]
            columns = [row[1] for row in connection.execute("PRAGMA table_info(entity)")]
        except sqlite3.Error as exc:
            connection.close()
            raise ScanError("%s: not a payload store, or a damaged one: %s" % (self.path, exc))
        if application != _APPLICATION_ID:
            connection.close()
            raise ScanError("%s: not a payload store of this program (or one built by an older "
                            "version: build it again)" % self.path)
        if version != _STORE_VERSION or columns != _COLUMNS:
            connection.close()
            raise ScanError("%s: a payload store of another version (%d, with columns %s); this "
                            "reads version %d: build it again"
                            % (self.path, version, ", ".join(columns) or "none", _STORE_VERSION))
        return connection

    def check(self) -> None:
        """Raises ScanError unless the store can be read (it is opened and
        closed: each process opens its own when it looks up)."""
        self._open().close()

    def _changed(self, change: Callable[[sqlite3.Connection], T]) -> T:
        """change(connection) on a writable connection, in one transaction;
        its answer. ScanError naming the store when it cannot be written."""
        self._connect()  # the layout checked, and a missing file not made
        try:
            connection = sqlite3.connect(self.path)
            try:
                with connection:
                    return change(connection)
            finally:
                connection.close()
        except sqlite3.Error as exc:
            raise ScanError("%s: cannot change the payload store: %s" % (self.path, exc))

    def add(self, keyed: Iterable[Keyed]) -> None:
        """Appends the (key, (name, payload)) rows after every row held."""
        rows = [(key, name, json.dumps(payload, ensure_ascii=False, sort_keys=True))
                for key, (name, payload) in keyed]

        def change(connection: sqlite3.Connection) -> None:
            (seq,) = connection.execute("SELECT COALESCE(MAX(seq) + 1, 0) FROM entity").fetchone()
            connection.executemany("INSERT INTO entity VALUES (?, ?, ?, ?)",
                                   ((k, seq + i, n, p) for i, (k, n, p) in enumerate(rows)))
        self._changed(change)

    def remove(self, key: str, name: str) -> Tuple[int, int]:
        """As MemoryPayloads.remove."""
        def change(connection: sqlite3.Connection) -> Tuple[int, int]:
            removed = connection.execute("DELETE FROM entity WHERE key = ? AND name = ?",
                                         (key, name)).rowcount
            (left,) = connection.execute("SELECT COUNT(*) FROM entity WHERE key = ?",
                                         (key,)).fetchone()
            return removed, left
        return self._changed(change)

    def _connect(self) -> sqlite3.Connection:
        # A connection is not shared across fork: each process opens its own.
        if self._connection is None or self._pid != os.getpid():
            self._connection = self._open()
            self._pid = os.getpid()
        return self._connection

    def lookup(self, keys: Iterable[str]) -> Dict[str, List[Row]]:
        found: Dict[str, List[Row]] = dict((k, []) for k in keys)
        listed = list(found)
        connection = self._connect()
        try:
            # SQLite's default limit on host parameters is 999.
            for at in range(0, len(listed), 900):
                chunk = listed[at:at + 900]
                rows = connection.execute(
                    "SELECT key, name, payload FROM entity WHERE key IN (%s) ORDER BY key, seq"
                    % ",".join("?" * len(chunk)), chunk)
                for key, name, payload in rows:
                    found[key].append((name, json.loads(payload)))
        except (sqlite3.Error, ValueError, TypeError, KeyError) as exc:
            raise ScanError("%s: the payload store is damaged: %s" % (self.path, exc))
        return found

    def to_json(self) -> Dict[str, Any]:
        return {"sqlite": self.path}


def payloads_from_json(value: Any) -> Union[MemoryPayloads, "SqlitePayloads"]:
    """The store to_json gave `value`; ValueError saying what is wrong when
    it is not the form one gives."""
    if not isinstance(value, dict) or len(value) != 1:
        raise ValueError("the payloads are not one store")
    if "sqlite" in value:
        path = value["sqlite"]
        if not isinstance(path, str) or not os.path.isabs(path):
            raise ValueError("the payload store's path is not an absolute path")
        return SqlitePayloads(path)
    entries = value.get("memory")
    if not isinstance(entries, list):
        raise ValueError("the payloads are neither in memory nor in a store")
    for entry in entries:
        if not (isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str)
                and isinstance(entry[1], list)
                and all(isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str)
                        and (pair[1] is None or isinstance(pair[1], dict)) for pair in entry[1])):
            raise ValueError("a payload entry is not [key, [[name, payload], ...]]")
    payloads = MemoryPayloads.from_json(entries)
    if len(payloads.by_key) != len(entries):
        raise ValueError("a key has two payload entries")
    return payloads
