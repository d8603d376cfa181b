"""A spaCy pipeline component that finds a gazetteer's entities in a doc's
tokens (pip install skorvel[spacy]):

    import spacy, skorvel_scan.spacy_component
    nlp = spacy.blank("en")
    ruler = nlp.add_pipe("skorvel_entities", config={"write_ents": True})
    ruler.set_entities([("Paris", {"id": "2988507", "label": "GPE"})])
    doc = nlp("I flew from Paris.")   # doc.spans["skorvel"], doc.ents

The doc's tokens, joined by single spaces, are what is scanned, so spaCy's
tokenizer decides what a word is. Entities are normalised as the text is
(punctuation by default, which cuts names where the tokenizer mostly does);
with tokenize_entities they are also run through the pipeline's tokenizer
when set, so that both sides are cut alike even where the tokenizer splits
inside a word ("don't"), at the price of the tokenizer's time. Found occurrences
that start and end at token boundaries become token spans (one found inside
a token, as punctuation normalisation can find "york" in a URL, is left
out): every one in doc.spans[spans_key], the payload's `id_column` in the
span's id and `label_column` (else `default_label`) its label; with
write_ents the leftmost-longest ones (the Tagger's rule, on tokens) that
overlap no entity already there are added to doc.ents. `case` is the
Tagger's case policy (skorvel_scan.case). A name on several rows gives one
span per occurrence: its id and label are the first row's (in the order
the entities were set) that the case policy keeps; the others' payloads
are in the Tagger's Span.rows.
"""
import os
import shutil
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from spacy.language import Language
from spacy.tokens import Span

from . import defaults
from .collector import collector_paused
from .spans import leftmost_longest
from .tagger import Tagger

FACTORY = "skorvel_entities"
_SAVED = "tagger.skvtag"
_FILE = "gazetteer.skg"


# spaCy's types are its own (an optional extra, not installed to check these).
@Language.factory(FACTORY, default_config={  # type: ignore[untyped-decorator, misc]
    "spans_key": "skorvel", "write_ents": False, "label_column": "label",
    "default_label": "ENTITY", "id_column": "id", "normalise": defaults.NORMALISE,
    "tokenize_entities": False, "error_rate": 0.001, "case": defaults.CASE})
# Any: spaCy validates a factory's config by its annotations; these take what
# they took before annotations.
def make_component(nlp: Any, name: Any, spans_key: Any, write_ents: Any, label_column: Any,
                   default_label: Any, id_column: Any, normalise: Any, tokenize_entities: Any,
                   error_rate: Any, case: Any) -> "SkorvelEntities":
    return SkorvelEntities(nlp, name, spans_key, write_ents, label_column, default_label, id_column,
                           normalise, tokenize_entities, error_rate, case)


