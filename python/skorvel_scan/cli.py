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
and to folders alike; a DOCUMENT named on the command line is read even
when it is hidden or a symbolic link. Every document gives one JSON line on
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
error or an entity file that cannot be loaded, 130 when interrupted. When
the reader of the output goes away (skorvel-scan ... | head), the command
stops quietly and ends as Unix filters do, killed by SIGPIPE (status 141 in
a shell). Output lines are written whole; with --output the file appears
only when the scan has finished.
"""
import argparse
import os
import signal
import sys
import time

from .annotator import Annotator
from .documents import STDIN, iter_documents
from .entities import build_filter, longer_than, read_entities, unreachable_by_spacing
from .normalise import parse_modes
from .sources import FORMATS, guess_format, read_sources
from .spans import OVERLAPS
from .tagger import Tagger
from .errors import ScanError
from .output import AtomicFile, LineWriter
from .pieces import join_pieces
from .plan import plan_tasks
from .pool import ScanPool, default_workers
from .progress import PROG, Progress, plural

# Exit statuses.
OK, SKIPPED, FAILED = 0, 1, 2


def positive_int(value):
    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % value)
    if number < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %r" % value)
    return number


def error_rate(value):
    try:
        rate = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % value)
    if not 0.0 < rate < 1.0:
        raise argparse.ArgumentTypeError("must be between 0 and 1 (exclusive): %r" % value)
    return rate


def make_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] ENTITY_FILE [DOCUMENT ...]",
        description="Report which entities of ENTITY_FILE occur in each document.",
        epilog=__doc__.split("\n\n", 2)[2])
    # Optional here and checked in main: argparse would otherwise call the
    # optional DOCUMENT required too when ENTITY_FILE is missing.
    parser.add_argument("entity_file", metavar="ENTITY_FILE", nargs="?",
                        help="entities, one per line (UTF-8)")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="*",
                        help='files or folders to scan; "-" (the default) reads standard input')
    parser.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                        help="worker processes (default: one per CPU; 1 scans in this process)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the JSON lines to FILE (replaced only when the scan "
                             'has finished) instead of standard output; "-": standard output')
    parser.add_argument("--lines", action="store_true",
                        help="every line of every input is a document of its own")
    parser.add_argument("--hidden", action="store_true",
                        help='also scan hidden files and folders (names starting with ".") '
                             "inside folders")
    parser.add_argument("--collapse-whitespace", action="store_true",
                        help="turn every run of whitespace inside an entity into one space, "
                             "so that entities written with tabs or double spaces are found")
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: less memory and a smaller filter to send, but "
                             "Bloom false positives are reported at about the error rate")
    parser.add_argument("--error-rate", type=error_rate, default=0.001, metavar="RATE",
                        help="wanted Bloom false-positive rate per tested run of words "
                             "(default: 0.001)")
    parser.add_argument("--window", type=positive_int, default=None, metavar="WORDS",
                        help="test runs of at most WORDS words (default: the window, the "
                             "longest entity's word count); faster, but longer entities are "
                             "not found")
    parser.add_argument("--normalise", "--normalize", default="punctuation", metavar="MODES",
                        help="normalisation of entities and documents alike, modes joined by "
                             "commas, from punctuation, casefold, nfkc, accents; or none "
                             "(default: punctuation, for prose)")
    parser.add_argument("--names-column", metavar="COLUMN", default=None,
                        help='the column of the names in a TSV, CSV or JSON Lines entity file '
                             '(default: "name"); other columns are the payload')
    parser.add_argument("--format", choices=FORMATS, default=None,
                        help="the entity file's format (default: by its suffix)")
    parser.add_argument("--payload-store", metavar="FILE", default=None,
                        help="keep the payloads in an SQLite file built at FILE instead of "
                             "in memory (for very large lists)")
    parser.add_argument("--spans", action="store_true",
                        help="list every occurrence in each JSON line")
    parser.add_argument("--overlap", choices=OVERLAPS, default="all",
                        help="all: every occurrence, nested and overlapping ones too (the "
                             "default); longest: leftmost-longest ones that do not overlap")
    parser.add_argument("--counts", action="store_true",
                        help="add each entity's number of occurrences to each JSON line")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress on standard error (it is shown only on a terminal)")
    parser.add_argument("--stats", action="store_true",
                        help="print document count, size, time and rate of the scan "
                             "on standard error at the end")
    return parser


class Console(object):
    """The command's standard error: progress, warnings, and the count of
    documents skipped."""

    def __init__(self, progress):
        self.progress = progress
        self.skipped = 0

    def warn(self, message):
        self.progress.say("warning: " + message)

    def report(self, message):
        self.progress.say(message)
        self.skipped += 1


def main(argv=None):
    parser = make_parser()
    # Options may follow the operands (Python 3.7 and newer).
    args = getattr(parser, "parse_intermixed_args", parser.parse_args)(argv)
    if args.entity_file is None:
        parser.error("the following arguments are required: ENTITY_FILE")
    documents = args.documents or [STDIN]
    if args.entity_file == STDIN and STDIN in documents:
        parser.error("standard input cannot hold both the entities and a document")
    console = Console(Progress(not args.quiet and sys.stderr.isatty()))
    if not args.documents and sys.stdin.isatty():
        console.progress.say("reading documents from standard input (the terminal); end them "
                             "with Ctrl-D, or name files or folders after ENTITY_FILE")
    try:
        return run(args, documents, console)
    except ScanError as exc:
        console.progress.say(str(exc))
        return FAILED
    except KeyboardInterrupt:
        console.progress.say("interrupted")
        return 128 + signal.SIGINT
    except BrokenPipeError:
        _end_as_unix_filters_do()


def _end_as_unix_filters_do():
    # The reader went away (| head): no message, no traceback, and the
    # status of a filter killed by SIGPIPE. Python ignores the signal, so
    # it is restored and raised here; the workers are already gone.
    try:
        sys.stderr.close()
    except OSError:
        pass
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(128 + signal.SIGPIPE)


def plain(args):
    """Whether the scan is find_all's own, as before normalisation and spans."""
    return (parse_modes(args.normalise) == "none" and not (args.spans or args.counts)
            and args.overlap == "all" and args.payload_store is None and args.names_column is None
            and (args.format or guess_format(args.entity_file)) == "lines")


