"""What finds the entities of a scan, made from the entity file and the
options the command and the example tools share: a Search (the names
found, by the native scanner) for a list of names scanned as they are,
else an Annotator (normalisation, spellings, payloads, spans, counts).

Both are picklable values that answer a text (see answers.answer_of) and
have the window
(`sliding_window_max_size`, as the filter names it), so a ScanPool, a
cluster and this process run the same tasks with either.
"""
import argparse
import collections
from typing import Callable, Iterable, Optional, Sequence, Set, Union

from skorvel_scanner import Gazetteer

from .annotator import Annotator
from .answers import deprecated
from .case import IGNORE
from .cluster import Packed, join_names
from .collector import collector_paused
from .entities import longer_than, read_entities, unreachable_by_spacing
from .errors import ScanError
from .normalise import parse_modes
from .progress import Progress, plural
from .sources import guess_format, read_sources
from .tagger import Tagger


class Search(collections.namedtuple("Search", "gazetteer")):
    """The names found in each text, by the gazetteer's scanner: the filter's
    find_all with the exact set on; without it, find_all's minus some of its
    Bloom false positives (every entity that occurs is still found)."""
    __slots__ = ()
    splittable = True

    @property
    def sliding_window_max_size(self) -> int:
        window: int = self.gazetteer.window
        return window

    answer = "names"

    def names(self, text: str) -> Set[str]:
        """The names of the entity file found in `text`."""
        found: Set[str] = self.gazetteer.scan(text)
        return found

    def names_packed(self, texts: Iterable[str]) -> Packed:
        """pack_found (skorvel_scan.cluster) of the names of each text, made
        without a set per text."""
        counts, names = self.gazetteer.scan_many(texts, packed=True)
        return (counts,) + join_names(names)

    find_all = deprecated("find_all", "names")
    find_all_packed = deprecated("find_all_packed", "names_packed")


def build_search(entities: Sequence[str], error_rate: float = 0.001, exact: bool = True,
                 window: Optional[int] = None) -> Search:
    """A Search of `entities` (a list of names, as an entity file gives
    them); with `window`, entities of more words are left out, since runs
    that long are never tested."""
    if window is not None:
        entities = [e for e in entities if len(e.split()) <= window]
    return Search(Gazetteer.from_entities(entities, error_rate, exact))


def plain(args: argparse.Namespace) -> bool:
    """Whether the scan is find_all's own, as before normalisation, case
    policies and spans."""
    return (parse_modes(args.normalise) == "none" and args.case == IGNORE
            and not (args.spans or args.counts)
            and args.overlap == "all" and args.payload_store is None and args.names_column is None
            and (args.format or guess_format(args.entity_file)) == "lines")


def load_finder(args: argparse.Namespace, warn: Callable[[str], None],
                progress: Optional[Progress] = None) -> Union[Search, Annotator]:
    """What finds the entities the arguments ask for: a Search or an
    Annotator. `warn(message)` is told what the entity file puts out of
    reach; `progress`, when given, shows the reading."""
    with collector_paused():
        return _load_finder(args, warn, progress)


def _load_finder(args: argparse.Namespace, warn: Callable[[str], None],
                 progress: Optional[Progress]) -> Union[Search, Annotator]:
    if plain(args):
        return _load_search(args, warn, progress)
    sources = read_sources(args.entity_file, args.names_column, args.format,
                           args.collapse_whitespace)
    if not sources:
        warn("%s holds no entity: nothing will be found" % args.entity_file)
    try:
        tagger = Tagger.from_sources(sources, args.normalise, args.error_rate, not args.bloom_only,
                                     args.payload_store, args.window, case=args.case)
    except (ValueError, OverflowError, UnicodeError) as exc:
        raise ScanError("%s: cannot load the entities: %s" % (args.entity_file, exc))
    if tagger.skipped:
        warn("%s left out: no word of them is left after normalisation%s"
             % (plural(tagger.skipped, "entity is", "entities are"),
                "" if args.window is None else ", or they have more than %s"
                % plural(args.window, "word", "words")))
    return Annotator(tagger, args.spans, args.overlap, args.counts)


def _load_search(args: argparse.Namespace, warn: Callable[[str], None],
                 progress: Optional[Progress]) -> Search:
    entities = read_entities(args.entity_file, args.collapse_whitespace, progress)
    if progress is not None:
        progress.clear()
    if not entities:
        warn("%s holds no entity: nothing will be found" % args.entity_file)
    if not args.collapse_whitespace:
        spaced = unreachable_by_spacing(entities)
        if spaced:
            warn("%s a tab, a line break or several spaces between words and will never be "
                 "found (see --collapse-whitespace)"
                 % plural(spaced, "entity has", "entities have"))
    if args.window is not None:
        beyond = longer_than(entities, args.window)
        if beyond:
            warn("--window %d puts %d of %s out of reach (those of more than %s)"
                 % (args.window, beyond, plural(len(entities), "entity", "entities"),
                    plural(args.window, "word", "words")))
    try:
        return build_search(entities, args.error_rate, not args.bloom_only, args.window)
    except (ValueError, OverflowError, UnicodeError) as exc:
        raise ScanError("%s: cannot load the entities: %s" % (args.entity_file, exc))
