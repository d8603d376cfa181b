"""Occurrences found in a text, and the overlap policies over them."""
import collections
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple, TypeVar

Hit = TypeVar("Hit", bound=Sequence[Any])

OVERLAPS = ("all", "longest")


def check_overlap(overlap: str) -> None:
    """Raises ValueError unless `overlap` is one of OVERLAPS."""
    if overlap not in OVERLAPS:
        raise ValueError("overlap must be one of %s, not %r" % (", ".join(OVERLAPS), overlap))


class Span(collections.namedtuple("Span", "start end text entity payload key rows")):
    """One occurrence: `start`/`end` are character offsets into the original
    text (end exclusive), `text` is text[start:end], `key` the normalised key
    it was matched by. `rows` holds every entity row of that key the case
    policy keeps, as (name as the entity file wrote it, payload) pairs in
    file order; `entity` and `payload` are the first of them (a list that
    gives one name on several rows, four Cambridges, gives one Span whose
    rows hold the four payloads). Made without `rows`, a Span has the one
    row (entity, payload)."""
    __slots__ = ()

    def __new__(cls, start: int, end: int, text: str, entity: str, payload: Any, key: str,
                rows: Optional[Tuple[Tuple[str, Any], ...]] = None) -> "Span":
        if rows is None:
            rows = ((entity, payload),)
        return tuple.__new__(cls, (start, end, text, entity, payload, key, rows))

    def to_json(self) -> Dict[str, Any]:
        """The span's JSON object; with several rows, "rows" lists them all
        (the first is the span's own entity and payload)."""
        out = {"start": self.start, "end": self.end, "text": self.text,
               "entity": self.entity, "payload": self.payload}
        if len(self.rows) > 1:
            out["rows"] = [{"entity": name, "payload": payload} for name, payload in self.rows]
        return out


def leftmost_longest(hits: Iterable[Hit]) -> List[Hit]:
    """The hits (tuples whose [1] and [2] are the first and end word) that
    leftmost-longest selection keeps: from the left, the longest occurrence
    starting at each word, none overlapping one kept before it."""
    kept: List[Hit] = []
    reach = -1
    for hit in sorted(hits, key=lambda h: (h[1], -h[2])):
        if hit[1] >= reach:
            kept.append(hit)
            reach = hit[2]
    return kept


def counts_of(spans: Iterable[Span]) -> Dict[str, int]:
    """Occurrences per entity (as written), for the spans given: each name
    once per occurrence, however many of its rows the span holds."""
    counts: collections.Counter[str] = collections.Counter()
    for span in spans:
        if len(span.rows) == 1:
            counts[span.entity] += 1
        else:
            counts.update(set(name for name, _ in span.rows))
    return dict(counts)


def names_of(spans: Iterable[Span]) -> Set[str]:
    """The set of entities (as written) the spans name, every row's."""
    return set(name for span in spans for name, _ in span.rows)
