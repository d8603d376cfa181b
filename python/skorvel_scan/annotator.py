"""Annotator: a Tagger with the command's choice of what a record carries
(spans, counts, overlap policy), as one picklable value that workers,
clusters and this process all use alike (see records.record_of)."""
import collections

from .answers import deprecated
from .records import json_record
from .spans import check_overlap, names_of


class Annotator(collections.namedtuple("Annotator", "tagger spans overlap counts")):
    __slots__ = ()

    def __new__(cls, tagger, spans=False, overlap="all", counts=False):
        check_overlap(overlap)
        return super(Annotator, cls).__new__(cls, tagger, bool(spans), overlap, bool(counts))

    @property
    def sliding_window_max_size(self):
        """The window, as the filter's property of that name gives it."""
        return self.tagger.gazetteer.window

    @property
    def splittable(self):
        """Whether a document's answer is the union of its pieces' answers:
        not for spans (offsets), counts (overlaps counted twice) or the
        longest-match policy (a piece sees less of its neighbours)."""
        return not (self.spans or self.counts) and self.overlap == "all"

    answer = "entities"

    def entities(self, text):
        """The entities found, as the entity file wrote them."""
        return self.tagger.entities(text, self.overlap)

    find_all = deprecated("find_all", "entities")

    def record(self, name, text, line=None):
        if not (self.spans or self.counts):
            return json_record(name, self.tagger.entities(text, self.overlap), line)
        spans, counts = self.tagger.annotate(text, self.overlap)
        return json_record(name, names_of(spans), line,
                           spans if self.spans else None, counts if self.counts else None)
