"""build_file: a gazetteer file built from an entity file by streaming.

The file is cut into pieces of bounded size, each read by the rules of
skorvel_scan.sources, its names keyed as Tagger.from_sources keys them,
its rows encoded (rows.py), sorted by key and written as a run file; the
native writer then merges the runs, in file order, into the gazetteer
file. Lines, TSV and JSON Lines files are cut at line starts and each
piece read where it is turned into a run, on `workers` processes; a CSV
file (whose quoted fields may hold line ends) or a stream is read in
order here and sent in batches. Memory is bounded by the piece size times
the workers, never the whole list."""
import io
import multiprocessing
import os
import shutil
import stat
import sys
import tempfile
import time
from itertools import islice
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import skorvel_scanner

from .. import defaults
from ..case import check_case
from ..errors import ScanError
from ..normalise import Normaliser
from ..output import _take_over, resolve_links
from ..pool import default_start_method, default_workers
from ..signals import as_a_worker
from ..version import __version__
from ..sources import Source, check_format, iter_sources, names_at, read_header, stream_sources
from . import rows
from .meta import MAGIC, make_meta, read_meta
from .runs import Entry, write_run

# Input bytes per piece (lines, TSV, JSON Lines) and rows per batch (CSV,
# streams): each is one run file, and what one worker holds at a time.
PIECE_BYTES = 8 << 20
PIECE_ROWS = 1 << 18
# Rows keyed at a time.
_SLICE = 1 << 14
# Batches sent to the workers and not yet taken back, per worker.
_AHEAD = 2


class _Recipe(object):
    """How every piece is read and keyed: the same for each, sent once per piece."""

    def __init__(self, path: str, fmt: str, column: Optional[str], header: Optional[List[str]],
                 collapse: bool, normalise: str, window: Optional[int]) -> None:
        self.path = path
        self.fmt = fmt
        self.column = column
        self.header = header
        self.collapse = collapse
        self.normalise = normalise
        self.window = window
        self.columns = (None if header is None else
                        [h for i, h in enumerate(header) if i != names_at(path, header, column)])


def _run_of(recipe: _Recipe, sources: Iterable[Source], run_path: str) -> Tuple[int, int, int]:
    """Writes the run file of `sources`: (rows kept, rows skipped, keys).
    The sources are keyed a slice at a time: what a piece holds at once is
    its entries, not every row's name and payload as well."""
    keyed = Normaliser(recipe.normalise).keys
    encode = rows.RowWriter(recipe.columns).encode
    window = recipe.window
    entries: List[Entry] = []
    count = 0
    sources = iter(sources)
    while True:
        pairs = list(islice(sources, _SLICE))
        if not pairs:
            break
        count += len(pairs)
        keys = keyed([name for name, _ in pairs])
        entries.extend((key.encode("utf-8"), encode(key, name, payload))
                       for key, (name, payload) in zip(keys, pairs)
                       if key and (window is None or key.count(" ") < window))
    return len(entries), count - len(entries), write_run(run_path, entries)


def _piece_run(recipe: _Recipe, start: int, end: int, run_path: str) -> Tuple[int, int, int]:
    """_run_of the bytes [start, end) of the entity file, a piece of whole lines."""
    with io.open(recipe.path, "rb") as stream:
        stream.seek(start)
        data = stream.read(end - start)
    # Lines before a later piece: any but 0, so a byte-order mark there is
    # the name's; an error's line is told by reading the file whole again.
    sources = stream_sources(recipe.path, io.BytesIO(data), recipe.fmt, recipe.column,
                             recipe.collapse, recipe.header, 0 if start == 0 else 1)
    return _run_of(recipe, sources, run_path)


