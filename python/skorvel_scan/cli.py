"""Find known entities in many documents, on every core of the machine.

    skorvel-scan [options] ENTITY_FILE [DOCUMENT ...]
    python -m skorvel_scan [options] ENTITY_FILE [DOCUMENT ...]

ENTITY_FILE holds one entity per line (UTF-8; blank lines are skipped), or,
with a header naming its columns, TSV (.tsv), CSV (.csv) or JSON Lines
(.jsonl): the names in column "name" (or --names-column) and every other
column the entity's payload, written with its spans. Each
DOCUMENT is a file, a folder (every file under it, recursively, in sorted
order) or "-" for standard input; with no DOCUMENT standard input is read.
Inside a folder, hidden files and folders (names starting with ".") are
skipped unless --hidden is given, and symbolic links are skipped, to files
and to folders alike; files that are not regular ones (FIFOs, sockets,
devices) are left out with a warning, which does not change the exit
status. A DOCUMENT named on the command line is read even when it is
hidden or a symbolic link, and a FIFO or device named there is read as a
stream. gzip, bzip2, xz and (with the zstandard module) zstd files and
standard input are read decompressed, known by their first bytes; a damaged
one is reported and skipped. Every document gives one JSON line on
standard output, in the order given:

    {"name": "docs/a.txt", "entities": ["New York", "New York City", "York"]}

With --lines every line of every input is a document of its own:

    {"name": "-", "line": 3, "entities": ["Paris"]}

How matching works: entities and documents are normalised alike; by default
(--normalise punctuation, as prose needs) every punctuation character, the
symbols | ~ ^ ` < > = and every space other than a plain one become a space,
so "Paris," and "(Paris)" are "Paris" and "St. Louis" is found as "st louis"
or "St.Louis". Then a document is lower-cased and split into words at space,
tab, line feed and carriage return, and every run of consecutive words
joined by single spaces is looked up. Entities are reported as the entity
file wrote them, sorted, each once; with --spans each JSON line also lists
every occurrence (offsets into the document's text, in characters), its
text there, the entity and its payload:

    {"name": "a.txt", "entities": ["Paris"], "spans": [{"start": 12, "end": 17,
     "text": "Paris", "entity": "Paris", "payload": {"id": "2988507"}}]}

--normalise none is matching as before: punctuation stays attached ("paris."
is not "Paris"), entities come back title-cased ("Mcdonald'S") and an entity
with two spaces or a tab between its words is never found unless
--collapse-whitespace is given.

An unreadable document or one that is not valid UTF-8 is reported on
standard error with its name and skipped; the scan goes on. An entity file
with no entity and a folder with no document are warned about. Exit status:
0 when every document was scanned, 1 when some were skipped, 2 for a usage
error, an entity file that cannot be loaded or an output that cannot be
written (a closed standard output among them), 130 when interrupted, 128
plus the signal when ended by SIGTERM or SIGHUP (143, 129). When the
reader of the output goes away (skorvel-scan ... | head), the command
stops quietly and ends as Unix filters do, killed by SIGPIPE (status 141 in
a shell). A closed standard input reads as a document that cannot be read.

Output lines are written whole, and are JSON: a payload's NaN or Infinity
(which Python reads in JSON Lines) is written as null. --output FILE
leaves what is at FILE unharmed until the scan has finished: a regular
file is written under a temporary name beside it and renamed to FILE
then, keeping the old file's mode, owner and group; a file with other
hard links is then written over in place, so that every link sees the
new content; a symbolic link's target is written; a device, a FIFO or a
terminal is written to straight. The temporary is removed when the scan
fails or is interrupted.

Globs: --include GLOB (-g) and --exclude GLOB choose the files of a folder
walk; each may be given again. A glob with no "/" is matched against a
file's or a folder's name at any depth ("*.txt", "drafts"); one with a "/"
against its path from the walked folder ("2024/*.txt" for DIR/2024/a.txt).
Matching is Python's fnmatch, case-sensitive, where "*" and "?" also
match "/" ("**" is then "*"). With includes, a file is scanned when one of
them matches it; an exclude wins, and an excluded folder is not entered.
Files named on the command line are always read.

Saved entity files: --save FILE builds what the scan would find with
(the normalisation, the names column, the format, the error rate,
--bloom-only, the window...) once and writes it to FILE, as -o writes,
without scanning:

    skorvel-scan --save places.skv --names-column name places.tsv
    skorvel-scan places.skv docs/

A saved file given as ENTITY_FILE is known by its first bytes and loaded,
not read as a list; it scans as the list it was built from, with the same --spans,
--counts and --overlap. What it was built with cannot change: an option of
how it is built gives an error, and so does another --normalise than its
own. A plain list with --normalise none and neither --spans, --counts nor
--overlap longest is saved as a bare gazetteer (also made by the scanner's
Gazetteer.save), which gives entities only: build with --spans to scan
with spans later. A damaged saved file is an entity file that cannot be
loaded.

Gazetteer files: --build FILE builds a gazetteer file of ENTITY_FILE with
the options given (on -j processes) and exits without scanning, printing
what it built; the list is read in pieces and merged, so memory stays
bounded at any size, and FILE appears only once it is whole:

    skorvel-scan --build places.skg -j 4 places.tsv
    skorvel-scan --spans places.skg docs/

With --build, the operands after ENTITY_FILE are more inputs, entity files
or gazetteer files (parts built apart, with the same --normalise and
--case), merged in order into FILE:

    skorvel-scan --build all.skg part-1.skg part-2.skg more.tsv

A gazetteer file given as ENTITY_FILE is mapped, not loaded: it opens at
once at any size and its pages are shared by every worker. It takes the
scan options a saved tagger takes and refuses the build options alike.
"""
import argparse
import gc
import itertools
import os
import signal
import sys
import time
from typing import Iterable, Iterator, List, Optional, Tuple, Union, cast

