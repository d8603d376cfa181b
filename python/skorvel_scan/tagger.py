"""Tagger: a gazetteer of the scanner extension with a normalisation and the
entities' spellings and payloads; spans of a text in one scan, and its own
saved form holding the normalisation beside the gazetteer's."""
import json
import struct
import zlib
from operator import itemgetter
from typing import (TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple,
                    Type, TypeVar, Union)

from skorvel_scanner import Blanks, Gazetteer

from . import defaults
from .case import CASES, IGNORE, RowForm, check_case, letters
from .answers import deprecated
from .collector import collector_paused
from .errors import ScanError
from .normalise import Normaliser, blank_punctuation, blanked
from .payloads import MemoryPayloads, SqlitePayloads, build_store, payloads_from_json
from .spans import Span, check_overlap, counts_of, leftmost_longest, names_of

if TYPE_CHECKING:  # imported where used: the file's package imports this one's peers
    from .gazetteer_file.payloads import FilePayloads

T = TypeVar("T", bound="Tagger")
# (name as written, payload), or a name alone (its payload {}).
SourceLike = Union[str, Tuple[str, Optional[Dict[str, Any]]]]
# The rows of a key: (name as written, payload) pairs.
Rows = Tuple[Tuple[str, Any], ...]

MAGIC = b"SKVTAGR\n"
# 2: the check value; 1 had none.
VERSION = 2
# The punctuation step, done by the scanner as it splits a text: the rule is
# the normaliser's, asked once per character.
_PUNCTUATION = Blanks(blanked)
# The one character whose lower() is longer than itself ("i" and a combining
# dot): the scan's offsets index the lowered text, and that moves them.
_LOWERS_LONGER = "\u0130"
# A hit's key (hits are named by their keys): the stores take repeats.
_KEY = itemgetter(0)
_NAME, _PAYLOAD = itemgetter(0), itemgetter(1)
_STR, _PAIR, _PAYLOADS = {str}, {tuple}, {dict, type(None)}
# The rows' forms a case policy compares, by name: at most this many kept.
_FORMS_MAX = 1 << 16
_SOURCES = "names (str) or (name, payload) pairs, the name a str and the payload a dict or None"


def _pairs(sources: Iterable[Any]) -> List[Tuple[str, Any]]:
    """The (name, payload) tuples of `sources`, a list of them as given when
    each is one already (the test runs in C), else each name (str) made
    (name, {}); TypeError for anything else, saying what is wanted."""
    if isinstance(sources, (str, bytes, dict)):
        raise TypeError("sources is a %s: give a list or an iterable of %s"
                        % (type(sources).__name__, _SOURCES))
    sources = sources if isinstance(sources, list) else list(sources)
    if (set(map(type, sources)) <= _PAIR and set(map(len, sources)) <= {2}
            and set(map(type, map(_NAME, sources))) <= _STR
            and set(map(type, map(_PAYLOAD, sources))) <= _PAYLOADS):
        return sources
    return [_pair(number, source) for number, source in enumerate(sources)]


def _keys(normaliser: Normaliser, sources: Sequence[Tuple[str, Any]],
          keyed_as: Optional[Iterable[str]]) -> List[str]:
    """The keys of (name, payload) `sources`: their names normalised, or
    the texts of `keyed_as`, one per source."""
    if keyed_as is None:
        return normaliser.keys(list(map(_NAME, sources)))
    keyed_as = keyed_as if isinstance(keyed_as, list) else list(keyed_as)
    if len(keyed_as) != len(sources):
        raise ValueError("keyed_as gives %d texts for %d sources" % (len(keyed_as), len(sources)))
    if not set(map(type, keyed_as)) <= _STR:
        raise TypeError("keyed_as: every text must be a str")
    return normaliser.keys(keyed_as)


