"""Annotator: a Tagger with the command's choice of what a record carries
(spans, counts, overlap policy), as one picklable value that workers,
clusters and this process all use alike (see records.record_of)."""
import collections
from typing import TYPE_CHECKING, Optional, Set

from .answers import deprecated
from .records import json_record
from .spans import check_overlap, names_of

if TYPE_CHECKING:
    from .tagger import Tagger


class Annotator(collections.namedtuple("Annotator", "tagger spans overlap counts")):
    __slots__ = ()

    def __new__(cls, tagger: "Tagger", spans: bool = False, overlap: str = "all",
                counts: bool = False) -> "Annotator":
        check_overlap(overlap)
        return super(Annotator, cls).__new__(cls, tagger, bool(spans), overlap, bool(counts))

    @property
    def sliding_window_max_size(self) -> int:
        """The window, as the filter's property of that name gives it."""
        window: int = self.tagger.gazetteer.window
        return window

    @property
    def splittable(self) -> bool:
        """Whether a document's answer is the union of its pieces' answers:
        not for spans (offsets), counts (overlaps counted twice) or the
        longest-match policy (a piece sees less of its neighbours)."""
        return not (self.spans or self.counts) and self.overlap == "all"

    answer = "entities"

    def entities(self, text: str) -> Set[str]:
        """The entities found, as the entity file wrote them."""
        found: Set[str] = self.tagger.entities(text, self.overlap)
        return found

    find_all = deprecated("find_all", "entities")

    def record(self, name: str, text: str, line: Optional[int] = None) -> str:
        if not (self.spans or self.counts):
            return json_record(name, self.tagger.entities(text, self.overlap), line)
        spans, counts = self.tagger.annotate(text, self.overlap)
        return json_record(name, names_of(spans), line,
                           spans if self.spans else None, counts if self.counts else None)