from .documents import STDIN, Globs, document_sizes, iter_documents
from .errors import ScanError
from .arguments import (add_document_arguments, add_finder_arguments, fill_list_defaults,
                        parse_arguments, positive_int)
from .finders import load_finder
from .output import STDOUT, Output, write_lines
from .pieces import join_pieces
from .plan import plan_tasks
from .pool import ScanPool, default_workers
from .progress import PROG, Progress, plural
from .saved import build_from_arguments, load_saved, save_finder, saved_kind
from .version import version_text
from .signals import Stopped, end_as_unix_filters_do, stopped_by_signals
from .streams import guard_standard_streams
from .annotator import Annotator
from .documents import Document
from .finders import Search
from .tasks import Result

# Exit statuses.
OK, SKIPPED, FAILED = 0, 1, 2


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] ENTITY_FILE [DOCUMENT ...]",
        description="Report which entities of ENTITY_FILE occur in each document.",
        epilog=__doc__.split("\n\n", 2)[2])
    add_document_arguments(parser, 'files or folders to scan; "-" (the default) reads '
                                   "standard input")
    parser.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                        help="worker processes (default: one per CPU; 1 scans in this process)")
    parser.add_argument("-g", "--include", action="append", default=[], metavar="GLOB",
                        help="in folders, scan only the files GLOB matches (repeatable; "
                             "see Globs below)")
    parser.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                        help="in folders, leave out the files and folders GLOB matches "
                             "(repeatable; wins over --include)")
    add_finder_arguments(parser)
    parser.add_argument("--save", metavar="FILE",
                        help="build the finder of ENTITY_FILE with the options given, write "
                             "it to FILE and exit without scanning; FILE is then an "
                             "ENTITY_FILE (see Saved entity files below)")
    parser.add_argument("--build", metavar="FILE",
                        help="build the gazetteer file of ENTITY_FILE at FILE with the options "
                             "given (-j workers) and exit without scanning; every DOCUMENT is "
                             "then another entity file or gazetteer file merged into it, in "
                             "order; FILE is then an ENTITY_FILE, mapped, not loaded (see "
                             "Gazetteer files below)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress on standard error (it is shown only on a terminal)")
    parser.add_argument("--stats", action="store_true",
                        help="print document count, size, time and rate of the scan "
                             "on standard error at the end")
    parser.add_argument("-V", "--version", action="version", version=version_text(PROG),
                        help="print the version of skorvel-scan, of its saved forms and of "
                             "libbloom, and exit")
    return parser