def build_file(entities_path: Union[str, Sequence[str]], out_path: str, *,
               names_column: Optional[str] = None, fmt: Optional[str] = None,
               normalise: str = defaults.NORMALISE, case: str = defaults.CASE,
               error_rate: float = 0.001, window: Optional[int] = None,
               workers: Optional[int] = None, temp_dir: Optional[str] = None,
               collapse: bool = False) -> Dict[str, Any]:
    """Builds the gazetteer file `out_path` of the entity file
    `entities_path` ("-": standard input), whose names a Tagger opened from
    it (Tagger.open) finds as Tagger.from_sources finds them read from the
    same file with these options. `entities_path` may also be a list of
    paths, each an entity file or a gazetteer file (parts built apart, of
    this normalisation and case policy), merged in their order: a key's
    rows are those of the first input, then the next's. The file appears
    whole or not at all (an existing one keeps its mode); run files go to
    a folder made in `temp_dir` (default: beside `out_path`) and are
    removed. Returns what the writer reports ("keys", "prefixes", "bytes",
    "window") and "rows", "skipped", "runs", "seconds". ScanError naming
    the file for what cannot be read or written, or a part that differs;
    ValueError for a bad option."""
    check_case(case)
    if window is not None and (type(window) is not int or window < 1):
        raise ValueError("window must be a whole number of at least 1, not %r" % (window,))
    if not 0.0 < error_rate < 1.0:
        raise ValueError("error_rate must be between 0 and 1 (exclusive), not %r" % (error_rate,))
    paths = [entities_path] if isinstance(entities_path, str) else list(entities_path)
    if not paths:
        raise ValueError("no entity file or gazetteer file to build from")
    started = time.time()
    normaliser = Normaliser(normalise)
    # Each input's meta when it is a gazetteer file, else its format: every
    # part checked before anything is made.
    parts = [(path, _part_meta(path, normaliser.name, case)) for path in paths]
    formats = dict((path, check_format(path, names_column, fmt))
                   for path, meta in parts if meta is None)
    workers = workers or default_workers()
    target = resolve_links(out_path)
    existing = _existing(target)
    folder, name = os.path.split(os.path.abspath(target))
    runs_folder = tmp = None
    try:
        runs_folder = tempfile.mkdtemp(prefix=".%s." % name, suffix=".runs",
                                       dir=temp_dir or folder)
        inputs: List[str] = []
        columns: List[Tuple[str, Optional[List[str]]]] = []
        kept = skipped = runs = 0
        for number, (path, meta) in enumerate(parts):
            if meta is not None:
                inputs.append(path)
                columns.append((path, meta["columns"]))
                kept += meta.get("names", 0)
                skipped += meta["skipped"]
                continue
            own = os.path.join(runs_folder, str(number))
            os.mkdir(own)
            recipe, made = _runs(path, formats[path], names_column, collapse, normaliser.name,
                                 window, workers, own)
            inputs.extend(run for run, _, _ in made)
            columns.append((path, recipe.columns))
            kept += sum(count for _, count, _ in made)
            skipped += sum(count for _, _, count in made)
            runs += len(made)
        meta_bytes = make_meta(columns=_one_columns(columns), normalisation=normaliser.name,
                               case=case, error_rate=error_rate, skipped=skipped, names=kept,
                               window=window, source={"formats": sorted(set(formats.values())),
                                                      "names_column": names_column,
                                                      "collapse": collapse, "parts": len(paths)},
                               version=__version__)
        fd, tmp = tempfile.mkstemp(prefix=".%s." % name, suffix=".part", dir=folder)
        os.close(fd)
        try:
            built: Dict[str, Any] = dict(skorvel_scanner.write_gazetteer_file(
                tmp, inputs, meta_bytes, error_rate, workers))
        except ValueError as exc:
            raise ScanError("%s: cannot build the gazetteer file: %s" % (out_path, exc))
        fd = os.open(tmp, os.O_RDONLY)
        try:
            _take_over(fd, existing)
        finally:
            os.close(fd)
        os.replace(tmp, target)
        tmp = None
    except OSError as exc:
        # Named by the file asked for: the temporaries are the build's own.
        raise ScanError("%s: cannot write: %s" % (out_path, exc.strerror or exc))
    finally:
        # Nothing is left behind, whatever stopped the build.
        if tmp is not None:
            _remove(tmp)
        if runs_folder is not None:
            shutil.rmtree(runs_folder, ignore_errors=True)
    built.update(rows=kept, skipped=skipped, runs=runs, seconds=time.time() - started)
    return built