def _pair(number: int, source: Any) -> Tuple[str, Any]:
    if isinstance(source, str):
        return (source, {})
    if (isinstance(source, (tuple, list)) and len(source) == 2 and isinstance(source[0], str)
            and (source[1] is None or isinstance(source[1], dict))):
        return (source[0], source[1])
    shown = repr(source)
    if len(shown) > 80:
        shown = shown[:77] + "..."
    raise TypeError("source %d is %s, of type %s: give %s"
                    % (number, shown, type(source).__name__, _SOURCES))


class Tagger(object):
    """Finds entities in texts normalised as the entities were.

    from_sources((name, payload) pairs, normalise, ...) builds one; spans(text)
    gives every occurrence with offsets into the original text, as the case
    policy keeps them (see skorvel_scan.case); keys(text) the normalised keys
    found in the normalised text.
    """

    # case: "ignore" for pickles made before policies, as for saved forms.
    def __init__(self, gazetteer: Gazetteer, normaliser: Normaliser,
                 payloads: Union[MemoryPayloads, SqlitePayloads, "FilePayloads"],
                 skipped: int = 0, case: str = IGNORE) -> None:
        check_case(case)
        self.gazetteer = gazetteer
        self.normaliser = normaliser
        self.payloads = payloads
        self.skipped = skipped  # entities left out: nothing left, or over the window
        self.case = case
        self._forms: Dict[str, RowForm] = {}  # a row's name -> its RowForm, for the policy
        self._blank = blank_punctuation if normaliser.blanks_punctuation else None
        # What each scan is given: the text folded by the normalisation's
        # other steps (None when there are none), blanked by the scanner.
        self._fold = normaliser.fold if normaliser.folds else None
        self._fold_text = normaliser.fold_text if normaliser.folds else None
        self._blanks = _PUNCTUATION if normaliser.blanks_punctuation else None
        self._scan = gazetteer.scan

    @classmethod
    def from_sources(cls: Type[T], sources: Iterable[SourceLike], normalise: str = defaults.NORMALISE,
                     error_rate: float = 0.001, exact: bool = True, store: Optional[str] = None,
                     window: Optional[int] = None, keyed_as: Optional[Iterable[str]] = None,
                     case: str = defaults.CASE) -> T:
        """A Tagger of `sources`: names (str, each with the payload {}) or
        (name, payload) pairs, the payload a dict or None; TypeError for
        anything else. `store`: the path of an SQLite
        payload store to build (else payloads stay in memory); `window`: the
        most words an entity may have to be found (longer ones are left out
        and counted in `skipped`); `keyed_as`: texts, one per source, keyed
        in place of the names (a name as a tokenizer cuts it); `case`: one
        of CASES, the policy of spans() and entities()."""
        check_case(case)
        with collector_paused():
            return cls._from_sources(sources, normalise, error_rate, exact, store, window,
                                     keyed_as, case)

    @classmethod
    def _from_sources(cls: Type[T], sources: Iterable[SourceLike], normalise: str,
                      error_rate: float, exact: bool, store: Optional[str], window: Optional[int],
                      keyed_as: Optional[Iterable[str]], case: str) -> T:
        normaliser = Normaliser(normalise)
        sources = _pairs(sources)
        keys = _keys(normaliser, sources, keyed_as)
        if window is None and "" not in keys:
            kept = sources
        else:
            chosen = [(key, source) for key, source in zip(keys, sources)
                      if key and (window is None or key.count(" ") < window)]
            keys = [key for key, _ in chosen]
            kept = [source for _, source in chosen]
        skipped = len(sources) - len(kept)
        # The gazetteer of the distinct keys, in file order; the store file
        # is written only once that is made.
        if store is not None:
            gazetteer = Gazetteer.from_entities(list(dict.fromkeys(keys)), error_rate, exact)
            payloads: Union[MemoryPayloads, SqlitePayloads] = build_store(
                store, ((k, n, p) for k, (n, p) in zip(keys, kept)))
        else:
            in_memory = payloads = MemoryPayloads.of(keys, kept)
            gazetteer = Gazetteer.from_entities(list(in_memory.by_key), error_rate, exact)
        return cls(gazetteer, normaliser, payloads, skipped, case)

    # Changes. A Tagger is changed by one thread at a time; scans on other
    # threads meanwhile are safe (the gazetteer copies what a running scan
    # holds), each seeing every key's rows as they were before a change or
    # after it.

    def add(self, name: str, payload: Optional[Dict[str, Any]] = None,
            keyed_as: Optional[str] = None) -> int:
        """Adds the entity `name` with `payload` (a dict or None), found
        afterwards as if the Tagger had been built with it last; its key is
        `name` (or the text `keyed_as`) normalised as the Tagger's entities
        were, and a name longer than the gazetteer's window widens it. A
        name that normalises to nothing is left out and counted in
        `skipped`, as from_sources does. Returns the rows added: 1 or 0."""
        return self.add_all([(name, payload)], None if keyed_as is None else [keyed_as])

    def add_all(self, sources: Iterable[SourceLike],
                keyed_as: Optional[Iterable[str]] = None) -> int:
        """add() of each of `sources`, in their order: the forms from_sources
        takes, refused as it refuses them (TypeError) before any is added;
        `keyed_as` as there. The from_sources `window` limit is not kept, so
        none applies. With an SQLite store the file itself is changed:
        every Tagger and saved form using it sees the rows (ScanError naming
        the store when it cannot be written). Returns the rows added."""
        self._check_changeable()
        with collector_paused():
            sources = _pairs(sources)
            keys = _keys(self.normaliser, sources, keyed_as)
            kept = [(key, source) for key, source in zip(keys, sources) if key]
            self.skipped += len(sources) - len(kept)
            if kept:
                # The rows before the keys: a scan on another thread that
                # finds a new key finds its rows.
                self.payloads.add(kept)
                self.gazetteer.add_all(list(dict.fromkeys(map(_NAME, kept))))
        return len(kept)

    def discard(self, name: str, keyed_as: Optional[str] = None) -> int:
        """Removes every row whose name (as written) is `name`, under the
        key add() gives it (from `keyed_as` when it was keyed so; rows of
        the name under other keys stay); once no row of that key is left
        the key leaves the gazetteer's exact set, so that keys does not
        name it either. Returns the rows removed, 0 when there were none.
        ValueError for a Tagger without the exact set: its Bloom filter
        cannot forget a key. The gazetteer's window does not shrink (a wider
        window only costs scan time). With an SQLite store the file itself
        is changed, as with add_all."""
        if not isinstance(name, str):
            raise TypeError("a name is a str, not %s" % type(name).__name__)
        if keyed_as is not None and not isinstance(keyed_as, str):
            raise TypeError("keyed_as: the text must be a str")
        self._check_changeable()
        if not self.gazetteer.use_in_memory_set:
            raise ValueError("removing an entity needs the exact set (a Tagger built with "
                             "exact=True): without it the Bloom filter cannot forget a key")
        key = self.normaliser.keys([name if keyed_as is None else keyed_as])[0]
        if not key:
            return 0
        removed, left = self.payloads.remove(key, name)
        if removed and not left:
            self.gazetteer.discard(key)
        return removed

    def _check_changeable(self) -> None:
        """ValueError for a Tagger opened from a gazetteer file."""
        if getattr(self.payloads, "read_only", False):
            from .gazetteer_file.payloads import READ_ONLY
            raise ValueError(READ_ONLY)

    def remove(self, name: str, keyed_as: Optional[str] = None) -> int:
        """discard(), but KeyError when no row is named `name`."""
        removed = self.discard(name, keyed_as)
        if not removed:
            raise KeyError(name)
        return removed

    @property
    def normalisation(self) -> str:
        return self.normaliser.name

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Tagger, (self.gazetteer, self.normaliser, self.payloads, self.skipped,
                         self.case))

    answer = "keys"

    def keys(self, text: str) -> Set[str]:
        """The normalised keys found in the normalised text (the filter's
        find_all, with the exact set on)."""
        if self._fold_text is not None:
            text = self._fold_text(text)
        return self._scan(text, blanks=self._blanks)

    find_all = deprecated("find_all", "keys")

    def spans(self, text: str, overlap: str = "all") -> List[Span]:
        """Every occurrence in `text` the case policy keeps (see Span: one
        per occurrence, with every row of its key kept), in text order;
        `overlap` "longest" keeps the leftmost-longest of those that do not
        overlap. An occurrence whose key holds no entity (a Bloom false
        positive, only without the exact set) is left out."""
        if overlap != "all":
            check_overlap(overlap)
        found = self._occurrences(text, overlap == "longest")
        if overlap == "longest":
            return [span for span, _, _ in leftmost_longest(found)]
        return found

    def _occurrences(self, text: str, words: bool = False) -> List[Any]:
        """The Spans of the occurrences the policy keeps, in the scan's
        order; with `words`, each as (span, first word, end word)."""
        if self._fold is None:
            folded, origin = text, None
        else:
            folded, origin = self._fold(text)
        # Hits named by their keys, with offsets into folded.lower().
        hits = self._scan(folded, positions=True, keys=True, blanks=self._blanks)
        if not hits:
            return []
        entries = self.payloads.lookup(map(_KEY, hits))
        lower_map = None
        if _LOWERS_LONGER in folded:
            # A map from folded.lower() back to folded.
            lower_map = []
            for at, ch in enumerate(folded):
                lower_map.extend([at] * len(ch.lower()))
            lower_map.append(len(folded))
        policy = self.case != IGNORE
        # tuple.__new__: a namedtuple's own __new__ is a Python call per span.
        new = tuple.__new__
        rows_of: Dict[str, Rows] = {}  # key -> its rows as a tuple, made once per scan
        found = []
        for key, first_word, end_word, first, end in hits:
            if lower_map is not None:
                first, end = lower_map[first], lower_map[end - 1] + 1
            rows = rows_of.get(key)
            if rows is None:
                rows = rows_of[key] = tuple(entries[key])
            if policy and rows:
                rows = self._kept(rows, folded[first:end])
            if not rows:
                continue
            if origin is not None:
                first, end = origin[0][first], origin[1][end - 1]
            span = new(Span, (first, end, text[first:end], rows[0][0], rows[0][1], key, rows))
            found.append((span, first_word, end_word) if words else span)
        return found

    def _kept(self, rows: Rows, piece: str) -> Rows:
        """The rows that keep an occurrence whose folded text is `piece`."""
        if self._blank is not None and not piece.isalnum():
            piece = self._blank(piece)
        piece = letters(piece)
        forms, case = self._forms, self.case
        kept = []
        for row in rows:
            form = forms.get(row[0])
            if form is None:
                form = RowForm(letters(self.normaliser.normalise(row[0])[0]))
                if len(forms) < _FORMS_MAX:
                    forms[row[0]] = form
            if form.keeps(case, piece):
                kept.append(row)
        return tuple(kept) if len(kept) < len(rows) else rows

    def entities(self, text: str, overlap: str = "all") -> Set[str]:
        """The set of entities (as written) that spans(text, overlap) names,
        every row's: without the policy, by the scan's keys alone (a record
        that lists only entities needs one key per distinct occurrence, not
        a Span per occurrence); with one, the occurrences' texts decide."""
        if overlap != "all":
            check_overlap(overlap)
        if self.case != IGNORE:
            return names_of(self.spans(text, overlap))
        if self._fold_text is not None:
            text = self._fold_text(text)
        if overlap == "all":
            keys = self._scan(text, keys=True, blanks=self._blanks)
        else:
            hits = self._scan(text, positions=True, keys=True, blanks=self._blanks)
            # Keys with no entity (Bloom false positives) out first, as spans() leaves them.
            entries = self.payloads.lookup(map(_KEY, hits)) if hits else {}
            keys = set(map(_KEY, leftmost_longest(hit for hit in hits if entries[hit[0]])))
        found: Set[str] = set()
        if keys:
            entries = self.payloads.lookup(keys)
            for key in keys:
                found.update(name for name, _ in entries[key])
        return found

    def annotate(self, text: str, overlap: str = "all") -> Tuple[List[Span], Dict[str, int]]:
        """(spans, counts per entity) of one scan."""
        spans = self.spans(text, overlap)
        return spans, counts_of(spans)

    def to_bytes(self) -> bytes:
        """The saved form (see _SEALED)."""
        # Not sort_keys: a payload's columns stay in the entity file's order,
        # as a scan of the file itself writes them.
        header = json.dumps({"normalisation": self.normalisation, "case": self.case,
                             "skipped": self.skipped, "payloads": self.payloads.to_json()},
                            ensure_ascii=False).encode("utf-8")
        head = MAGIC + struct.pack("<II", VERSION, len(header)) + header
        gazetteer = self.gazetteer.to_bytes()
        check = zlib.crc32(gazetteer, zlib.crc32(head))
        return b"".join((head, gazetteer, struct.pack("<I", check)))

    @classmethod
    def from_bytes(cls: Type[T], data: bytes, normalise: Optional[str] = None,
                   case: Optional[str] = None) -> T:
        """The Tagger to_bytes saved. ValueError, its message naming a
        saved tagger, for anything else: another file, an older form, a
        damaged one. `normalise` and `case`, when given, must be the
        normalisation and the case policy it was built with: ValueError
        otherwise."""
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a saved tagger is bytes, not %s" % type(data).__name__)
        header, gazetteer = _opened(data)
        saved = header["normalisation"]
        saved_case = header.get("case", IGNORE)
        _check_wanted("tagger", saved, saved_case, normalise, case)
        try:
            payloads = payloads_from_json(header["payloads"])
            gazetteer = Gazetteer.from_bytes(gazetteer)
        except ValueError as exc:
            raise _damaged(exc)
        if isinstance(payloads, MemoryPayloads):
            keys = payloads.by_key
            words = max(key.count(" ") + 1 for key in keys) if keys else 0
            # Wider is sound: removals leave the window as it was.
            if words > gazetteer.window:
                raise _damaged("its gazetteer's window (%d) is not its longest key's (%d)"
                               % (gazetteer.window, words))
        payloads.check()
        return cls(gazetteer, Normaliser(saved), payloads, header["skipped"], saved_case)

    @classmethod
    def open(cls: Type[T], path: str, normalise: Optional[str] = None,
             case: Optional[str] = None) -> T:
        """The Tagger of the gazetteer file `path` (made by build_file),
        mapped, not read: its rows are read as scans find their keys.
        `normalise` and `case` as for from_bytes. ValueError naming the
        file for one that is not a gazetteer file or is damaged; OSError
        when it cannot be opened. The Tagger cannot be changed, and pickles
        as the file's path."""
        from .gazetteer_file.meta import read_meta
        from .gazetteer_file.payloads import FilePayloads
        gazetteer = Gazetteer.open(path)
        try:
            meta = read_meta(gazetteer.meta or b"")
        except ValueError as exc:
            raise ValueError("%s: not a gazetteer file of this version, or a damaged one: %s"
                             % (path, exc))
        try:
            _check_wanted("gazetteer file", meta["normalisation"], meta["case"], normalise, case)
        except ValueError as exc:
            raise ValueError("%s: %s" % (path, exc))
        return cls(gazetteer, Normaliser(meta["normalisation"]),
                   FilePayloads(gazetteer, meta["columns"]), meta["skipped"], meta["case"])

    def save(self, path: str) -> None:
        with open(path, "wb") as fh:
            fh.write(self.to_bytes())

    @classmethod
    def load(cls: Type[T], path: str, normalise: Optional[str] = None,
             case: Optional[str] = None) -> T:
        """Tagger.from_bytes of the file `path`; its ValueError names the file."""
        with open(path, "rb") as fh:
            data = fh.read()
        try:
            return cls.from_bytes(data, normalise, case)
        except ValueError as exc:
            raise ValueError("%s: %s" % (path, exc))


