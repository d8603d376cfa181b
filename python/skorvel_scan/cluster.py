"""Task functions for clusters (Dask, Spark) whose workers are handed the
filter, or its pickle, with every task; and the packing of their results."""
import io
import pickle
from typing import Any, Collection, Iterable, List, Optional, Sequence, Set, Tuple, Union

from .answers import Finder, answer_of
from .collector import collector_paused
from .decode import decode
from .records import record_of

# How names travel: (text, apart), see join_names.
Joined = Tuple[str, Tuple[Tuple[int, str], ...]]
# How a list of sets travels: (counts, text, apart), see pack_found.
Packed = Tuple[List[int], str, Tuple[Tuple[int, str], ...]]
# A finder, or its pickle (see filter_from).
Shipped = Union[Finder, bytes]


def find_in_texts(texts: Iterable[str], bloom: Finder) -> List[Set[str]]:
    """The answer of `bloom` (see answers.answer_of) for each text: the task
    of a cluster that is sent texts."""
    answer = answer_of(bloom)
    return [answer(t) for t in texts]


def find_in_files(paths: Iterable[str], bloom: Finder) -> List[Set[str]]:
    """The answer of `bloom` (see answers.answer_of) for each UTF-8 file,
    read where this runs: the task of a cluster whose workers see the files.
    Raises on an unreadable file."""
    answer = answer_of(bloom)
    found = []
    for path in paths:
        with io.open(path, "rb") as fh:
            found.append(answer(decode(fh.read())))
    return found


def run_task(task: Any, bloom: Shipped) -> Any:
    """task.run with the filter or its pickle (see filter_from): the task
    function of the cluster tools, whose tasks are the command's own."""
    return task.run(filter_from(bloom))


def json_lines_of_files(paths: Iterable[str], bloom: Shipped) -> bytes:
    """The JSON lines that skorvel-scan writes for these UTF-8 files, each
    named by its path, as one bytes object: the task of a cluster whose
    workers see the files and whose results go to a file, which then needs
    no set of entities made where they are gathered. `bloom` may be the
    filter's pickle (see filter_from), or an Annotator (or its pickle) for
    the command's lines with spans and counts. Raises on an unreadable file."""
    bloom = filter_from(bloom)
    lines: List[str] = []
    for path in paths:
        with io.open(path, "rb") as fh:
            lines.append(record_of(bloom, path, decode(fh.read())))
    return "".join(lines).encode("utf-8")


def pack_found(found: Iterable[Collection[str]]) -> Packed:
    """A list of sets of entities as (counts, text, apart) for sending: how
    many entities belong to each set, and the entities themselves as
    join_names gives them. One string and a few integers pickle, travel and
    unpickle many times faster than thousands of small strings in sets; on a
    cluster that unpickling otherwise falls to the one process that gathers
    every result."""
    counts: List[int] = []
    flat: List[str] = []
    for entities in found:
        counts.append(len(entities))
        flat.extend(entities)
    return (counts,) + join_names(flat)


def unpack_found(packed: Packed) -> List[Set[str]]:
    """The list of sets that pack_found was given."""
    counts, text, apart = packed
    flat = split_names(text, apart, sum(counts))
    found: List[Set[str]] = []
    at = 0
    for count in counts:
        found.append(set(flat[at:at + count]))
        at += count
    return found


def join_names(names: Sequence[str]) -> Joined:
    """A list of names as (text, apart): the names joined by line feeds, and
    ((index, name), ...) for the few that hold a line feed themselves (an
    entity file's "New\\nYork"), which are left empty in the text. Any name,
    NUL and lone surrogates included, comes back from split_names as it was,
    and the usual case still costs one join."""
    text = "\n".join(names)
    if text.count("\n") == max(0, len(names) - 1):
        return text, ()
    apart = tuple((at, name) for at, name in enumerate(names) if "\n" in name)
    kept = list(names)
    for at, _ in apart:
        kept[at] = ""
    return "\n".join(kept), apart


def split_names(text: str, apart: Iterable[Tuple[int, str]], count: int) -> List[str]:
    """The list of `count` names that join_names made (text, apart) of."""
    names: List[str] = text.split("\n") if count else []
    for at, name in apart:
        names[at] = name
    return names


# The last filter pickle seen in this process and its filter, as one pair
# replaced whole, so that threads of one worker never see a mixed pair.
_last_unpickled: List[Tuple[Optional[bytes], Finder]] = [(None, None)]


def filter_from(bloom_or_pickle: Shipped) -> Finder:
    """A filter, or the filter a pickle (bytes) holds, unpickled once per
    process for as long as the same bytes object keeps coming: a cluster
    worker hands every task the one copy it holds. Sending a pickle made
    once is much faster than letting a cluster pickle the filter for every
    worker (1.4 s against 0.15 s for 8 Dask workers and a 5 MB filter).
    Keyed by the bytes object itself, which the cache keeps alive, so
    another pickle always gets its own filter."""
    if not isinstance(bloom_or_pickle, bytes):
        return bloom_or_pickle
    pickled, bloom = _last_unpickled[0]
    if pickled is not bloom_or_pickle:
        # An Annotator's payloads are hundreds of thousands of small
        # objects: the collections they set off more than doubled the time.
        with collector_paused():
            bloom = pickle.loads(bloom_or_pickle)
        _last_unpickled[0] = (bloom_or_pickle, bloom)
    return bloom


def load_filter(bloom_or_pickle: Shipped) -> None:
    """Unpickles the filter here now (see filter_from) rather than at this
    process's first task; returns nothing, so that nothing travels back. A
    tool runs it once on every worker before its tasks."""
    filter_from(bloom_or_pickle)


def find_in_files_packed(paths: Iterable[str], bloom: Shipped) -> Packed:
    """find_in_files, packed by pack_found for the trip back; `bloom` may
    be the filter's pickle (see filter_from)."""
    return pack_found(find_in_files(paths, filter_from(bloom)))


def find_in_texts_packed(texts: Sequence[str], bloom: Shipped) -> Packed:
    """find_in_texts, packed by pack_found for the trip back; `bloom` may
    be the filter's pickle (see filter_from). A finder that packs its own
    answers (a Search) is asked to."""
    bloom = filter_from(bloom)
    packed = getattr(bloom, "names_packed", None)
    if packed is not None:
        own: Packed = packed(texts)
        return own
    return pack_found(find_in_texts(texts, bloom))