def load_finder(args, console):
    """What finds the entities: the plain filter, or an Annotator."""
    if plain(args):
        return load_filter(args, console)
    sources = read_sources(args.entity_file, args.names_column, args.format,
                           args.collapse_whitespace)
    if not sources:
        console.warn("%s holds no entity: nothing will be found" % args.entity_file)
    try:
        tagger = Tagger.from_sources(sources, args.normalise, args.error_rate, not args.bloom_only,
                                     args.payload_store, args.window)
    except (ValueError, OverflowError, UnicodeError) as exc:
        raise ScanError("%s: cannot load the entities: %s" % (args.entity_file, exc))
    if tagger.skipped:
        console.warn("%s left out: no word of them is left after normalisation%s"
                     % (plural(tagger.skipped, "entity is", "entities are"),
                        "" if args.window is None else ", or they have more than %s"
                        % plural(args.window, "word", "words")))
    return Annotator(tagger, args.spans, args.overlap, args.counts)


def load_filter(args, console):
    """The filter of the entity file, with the warnings its entities call for."""
    progress = console.progress
    entities = read_entities(args.entity_file, args.collapse_whitespace, progress)
    progress.clear()
    if not entities:
        console.warn("%s holds no entity: nothing will be found" % args.entity_file)
    if not args.collapse_whitespace:
        spaced = unreachable_by_spacing(entities)
        if spaced:
            console.warn("%s a tab, a line break or several spaces between words and "
                         "will never be found (see --collapse-whitespace)"
                         % plural(spaced, "entity has", "entities have"))
    try:
        bloom = build_filter(entities, args.error_rate, not args.bloom_only, progress)
    except (ValueError, OverflowError, UnicodeError) as exc:
        raise ScanError("%s: cannot load the entities: %s" % (args.entity_file, exc))
    if args.window is not None and args.window < bloom.sliding_window_max_size:
        console.warn("--window %d puts %d of %s out of reach (those of more than %s)"
                     % (args.window, longer_than(entities, args.window),
                        plural(len(entities), "entity", "entities"),
                        plural(args.window, "word", "words")))
        bloom.sliding_window_max_size = args.window
    return bloom


def run(args, documents, console):
    """The scan the arguments ask for; returns the exit status."""
    bloom = load_finder(args, console)
    docs = iter_documents(documents, console.report, console.warn, args.hidden)
    if args.output is None or args.output == "-":
        sys.stdout.flush()
        stats = scan_to(sys.stdout.fileno(), args, bloom, docs, console)
    else:
        try:
            with AtomicFile(args.output) as fd:
                stats = scan_to(fd, args, bloom, docs, console)
        except OSError as exc:
            if isinstance(exc, BrokenPipeError):
                raise
            raise ScanError("%s: cannot write: %s" % (args.output, exc.strerror or exc))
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


def scan_to(fd, args, bloom, docs, console):
    """Scans the documents (an iterable, listed as the scan goes), writing
    their lines to `fd` in order; returns (bytes scanned, documents
    written, seconds, workers used)."""
    has_stdin = STDIN in args.documents or not args.documents
    workers = args.jobs or default_workers()
    progress = console.progress
    listing = _Listing(docs)
    # On a terminal the lines would land after the progress line: it goes first.
    out = LineWriter(fd, progress.clear if os.isatty(fd) else None)
    # Spans, counts and the longest-match policy need each document whole.
    window = bloom.sliding_window_max_size if getattr(bloom, "splittable", True) else None
    tasks = plan_tasks(listing, args.lines, sys.stdin.buffer if has_stdin else None,
                       window, workers)
    progress.restart()
    started = time.time()
    done = count = 0
    try:
        with ScanPool(bloom, workers) as pool:
            try:
                for result in join_pieces(pool.imap(tasks), pool.run):
                    done += result.size
                    count += result.count
                    out.write(result.output)
                    for problem in result.problems:
                        console.report(problem)
                    progress.show("scanning", done, listing.total)
            except BrokenPipeError:
                pool.abandon()  # the command ends by SIGPIPE next
                raise
            used = pool.workers if pool.started else 1
        out.flush()
    except OSError as exc:
        if isinstance(exc, BrokenPipeError) or args.output not in (None, "-"):
            raise
        raise ScanError("standard output: cannot write: %s" % (exc.strerror or exc))
    return done, count, time.time() - started, used


class _Listing(object):
    """The documents as they are listed; `total`, their size, is known
    (not None) once the listing has ended and none is standard input."""

    def __init__(self, docs):
        self._docs = docs
        self._listed = 0
        self.total = None

    def __iter__(self):
        for doc in self._docs:
            if doc.size is None:
                self._listed = None
            elif self._listed is not None:
                self._listed += doc.size
            yield doc
        self.total = self._listed