class SkorvelEntities(object):
    def __init__(self, nlp: Any, name: str, spans_key: str, write_ents: bool, label_column: str,
                 default_label: str, id_column: str, normalise: str, tokenize_entities: bool,
                 error_rate: float, case: str = defaults.CASE) -> None:
        self.nlp = nlp
        self.name = name
        self.spans_key = spans_key
        self.write_ents = write_ents
        self.label_column = label_column
        self.default_label = default_label
        self.id_column = id_column
        self.normalise = normalise
        self.tokenize_entities = tokenize_entities
        self.error_rate = error_rate
        self.case = case
        self.tagger = Tagger.from_sources([], normalise, error_rate, case=case)

    def set_entities(self, entities: Iterable[Union[str, Sequence[Any]]],
                     store: Optional[str] = None) -> None:
        """Replaces the entities: names, or (name, payload dict) pairs."""
        with collector_paused():
            self._set_entities(entities, store)

    def _set_entities(self, entities: Iterable[Union[str, Sequence[Any]]],
                      store: Optional[str]) -> None:
        entities = entities if isinstance(entities, list) else list(entities)
        if set(map(type, entities)) == {tuple} and set(map(len, entities)) == {2}:
            pairs: List[Any] = entities  # checked in C: already what the Tagger takes
        else:
            pairs = [(e, {}) if isinstance(e, str) else (e[0], e[1]) for e in entities]
        keyed_as = None
        if self.tokenize_entities:
            keyed_as = (" ".join(t.text for t in doc)
                        for doc in self.nlp.tokenizer.pipe([n for n, _ in pairs], batch_size=4096))
        self.tagger = Tagger.from_sources(pairs, self.normalise, self.error_rate, store=store,
                                          keyed_as=keyed_as, case=self.case)

    def open_file(self, path: str) -> None:
        """Replaces the entities by those of the gazetteer file at `path`,
        which must have been built with this component's normalisation and
        case policy (ValueError otherwise)."""
        self.tagger = Tagger.open(path, self.normalise, self.case)

    def _file(self) -> Optional[str]:
        """The path of the gazetteer file the entities come from, if any."""
        path: Optional[str] = getattr(self.tagger.gazetteer, "path", None)
        return path

    def __call__(self, doc: Any) -> Any:
        words = [t.text for t in doc]
        first_of: Dict[int, int] = {}
        last_of: Dict[int, int] = {}
        at = 0
        for i, word in enumerate(words):
            first_of[at] = i
            at += len(word)
            last_of[at] = i
            at += 1
        spans: List[Any] = []
        for found in self.tagger.spans(" ".join(words)):
            # A match that starts or ends inside a token is not one of the
            # doc's words: stretched to whole tokens it would name text the
            # entity does not hold (a URL holding "york").
            first = first_of.get(found.start)
            last = last_of.get(found.end)
            if first is None or last is None:
                continue
            payload = found.payload or {}
            label = str(payload.get(self.label_column) or self.default_label)
            span = Span(doc, first, last + 1, label=label)
            ident = payload.get(self.id_column)
            if ident is not None:
                span.id_ = str(ident)
            spans.append(span)
        doc.spans[self.spans_key] = spans
        if self.write_ents and spans:
            taken = set(i for ent in doc.ents for i in range(ent.start, ent.end))
            # The Tagger's overlap rule, on tokens: leftmost-longest.
            kept = leftmost_longest((span, span.start, span.end) for span in spans
                                    if not taken.intersection(range(span.start, span.end)))
            doc.ents = sorted(list(doc.ents) + [span for span, _, _ in kept],
                              key=lambda span: span.start)
        return doc

    def to_disk(self, path: Any, exclude: Tuple[str, ...] = tuple()) -> None:
        folder = str(path)
        os.makedirs(folder, exist_ok=True)
        source = self._file()
        saved, mapped = os.path.join(folder, _SAVED), os.path.join(folder, _FILE)
        # One form in the folder, as from_disk takes the file first.
        stale = mapped if source is None else saved
        if os.path.lexists(stale):
            os.remove(stale)
        if source is None:
            self.tagger.save(saved)
            return
        if os.path.exists(mapped) and os.path.samefile(source, mapped):
            return  # saved where it was opened from
        part = mapped + ".part"
        try:
            os.link(source, part)
        except OSError:
            shutil.copyfile(source, part)
        os.replace(part, mapped)

    def from_disk(self, path: Any, exclude: Tuple[str, ...] = tuple()) -> "SkorvelEntities":
        mapped = os.path.join(str(path), _FILE)
        if os.path.exists(mapped):
            self.open_file(mapped)
        else:
            self.tagger = Tagger.load(os.path.join(str(path), _SAVED), self.normalise, self.case)
        return self

    def to_bytes(self, exclude: Tuple[str, ...] = tuple()) -> bytes:
        if self._file() is not None:
            raise ValueError("the entities come from the gazetteer file %s, which is not copied "
                             "into bytes: save the pipeline with to_disk, which copies the file"
                             % self._file())
        return self.tagger.to_bytes()

    def from_bytes(self, data: bytes, exclude: Tuple[str, ...] = tuple()) -> "SkorvelEntities":
        self.tagger = Tagger.from_bytes(data, self.normalise, self.case)
        return self