def _part_meta(path: str, normalisation: str, case: str) -> Optional[Dict[str, Any]]:
    """The meta of the gazetteer file at `path`, checked to be of this
    normalisation and case policy; None for an entity file. ScanError
    naming the file otherwise."""
    try:
        if path == "-" or not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with io.open(path, "rb") as fh:
            if fh.read(len(MAGIC)) != MAGIC:
                return None
        meta = read_meta(skorvel_scanner.Gazetteer.open(path).meta or b"")
    except OSError as exc:
        if isinstance(exc, FileNotFoundError):
            return None  # the entity file's reader names it
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
    except ValueError as exc:
        raise ScanError(str(exc) if path in str(exc) else "%s: %s" % (path, exc))
    for what, theirs, ours, option in (("normalisation", meta["normalisation"], normalisation,
                                        "--normalise"),
                                       ("case policy", meta["case"], case, "--case")):
        if theirs != ours:
            raise ScanError("%s: a gazetteer file built with %s %r cannot be merged into a "
                            "build with %r: give %s %s, or build it again"
                            % (path, what, theirs, ours, option, theirs))
    return meta


def _one_columns(columns: List[Tuple[str, Optional[List[str]]]]) -> Optional[List[str]]:
    """The columns every part's rows are read by: those of the parts that
    have any (rows of JSON read alike under any); ScanError naming a part
    whose columns differ."""
    named = [(path, own) for path, own in columns if own]
    for path, own in named[1:]:
        if own != named[0][1]:
            raise ScanError("%s: its columns (%s) are not those of %s (%s): the parts merged "
                            "into one file have one header"
                            % (path, ", ".join(own), named[0][0], ", ".join(named[0][1] or [])))
    return named[0][1] if named else (columns[0][1] if columns else None)


def _existing(target: str) -> Optional[os.stat_result]:
    """The stat of the file a build replaces, None for none; ScanError for
    what a gazetteer file cannot be (it is mapped: a regular file)."""
    try:
        existing = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise ScanError("%s: cannot write: %s" % (target, exc.strerror or exc))
    if not stat.S_ISREG(existing.st_mode):
        raise ScanError("%s: cannot write: a gazetteer file is a regular file, and this is %s"
                        % (target, "a folder" if stat.S_ISDIR(existing.st_mode) else "not one"))
    return existing


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


# (run path, rows kept, rows skipped), in file order.
Made = List[Tuple[str, int, int]]


def _runs(path: str, fmt: str, column: Optional[str], collapse: bool, normalise: str,
          window: Optional[int], workers: int, folder: str) -> Tuple[_Recipe, Made]:
    """The run files of the entity file, in file order, and how they were read."""
    if path != "-" and fmt != "csv" and _regular(path):
        return _piece_runs(path, fmt, column, collapse, normalise, window, workers, folder)
    return _batch_runs(path, fmt, column, collapse, normalise, window, workers, folder)


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False  # the reader in order names the file


def _piece_runs(path: str, fmt: str, column: Optional[str], collapse: bool, normalise: str,
                window: Optional[int], workers: int, folder: str) -> Tuple[_Recipe, Made]:
    try:
        with io.open(path, "rb") as stream:
            header = None
            start = 0
            if fmt == "tsv":
                header, _ = read_header(path, stream, fmt)
                start = stream.tell()
            cuts = _cuts(stream, start, os.fstat(stream.fileno()).st_size)
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
    recipe = _Recipe(path, fmt, column, header, collapse, normalise, window)
    if fmt == "tsv" and header is None:
        return recipe, []
    tasks = [(recipe, begin, end, os.path.join(folder, "%06d.run" % i))
             for i, (begin, end) in enumerate(zip(cuts, cuts[1:]))]
    try:
        counts = _mapped(_piece_run, tasks, workers)
    except ScanError:
        # The piece's line numbers start at its own start: the file read
        # whole, in order, tells the line.
        for _ in iter_sources(path, column, fmt, collapse):
            pass
        raise
    return recipe, [(task[3], kept, skipped) for task, (kept, skipped, _) in zip(tasks, counts)]