# The saved form: MAGIC, the version and the header's length (4 bytes each,
# little-endian), the header (JSON: the normalisation, the case policy, the
# entities left out, the payloads), the gazetteer's own saved form, and the CRC-32 of all
# of that (4 bytes): a form cut short or changed anywhere is refused whole
# before any of it is read.
_SEALED = struct.Struct("<II")
_CHECK = struct.Struct("<I")
_HEADER_FIELDS = ["normalisation", "payloads", "skipped"]
# Forms saved before case policies hold no "case": they scanned as "ignore".
_HEADER_FIELDS_CASED = ["case", "normalisation", "payloads", "skipped"]
# How the first form, with no check value, went on after MAGIC and its
# header's length.
_FIRST_FORM = b'{"version": 1,'


def _check_wanted(what: str, saved: str, saved_case: str, normalise: Optional[str],
                  case: Optional[str]) -> None:
    """ValueError unless `normalise` and `case`, when given, are the saved
    normalisation and case policy of `what` (a saved tagger, a file)."""
    if normalise is not None:
        wanted = Normaliser(normalise).name
        if wanted != saved:
            raise ValueError("this %s was built with normalisation %r and cannot be used "
                             "with %r: its entities were normalised otherwise than the texts "
                             "would be; rebuild it, or load it with %r"
                             % (what, saved, wanted, saved))
    if case is not None:
        check_case(case)
        if case != saved_case:
            raise ValueError("this %s was built with case policy %r and cannot be used "
                             "with %r; rebuild it, or load it with %r"
                             % (what, saved_case, case, saved_case))