class Console(object):
    """The command's standard error: progress, warnings, and the count of
    documents skipped."""

    def __init__(self, progress: Progress) -> None:
        self.progress = progress
        self.skipped = 0

    def warn(self, message: str) -> None:
        self.progress.say("warning: " + message)

    def report(self, message: str) -> None:
        self.progress.say(message)
        self.skipped += 1


def main(argv: Optional[List[str]] = None) -> int:
    closed = guard_standard_streams()
    parser = make_parser()
    args = parse_arguments(parser, argv)
    if args.save is not None and args.documents:
        parser.error("--save builds and saves the finder without scanning: no DOCUMENT is read")
    if args.save is not None and args.output is not None:
        parser.error("--save writes the finder to its own FILE: -o has nothing to write")
    if args.build is not None:
        for given, what in ((args.output is not None, "-o has nothing to write"),
                            (args.save is not None, "--save writes another form"),
                            (args.bloom_only, "--bloom-only does not apply: the file holds its "
                                              "exact set"),
                            (args.payload_store is not None, "--payload-store does not apply: "
                                                             "the file holds the payloads")):
            if given:
                parser.error("--build builds the gazetteer file without scanning: " + what)
    args.saved = saved_kind(args.entity_file)
    if args.saved is None or args.build is not None:
        fill_list_defaults(args)
    # --build and --save scan no document (--build merges its operands).
    documents = args.documents or ([] if args.build or args.save else [STDIN])
    if args.entity_file == STDIN and STDIN in documents:
        parser.error("standard input cannot hold both the entities and a document")
    console = Console(Progress(not args.quiet and sys.stderr.isatty()))
    if 1 in closed and args.output in (None, STDOUT) and not (args.build or args.save):
        console.progress.say("standard output is closed: name a file with -o FILE")
        return FAILED
    if not args.documents and documents and sys.stdin.isatty():
        console.progress.say("reading documents from standard input (the terminal); end them "
                             "with Ctrl-D, or name files or folders after ENTITY_FILE")
    try:
        with stopped_by_signals():
            return run(args, documents, console)
    except ScanError as exc:
        console.progress.say(str(exc))
        return FAILED
    except KeyboardInterrupt:
        console.progress.say("interrupted")
        return 128 + signal.SIGINT
    except Stopped as exc:
        # The output's temporary is gone and the workers abandoned. A
        # signal sent to the whole process group ends the workers too, and
        # one may hold a lock of the pool that its exit handlers would wait
        # for ever for: the command ends without them.
        console.progress.say(str(exc))
        os._exit(exc.status)
    except BrokenPipeError:
        end_as_unix_filters_do()  # the workers are already gone


def run(args: argparse.Namespace, documents: List[str], console: Console) -> int:
    """The scan the arguments ask for; returns the exit status."""
    if args.build is not None:
        console.progress.say(build_from_arguments(args))
        return OK
    if args.saved is not None:
        finder: Union[Annotator, Search] = load_saved(args, args.saved)
    else:
        finder = load_finder(args, console.warn, console.progress)
    if args.save is not None:
        save_finder(finder, args.save)
        return OK
    if hasattr(gc, "freeze"):
        # What was loaded lives as long as the command: left out of every
        # collection here and in forked workers, whose collections would
        # otherwise write to (and so copy) every page of it.
        gc.freeze()
    globs = Globs(args.include, args.exclude)
    docs = _Listing(iter_documents(documents, console.report, console.warn, args.hidden, globs),
                    document_sizes(documents, args.hidden, globs)
                    if console.progress.enabled else None)
    to_stdout = args.output in (None, STDOUT)
    try:
        with Output(args.output) as fd:
            stats = scan_to(fd, args, finder, docs, console)
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise ScanError("%s: cannot write: %s" % ("standard output" if to_stdout else args.output,
                                                  exc.strerror or exc))
    console.progress.clear()
    if args.stats:
        done, count, seconds, workers = stats
        console.progress.say("%s, %d bytes in %.3f s: %.1f MB/s, %s"
                             % (plural(count, "document", "documents"), done, seconds,
                                done / 1e6 / max(seconds, 1e-9),
                                plural(workers, "worker", "workers")))
    if console.skipped:
        console.progress.say("%s skipped" % plural(console.skipped, "document", "documents"))
        return SKIPPED
    return OK


