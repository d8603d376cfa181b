"""Occurrences found in a text, and the overlap policies over them."""
import collections

OVERLAPS = ("all", "longest")


def check_overlap(overlap):
    """Raises ValueError unless `overlap` is one of OVERLAPS."""
    if overlap not in OVERLAPS:
        raise ValueError("overlap must be one of %s, not %r" % (", ".join(OVERLAPS), overlap))


class Span(collections.namedtuple("Span", "start end text entity payload key")):
    """One occurrence of one entity: `start`/`end` are character offsets into
    the original text (end exclusive), `text` is text[start:end], `entity`
    the name as the entity file wrote it, `payload` its other columns and
    `key` the normalised key both were matched by. Entities sharing a key
    give one Span each for the same occurrence, in file order."""
    __slots__ = ()

    def to_json(self):
        return {"start": self.start, "end": self.end, "text": self.text,
                "entity": self.entity, "payload": self.payload}


def leftmost_longest(hits):
    """The hits (tuples whose [1] and [2] are the first and end word) that
    leftmost-longest selection keeps: from the left, the longest occurrence
    starting at each word, none overlapping one kept before it."""
    kept, reach = [], -1
    for hit in sorted(hits, key=lambda h: (h[1], -h[2])):
        if hit[1] >= reach:
            kept.append(hit)
            reach = hit[2]
    return kept


def counts_of(spans):
    """Occurrences per entity (as written), for the spans given."""
    return dict(collections.Counter(s.entity for s in spans))