def _damaged(why: object) -> ValueError:
    return ValueError("saved tagger: damaged (%s)" % (why,))


def _opened(data: bytes) -> Any:
    """(header, the gazetteer's saved form) of a saved tagger whose check
    value holds, the header's fields checked; ValueError otherwise."""
    if data[:len(MAGIC)] != MAGIC:
        raise ValueError("not a saved tagger (no %r at the start)" % MAGIC)
    body = len(MAGIC) + _SEALED.size
    if data[body - 4:body - 4 + len(_FIRST_FORM)] == _FIRST_FORM:
        raise ValueError("saved tagger: saved by an older version, with no check value: build "
                         "it again and save it again")
    if len(data) < body + _CHECK.size:
        raise _damaged("cut short: %d bytes" % len(data))
    view = memoryview(data)
    (check,) = _CHECK.unpack(view[-_CHECK.size:])
    if zlib.crc32(view[:-_CHECK.size]) != check:
        raise _damaged("its check value does not match: cut short or changed")
    version, size = _SEALED.unpack(view[len(MAGIC):body])
    if version != VERSION:
        raise ValueError("saved tagger: format version %d; this version reads %d"
                         % (version, VERSION))
    if size > len(data) - body - _CHECK.size:
        raise _damaged("its header is longer than the form")
    try:
        header = json.loads(bytes(view[body:body + size]).decode("utf-8"))
    except (ValueError, RecursionError) as exc:
        raise _damaged("its header is not JSON: %s" % exc)
    if not isinstance(header, dict) or sorted(header) not in (_HEADER_FIELDS, _HEADER_FIELDS_CASED):
        raise _damaged("its header's fields are not %s" % ", ".join(_HEADER_FIELDS_CASED))
    if header.get("case", IGNORE) not in CASES:
        raise _damaged("no case policy is named %r" % (header["case"],))
    name = header["normalisation"]
    try:
        canonical = isinstance(name, str) and Normaliser(name).name == name
    except ScanError:
        canonical = False
    if not canonical:
        raise _damaged("no normalisation is named %r" % (name,))
    skipped = header["skipped"]
    if type(skipped) is not int or skipped < 0:
        raise _damaged("%r entities left out" % (skipped,))
    return header, bytes(view[body + size:-_CHECK.size])