def _cuts(stream: Any, start: int, size: int) -> List[int]:
    """start, the line starts about PIECE_BYTES apart after it, and size."""
    cuts = [start]
    while cuts[-1] < size:
        stream.seek(cuts[-1] + PIECE_BYTES - 1)
        stream.readline()
        cuts.append(min(max(stream.tell(), cuts[-1] + 1), size))
    return cuts


def _batch_runs(path: str, fmt: str, column: Optional[str], collapse: bool, normalise: str,
                window: Optional[int], workers: int, folder: str) -> Tuple[_Recipe, Made]:
    if path == "-":
        return _stream_runs(path, sys.stdin.buffer, fmt, column, collapse, normalise, window,
                            workers, folder)
    try:
        with io.open(path, "rb") as stream:
            return _stream_runs(path, stream, fmt, column, collapse, normalise, window,
                                workers, folder)
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


def _stream_runs(path: str, stream: Any, fmt: str, column: Optional[str], collapse: bool,
                 normalise: str, window: Optional[int], workers: int,
                 folder: str) -> Tuple[_Recipe, Made]:
    header, lines = None, 0
    if fmt in ("tsv", "csv"):
        header, lines = read_header(path, stream, fmt)
    recipe = _Recipe(path, fmt, column, header, collapse, normalise, window)
    if fmt in ("tsv", "csv") and header is None:
        return recipe, []
    sources = stream_sources(path, stream, fmt, column, collapse, header, lines)
    names = (os.path.join(folder, "%06d.run" % i) for i in range(1 << 62))
    tasks = ((recipe, batch, run_path) for batch, run_path in zip(_batches(sources), names))
    made: Made = []
    for (_, _, run_path), (kept, skipped, _) in _zipped(tasks, _run_of, workers):
        made.append((run_path, kept, skipped))
    return recipe, made


def _batches(sources: Iterator[Source]) -> Iterator[List[Source]]:
    batch: List[Source] = []
    for source in sources:
        batch.append(source)
        if len(batch) >= PIECE_ROWS:
            yield batch
            batch = []
    if batch:
        yield batch


def _mapped(function: Callable[..., Tuple[int, int, int]], tasks: List[Tuple[Any, ...]],
            workers: int) -> List[Tuple[int, int, int]]:
    return [result for _, result in _zipped(iter(tasks), function, workers)]


def _zipped(tasks: Iterator[Tuple[Any, ...]], function: Callable[..., Tuple[int, int, int]],
            workers: int) -> Iterator[Tuple[Tuple[Any, ...], Tuple[int, int, int]]]:
    """(task, function(*task)) for each task, in order: here with one
    worker, else on a pool of `workers` processes, a few tasks ahead."""
    if workers <= 1:
        for task in tasks:
            yield task, function(*task)
        return
    context = multiprocessing.get_context(default_start_method())
    pool = context.Pool(workers, as_a_worker)
    finished = False
    try:
        pending: List[Tuple[Tuple[Any, ...], Any]] = []
        for task in tasks:
            pending.append((task, pool.apply_async(function, task)))
            while len(pending) >= workers * _AHEAD:
                done, result = pending.pop(0)
                yield done, result.get()
        for done, result in pending:
            yield done, result.get()
        finished = True
    finally:
        # Done, the workers leave as they finish; else they are ended at
        # once. Ended after a finished build too, as they left, one was
        # seen waiting for ever on the task queue's lock.
        if finished:
            pool.close()
        else:
            pool.terminate()
        pool.join()
