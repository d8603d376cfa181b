"""Tagger: a gazetteer of the scanner extension with a normalisation and the
entities' spellings and payloads; spans of a text in one scan, and its own
saved form holding the normalisation beside the gazetteer's."""
import json
import struct

from skorvel_scanner import Gazetteer

from .collector import collector_paused
from .normalise import Normaliser, scan_key
from .payloads import MemoryPayloads, build_store, payloads_from_json
from .spans import Span, check_overlap, counts_of, leftmost_longest

MAGIC = b"SKVTAGR\n"
VERSION = 1


class Tagger(object):
    """Finds entities in texts normalised as the entities were.

    from_sources((name, payload) pairs, normalise, ...) builds one; spans(text)
    gives every occurrence with offsets into the original text; find_all(text)
    the set the gazetteer finds in the normalised text, as find_all names it.
    """

    def __init__(self, gazetteer, normaliser, payloads, skipped=0):
        self.gazetteer = gazetteer
        self.normaliser = normaliser
        self.payloads = payloads
        self.skipped = skipped  # entities left out: nothing left, or over the window

    @classmethod
    def from_sources(cls, sources, normalise="none", error_rate=0.001, exact=True, store=None,
                     window=None, keyed_as=None):
        """A Tagger of (name, payload) pairs. `store`: the path of an SQLite
        payload store to build (else payloads stay in memory); `window`: the
        most words an entity may have to be found (longer ones are left out
        and counted in `skipped`); `keyed_as`: texts, one per source, keyed
        in place of the names (a name as a tokenizer cuts it)."""
        with collector_paused():
            return cls._from_sources(sources, normalise, error_rate, exact, store, window,
                                     keyed_as)

    @classmethod
    def _from_sources(cls, sources, normalise, error_rate, exact, store, window, keyed_as):
        normaliser = Normaliser(normalise)
        sources = sources if isinstance(sources, list) else list(sources)
        names = [n for n, _ in sources]  # every source a pair, or ValueError
        keys = normaliser.keys(keyed_as if keyed_as is not None else names)
        del names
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
            payloads = build_store(store, ((k, n, p) for k, (n, p) in zip(keys, kept)))
        else:
            payloads = MemoryPayloads.of(keys, kept)
            gazetteer = Gazetteer.from_entities(list(payloads.by_key), error_rate, exact)
        return cls(gazetteer, normaliser, payloads, skipped)

    @property
    def normalisation(self):
        return self.normaliser.name

    def __reduce__(self):
        return (Tagger, (self.gazetteer, self.normaliser, self.payloads, self.skipped))

    def find_all(self, text):
        """The gazetteer's answer on the normalised text (find_all's, with
        the exact set on)."""
        return self.gazetteer.scan(self.normaliser.normalise(text)[0])

    def _hits(self, text):
        normalised, origin = self.normaliser.normalise(text)
        return normalised, origin, self.gazetteer.scan(normalised, positions=True)

    def spans(self, text, overlap="all"):
        """Every occurrence in `text` (see Span), in text order; `overlap`
        "longest" keeps the leftmost-longest ones that do not overlap. An
        occurrence whose key holds no entity (a Bloom false positive, only
        without the exact set) is left out."""
        check_overlap(overlap)
        normalised, origin, hits = self._hits(text)
        if not hits:
            return []
        if overlap == "longest":
            hits = leftmost_longest(hits)
        lowered = normalised.lower()
        lower_map = None
        if len(lowered) != len(normalised):
            # The scan's offsets index the lowered text; a few characters
            # ("İ") lower to two.
            lower_map = []
            for at, ch in enumerate(normalised):
                lower_map.extend([at] * len(ch.lower()))
            lower_map.append(len(normalised))
        if lower_map is None and origin is None:
            keyed = [(scan_key(lowered, first, end), first, end) for _, _, _, first, end in hits]
        else:
            keyed = []
            for _, _, _, first, end in hits:
                key = scan_key(lowered, first, end)
                if lower_map is not None:
                    first, end = lower_map[first], lower_map[end - 1] + 1
                if origin is not None:
                    first, end = origin[0][first], origin[1][end - 1]
                keyed.append((key, first, end))
        entries = self.payloads.lookup(set(k for k, _, _ in keyed))
        # tuple.__new__: a namedtuple's own __new__ is a Python call per span.
        new = tuple.__new__
        return [new(Span, (first, end, text[first:end], name, payload, key))
                for key, first, end in keyed for name, payload in entries[key]]

    def entities(self, text, overlap="all"):
        """The set of entities (as written) that spans(text, overlap) names,
        without making the spans: a record that lists only entities needs
        one key per distinct occurrence, not a Span per occurrence."""
        check_overlap(overlap)
        normalised, _, hits = self._hits(text)
        if not hits:
            return set()
        if overlap == "longest":
            hits = leftmost_longest(hits)
        lowered = normalised.lower()
        # Offsets index the lowered text, which is all a key needs.
        runs = set([lowered[h[3]:h[4]] for h in hits])
        keys = set([scan_key(run, 0, len(run)) for run in runs])
        found = set()
        for entries in self.payloads.lookup(keys).values():
            found.update(name for name, _ in entries)
        return found

    def annotate(self, text, overlap="all"):
        """(spans, counts per entity) of one scan."""
        spans = self.spans(text, overlap)
        return spans, counts_of(spans)

    # The saved form: MAGIC, a 4-byte header length, the header (JSON: the
    # version, the normalisation, the payloads), the gazetteer's own form.
    def to_bytes(self):
        header = json.dumps({"version": VERSION, "normalisation": self.normalisation,
                             "skipped": self.skipped, "payloads": self.payloads.to_json()},
                            ensure_ascii=False).encode("utf-8")
        return MAGIC + struct.pack("<I", len(header)) + header + self.gazetteer.to_bytes()

    @classmethod
    def from_bytes(cls, data, normalise=None):
        """The Tagger to_bytes saved. `normalise`, when given, must be the
        normalisation it was built with: ValueError otherwise."""
        if data[:len(MAGIC)] != MAGIC or len(data) < len(MAGIC) + 4:
            raise ValueError("not a saved tagger (no %r at the start)" % MAGIC)
        at = len(MAGIC) + 4
        (size,) = struct.unpack("<I", data[len(MAGIC):at])
        try:
            header = json.loads(data[at:at + size].decode("utf-8"))
        except ValueError as exc:
            raise ValueError("saved tagger: a damaged header (%s)" % exc)
        if header.get("version") != VERSION:
            raise ValueError("saved tagger: version %r, this reads %d" % (header.get("version"), VERSION))
        saved = header["normalisation"]
        if normalise is not None:
            wanted = Normaliser(normalise).name
            if wanted != saved:
                raise ValueError("this tagger was built with normalisation %r and cannot be used "
                                 "with %r: its entities were normalised otherwise than the texts "
                                 "would be; rebuild it, or load it with %r" % (saved, wanted, saved))
        gazetteer = Gazetteer.from_bytes(data[at + size:])
        return cls(gazetteer, Normaliser(saved), payloads_from_json(header["payloads"]),
                   header.get("skipped", 0))

    def save(self, path):
        with open(path, "wb") as fh:
            fh.write(self.to_bytes())

    @classmethod
    def load(cls, path, normalise=None):
        with open(path, "rb") as fh:
            return cls.from_bytes(fh.read(), normalise)