def scan_to(fd: int, args: argparse.Namespace, finder: Union[Annotator, Search],
            docs: "_Listing", console: Console) -> Tuple[int, int, float, int]:
    """Scans the documents (a _Listing, listed as the scan goes), writing
    their lines to `fd` in order; returns (bytes scanned, documents
    written, seconds, workers used)."""
    has_stdin = STDIN in args.documents or not args.documents
    workers = args.jobs or default_workers()
    progress = console.progress
    listing = docs
    # Spans, counts and the longest-match policy need each document whole.
    window = finder.sliding_window_max_size if getattr(finder, "splittable", True) else None
    # With workers, a regular file's blocks of lines are read again where
    # they are scanned: sent through the pool's pipes, the text cost every
    # worker and this process a copy each way, a tenth of the run.
    tasks = plan_tasks(listing, args.lines, sys.stdin.buffer if has_stdin else None,
                       window, workers, workers_read=workers > 1)
    progress.restart()
    started = time.time()
    tally = [0, 0]  # bytes scanned, documents written

    def outputs(results: Iterable[Result]) -> Iterator[bytes]:
        for result in results:
            tally[0] += result.size
            tally[1] += result.count
            for problem in result.problems:
                console.report(problem)
            progress.show("scanning", tally[0], listing.total)
            yield result.output

    with ScanPool(finder, workers) as pool:
        try:
            # On a terminal the lines would land after the progress line: it goes first.
            write_lines(outputs(join_pieces(pool.imap(tasks), pool.run)), fd,
                        progress.clear if os.isatty(fd) else None)
        except (BrokenPipeError, Stopped):
            pool.abandon()  # the command ends next, with no exit handlers
            raise
        used = pool.workers if pool.started else 1
    return tally[0], tally[1], time.time() - started, used


class _Listing(object):
    """The documents as they are listed; `total`, their size, is known
    (not None) once the listing has ended and none is standard input. With
    `ahead` (document_sizes of the same operands), the sizes are also
    counted AHEAD times as fast as the documents are listed, so that the
    total, and the time left, are known long before the scan's listing
    reaches the end: the scan lists only a few tasks ahead of the workers."""
    AHEAD = 16

    def __init__(self, docs: Iterable[Document],
                 ahead: Optional[Iterator[Optional[int]]] = None) -> None:
        self._docs = docs
        self._listed: Optional[int] = 0
        self._ahead = ahead
        self._counted = 0
        self.total: Optional[int] = None

    def __iter__(self) -> Iterator[Document]:
        for doc in self._docs:
            if self._ahead is not None:
                self._count_ahead()
            if doc.size is None:
                self._listed = None
            elif self._listed is not None:
                self._listed += doc.size
            yield doc
        self._ahead = None
        self.total = self._listed

    def _count_ahead(self) -> None:
        taken = 0
        # Called only while there is a count ahead to take.
        for size in itertools.islice(cast(Iterator[Optional[int]], self._ahead), self.AHEAD):
            if size is None:  # a stream: there is no total to tell
                self._ahead = None
                return
            self._counted += size
            taken += 1
        if taken < self.AHEAD:  # all counted
            self._ahead = None
            self.total = self._counted
