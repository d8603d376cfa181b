"""Find known entities in many documents, on every core of the machine.

    skorvel-scan [options] ENTITY_FILE [DOCUMENT ...]
    python -m skorvel_scan [options] ENTITY_FILE [DOCUMENT ...]

ENTITY_FILE holds one entity per line (UTF-8; blank lines are skipped). Each
DOCUMENT is a file, a folder (every file under it, recursively, in sorted
order) or "-" for standard input; with no DOCUMENT standard input is read.
Every document gives one JSON line on standard output, in the order given:

    {"name": "docs/a.txt", "entities": ["New York", "New York City", "York"]}

With --lines every line of every input is a document of its own:

    {"name": "-", "line": 3, "entities": ["Paris"]}

How matching works: a document is lower-cased and split into words at space,
tab, line feed and carriage return only (punctuation stays attached, so
"paris." is not "Paris"; a no-break space is part of a word), and every run
of consecutive words joined by single spaces is looked up. Entities are
reported title-cased ("Mcdonald'S" for "McDonald's"), sorted, each once. An
entity with two spaces or a tab between its words is never found unless
--collapse-whitespace is given.

An unreadable document or one that is not valid UTF-8 is reported on
standard error with its name and skipped; the scan goes on. Exit status: 0
when every document was scanned, 1 when some were skipped, 2 for a usage
error or an entity file that cannot be loaded. Output lines are written
whole; with --output the file appears only when the scan has finished.

The module also offers the scanning core to programs: ScanPool runs
find_all over texts or files in worker processes that each receive the
filter once.
"""
import argparse
import collections
import io
import json
import multiprocessing
import os
import pickle
import signal
import sys
import tempfile
import time

from skorvel import SkorvelBloomFilter

# Work sent to a worker at a time, in bytes of text: big enough that the
# pool's messaging is noise, small enough that the workers finish together.
TASK_BYTES = 1 << 20
# Never smaller than this, however small the input.
MIN_TASK_BYTES = 64 << 10
# Tasks in flight per worker: keeps every worker busy while the parent
# writes, and bounds what waits in memory.
TASKS_AHEAD = 3

PROG = "skorvel-scan"

# Exit statuses.
OK, SKIPPED, FAILED = 0, 1, 2


class ScanError(Exception):
    """A failure that ends the command (exit status 2)."""


def build_filter(entities, error_rate=0.001, exact=True, progress=None):
    """A SkorvelBloomFilter sized for and loaded with `entities` (a list)."""
    bloom = SkorvelBloomFilter(max(len(entities), 1000), error_rate, exact)
    # add, not add_from_iterator: its progress message through logging.debug
    # would give the root logger a handler, and every library's INFO lines
    # (Dask's, for one) would then reach standard error.
    add = bloom.add
    if progress is None:
        for entity in entities:
            add(entity)
        return bloom
    progress.restart()
    total = len(entities)
    for number, entity in enumerate(entities, 1):
        add(entity)
        if not number & 0x3fff:
            progress.show("loading entities", number, total, 1e3, "thousand")
    progress.clear()
    return bloom


def normalise_entity(line, collapse):
    """The entity a line of the entity file holds, or None for a blank line."""
    if collapse:
        # The same split that counts an entity's words: any run of
        # whitespace becomes one space, as searches join words.
        entity = " ".join(line.split())
    else:
        entity = line.strip()
    return entity or None


def read_entities(path, collapse=False, progress=None):
    """The entities of an entity file, one per non-blank line, in order.
    Raises ScanError naming the file (and the line) when it cannot be read."""
    entities = []
    try:
        size = os.path.getsize(path) if path != "-" else None
        stream = (sys.stdin.buffer if path == "-" else io.open(path, "rb"))
        try:
            done = 0
            for number, raw in enumerate(stream, 1):
                done += len(raw)
                try:
                    line = raw.decode("utf-8")
                except UnicodeDecodeError as exc:
                    raise ScanError("%s: line %d is not valid UTF-8 (%s)"
                                    % (path, number, exc.reason))
                if number == 1 and line.startswith("\ufeff"):
                    line = line[1:]
                entity = normalise_entity(line, collapse)
                if entity is not None:
                    entities.append(entity)
                if progress is not None and not number & 0x3fff:
                    progress.show("reading entities", done, size)
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
    return entities


_NEVER_IN_CANDIDATES = ("\t", "\n", "\r", "  ")


def unreachable_by_spacing(entities):
    """How many entities keep a tab, a line break or several spaces between
    words: searches join words with one space, so they are never found."""
    return sum(1 for e in entities if any(s in e.strip() for s in _NEVER_IN_CANDIDATES))


def longer_than(entities, words):
    """How many entities have more than `words` words."""
    return sum(1 for e in entities if len(e.split()) > words)


# ---------------------------------------------------------------------------
# Work done in a worker (or in this process when there is only one).

_filter = None


def _set_filter(bloom):
    global _filter
    _filter = bloom


def _init_worker(bloom_or_pickle):
    # Forked workers inherit the filter object itself; started ones get it
    # pickled once by the parent and unpickle it here, once.
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent handles ^C
    if isinstance(bloom_or_pickle, bytes):
        bloom_or_pickle = pickle.loads(bloom_or_pickle)
    _set_filter(bloom_or_pickle)


def _json_name(name):
    # A file name that is not valid UTF-8 (kept by Python as surrogates)
    # is written with \u escapes: the output stays valid UTF-8 JSON.
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(name)
    return json.dumps(name, ensure_ascii=False)


def _found_json(text, bloom=None):
    return json.dumps(sorted((_filter if bloom is None else bloom).find_all(text)), ensure_ascii=False)


def _document_line(name, text, bloom=None):
    return '{"name": %s, "entities": %s}\n' % (_json_name(name), _found_json(text, bloom))


def _decode_failure(exc):
    return "not valid UTF-8 (byte 0x%02x at offset %d)" % (
        bytearray(exc.object[exc.start:exc.start + 1])[0], exc.start)


def _decode(data):
    text = data.decode("utf-8")
    return text[1:] if text.startswith("\ufeff") else text


def _scan_whole(name, data):
    """(output bytes, error message) for one whole document."""
    try:
        text = _decode(data)
    except UnicodeDecodeError as exc:
        return b"", "%s: %s, skipped" % (name, _decode_failure(exc))
    return _document_line(name, text).encode("utf-8"), None


def _scan_lines(data, first_in_file):
    """Per line of `data`: the JSON list of entities found, or an error
    message for a line that is not valid UTF-8."""
    lines = data.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()  # the newline that ends the last line
    out = []
    for i, raw in enumerate(lines):
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            out.append(_decode_failure(exc))
            continue
        if i == 0 and first_in_file and text.startswith("\ufeff"):
            text = text[1:]
        out.append(_found_json(text).encode("utf-8"))
    return out


def _read_line_range(path, start, end):
    """The lines of a file that start at a byte offset in [start, end)."""
    with io.open(path, "rb") as fh:
        if start > 0:
            fh.seek(start - 1)
            fh.readline()  # the rest of the line that began before start
        if fh.tell() >= end:
            return b""
        data = fh.read(end - fh.tell())
        if data and not data.endswith(b"\n"):
            data += fh.readline()  # the line that starts before end
        return data


def run_task(task):
    """Does one task; returns what the parent writes or reports."""
    kind = task[0]
    if kind == "files":
        # [(name, path)] of whole documents, read here.
        out, errors, size = [], [], 0
        for name, path in task[1]:
            try:
                with io.open(path, "rb") as fh:
                    data = fh.read()
            except OSError as exc:
                errors.append("%s: cannot read: %s, skipped" % (name, exc.strerror or exc))
                continue
            size += len(data)
            line, error = _scan_whole(name, data)
            out.append(line)
            if error:
                errors.append(error)
        return b"".join(out), errors, size
    if kind == "data":
        # One whole document sent by the parent (standard input).
        name, data = task[1], task[2]
        line, error = _scan_whole(name, data)
        return line, [error] if error else [], len(data)
    if kind == "line-range":
        # Lines of a file, read here: (path, start, end).
        path, start, end = task[1], task[2], task[3]
        try:
            data = _read_line_range(path, start, end)
        except OSError as exc:
            return None, "cannot read: %s" % (exc.strerror or exc), end - start
        return _scan_lines(data, start == 0), None, len(data)
    if kind == "line-data":
        # Lines sent by the parent: (data, first in its input).
        return _scan_lines(task[1], task[2]), None, len(task[1])
    if kind == "texts":
        # Texts in memory, for programs: the sets themselves come back.
        return [_filter.find_all(t) for t in task[1]]
    raise ValueError("unknown task %r" % (kind,))


# ---------------------------------------------------------------------------
# The pool.

def find_in_texts(texts, bloom):
    """bloom.find_all of each text: the task of a cluster that is sent texts."""
    return [bloom.find_all(t) for t in texts]


def find_in_files(paths, bloom):
    """bloom.find_all of each UTF-8 file, read where this runs: the task of a
    cluster whose workers see the files. Raises on an unreadable file."""
    found = []
    for path in paths:
        with io.open(path, "rb") as fh:
            found.append(bloom.find_all(_decode(fh.read())))
    return found


def json_lines_of_files(paths, bloom):
    """The JSON lines that skorvel-scan writes for these UTF-8 files, each
    named by its path, as one bytes object: the task of a cluster whose
    workers see the files and whose results go to a file, which then needs
    no set of entities made where they are gathered. `bloom` may be the
    filter's pickle (see filter_from). Raises on an unreadable file."""
    bloom = filter_from(bloom)
    lines = []
    for path in paths:
        with io.open(path, "rb") as fh:
            lines.append(_document_line(path, _decode(fh.read()), bloom))
    return "".join(lines).encode("utf-8")


def write_in_order(results, output):
    """Writes the bytes of `results`, (index, bytes) pairs in any order
    covering 0..n-1, to the file `output` in index order; returns the
    number of lines written. The file appears only when all is written; on
    an error nothing is left behind."""
    folder = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(output),
                                     suffix=".part", dir=folder)
    try:
        with io.open(fd, "wb") as fh:
            waiting, following, lines = {}, 0, 0
            for index, data in results:
                waiting[index] = data
                while following in waiting:
                    data = waiting.pop(following)
                    fh.write(data)
                    lines += data.count(b"\n")
                    following += 1
            if waiting:
                raise ValueError("results missing before %d" % min(waiting))
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
    return lines


def pack_found(found):
    """A list of sets of entities as (counts, text) for sending: the
    entities joined by line feeds, and how many belong to each set. One
    string and a few integers pickle, travel and unpickle many times faster
    than thousands of small strings in sets; on a cluster that unpickling
    otherwise falls to the one process that gathers every result. A found
    entity never holds a line feed: searches split words there."""
    counts = []
    flat = []
    for entities in found:
        counts.append(len(entities))
        flat.extend(entities)
    return counts, "\n".join(flat)


def unpack_found(packed):
    """The list of sets that pack_found was given."""
    counts, text = packed
    flat = text.split("\n") if any(counts) else []
    found, at = [], 0
    for count in counts:
        found.append(set(flat[at:at + count]))
        at += count
    return found


_unpickled = [None, None]  # the last pickle seen and its filter


def filter_from(bloom_or_pickle):
    """A filter, or the filter a pickle (bytes) holds, unpickled once per
    process for as long as the same bytes object keeps coming: a cluster
    worker hands every task the one copy it holds. Sending a pickle made
    once is much faster than letting a cluster pickle the filter for every
    worker (1.4 s against 0.15 s for 8 Dask workers and a 5 MB filter)."""
    if not isinstance(bloom_or_pickle, bytes):
        return bloom_or_pickle
    if _unpickled[0] is not bloom_or_pickle:
        _unpickled[:] = [bloom_or_pickle, pickle.loads(bloom_or_pickle)]
    return _unpickled[1]


def find_in_files_packed(paths, bloom):
    """find_in_files, packed by pack_found for the trip back; `bloom` may
    be the filter's pickle (see filter_from)."""
    return pack_found(find_in_files(paths, filter_from(bloom)))


def find_in_texts_packed(texts, bloom):
    """find_in_texts, packed by pack_found for the trip back; `bloom` may
    be the filter's pickle (see filter_from)."""
    return pack_found(find_in_texts(texts, filter_from(bloom)))


def file_batches(paths, task_bytes=TASK_BYTES):
    """Consecutive groups of files of about `task_bytes` each."""
    return list(batches_by_size(paths, os.path.getsize, task_bytes))


def default_workers():
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def default_start_method():
    """fork where the platform has it: workers start at once and inherit the
    filter without pickling it."""
    methods = multiprocessing.get_all_start_methods()
    return "fork" if "fork" in methods else methods[0]


class ScanPool(object):
    """Worker processes that each receive the filter once and run tasks.

    With one worker nothing is started and tasks run in this process, so
    the same code serves both. Use as a context manager.
    """

    def __init__(self, bloom, workers=None, start_method=None):
        self.workers = default_workers() if workers is None else max(1, int(workers))
        self.start_method = start_method or default_start_method()
        self._bloom = bloom
        self._pool = None
        self.started = False  # whether workers ran (else all ran here)
        _set_filter(bloom)  # for work done here

    def _start(self):
        context = multiprocessing.get_context(self.start_method)
        # Forked workers share the object; the others get one pickle, made
        # once here, instead of one pickling per worker.
        shipped = self._bloom
        if self.start_method != "fork":
            shipped = pickle.dumps(self._bloom, pickle.HIGHEST_PROTOCOL)
        self._pool = context.Pool(self.workers, _init_worker, (shipped,))
        self.started = True

    def imap(self, tasks):
        """run_task's result for each task, in the order of `tasks`; at most
        a few tasks per worker are in flight, so `tasks` may be a lazy
        iterator (standard input is read only as fast as it is scanned).
        Workers are started at the second task: a single task runs here."""
        tasks = iter(tasks)
        first = next(tasks, None)
        if first is None:
            return
        second = next(tasks, None)
        if second is None or self.workers == 1:
            yield run_task(first)
            if second is not None:
                yield run_task(second)
                for task in tasks:
                    yield run_task(task)
            return
        if self._pool is None:
            self._start()
        ahead = collections.deque()
        limit = self.workers * TASKS_AHEAD
        for task in _chain(first, second, tasks):
            ahead.append(self._pool.apply_async(run_task, (task,)))
            if len(ahead) >= limit:
                yield ahead.popleft().get()
        while ahead:
            yield ahead.popleft().get()

    def close(self):
        if self._pool is not None:
            self._pool.close()
            self._pool.join()
            self._pool = None
        self._release()

    def terminate(self):
        if self._pool is not None:
            self._pool.terminate()
            self._pool.join()
            self._pool = None
        self._release()

    def _release(self):
        if _filter is self._bloom:
            _set_filter(None)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            self.terminate()


def _chain(first, second, rest):
    yield first
    yield second
    for item in rest:
        yield item


def batches_by_size(items, size_of, task_bytes=TASK_BYTES):
    """Consecutive groups of `items` of about `task_bytes` each by `size_of`."""
    batch, size = [], 0
    for item in items:
        batch.append(item)
        size += size_of(item)
        if size >= task_bytes:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def task_bytes_for(total_bytes, workers):
    """About a megabyte, or less when the input is small, so that every
    worker still gets several tasks."""
    share = total_bytes // max(1, workers * 8)
    return max(MIN_TASK_BYTES, min(TASK_BYTES, share))


def scan_texts(bloom, texts, workers=None, start_method=None, task_bytes=None):
    """bloom.find_all(text) for each text, in order, computed by `workers`
    processes that each receive the filter once; tasks of about a megabyte."""
    texts = list(texts)
    workers = default_workers() if workers is None else workers
    if task_bytes is None:
        task_bytes = task_bytes_for(sum(len(t) for t in texts), workers)
    tasks = (("texts", batch) for batch in batches_by_size(texts, len, task_bytes))
    results = []
    with ScanPool(bloom, workers, start_method) as pool:
        for found in pool.imap(tasks):
            results.extend(found)
    return results


# ---------------------------------------------------------------------------
# The command.

class Document(object):
    __slots__ = ("name", "path", "size")

    def __init__(self, name, path, size):
        self.name, self.path, self.size = name, path, size


STDIN = "-"


def list_documents(paths, report):
    """Documents for the command-line operands, in order: files as given,
    folders walked recursively in sorted order, "-" for standard input.
    A missing path is reported and left out."""
    docs = []
    for path in paths:
        if path == STDIN:
            docs.append(Document(STDIN, None, None))
            continue
        if os.path.isdir(path):
            found = []
            # A folder that cannot be listed is reported, not silently empty.
            for top, dirs, files in os.walk(path, onerror=lambda e: report(
                    "%s: cannot read: %s, skipped" % (e.filename, e.strerror))):
                dirs.sort()
                for f in files:
                    found.append(os.path.join(top, f))
            found.sort(key=lambda p: p.split(os.sep))
            for p in found:
                docs.append(_file_document(p, report))
            continue
        docs.append(_file_document(path, report))
    return [d for d in docs if d is not None]


def _file_document(path, report):
    try:
        size = os.stat(path).st_size
    except OSError as exc:
        report("%s: cannot read: %s, skipped" % (path, exc.strerror or exc))
        return None
    return Document(path, path, size)


def plan_tasks(docs, lines, task_bytes, stdin):
    """Tasks for the documents, in order, each with the document it belongs
    to: consecutive files are grouped up to task_bytes; with `lines` a file
    is cut into byte ranges that workers align to line starts. Standard
    input is read here, lazily."""
    group, group_size = [], 0
    for doc in docs:
        if doc.path is not None and not lines:
            group.append((doc.name, doc.path))
            group_size += doc.size
            if group_size >= task_bytes:
                yield ("files", group), None
                group, group_size = [], 0
            continue
        if group:
            yield ("files", group), None
            group, group_size = [], 0
        if doc.path is not None:
            start = 0
            while start < doc.size or start == 0:
                end = min(doc.size, start + task_bytes)
                yield ("line-range", doc.path, start, end), doc
                start = end
                if doc.size == 0:
                    break
        elif lines:
            first = True
            while True:
                data = stdin.read(task_bytes)
                if not data:
                    break
                if not data.endswith(b"\n"):
                    data += stdin.readline()
                yield ("line-data", data, first), doc
                first = False
        else:
            yield ("data", doc.name, stdin.read()), None
    if group:
        yield ("files", group), None


class Progress(object):
    """A one-line status on standard error, redrawn at most a few times a
    second; does nothing when disabled."""

    def __init__(self, enabled, stream=None):
        self.enabled = enabled
        self.stream = stream or sys.stderr
        self.start = time.time()
        self.last = 0.0
        self.shown = False

    def restart(self):
        self.start = time.time()
        self.last = 0.0

    def show(self, what, done, total, unit=1e6, unit_name="MB"):
        if not self.enabled:
            return
        now = time.time()
        if now - self.last < 0.2:
            return
        self.last = now
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        text = "%s: %.1f %s" % (what, done / unit, unit_name)
        if total:
            text += " of %.1f" % (total / unit)
        text += ", %.1f %s/s" % (rate / unit, unit_name)
        if total and rate > 0 and done <= total:
            left = int((total - done) / rate)
            text += ", %d:%02d left" % (left // 60, left % 60)
        self.stream.write("\r" + text.ljust(70)[:200])
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * 70 + "\r")
            self.stream.flush()
            self.shown = False


class Output(object):
    """Whole JSON lines to a file descriptor. Lines are collected and written
    in blocks that end at a line end, with ^C held off during a write, so
    the output never ends in the middle of a line."""

    BLOCK = 1 << 16

    def __init__(self, fd):
        self.fd = fd
        self.parts = []
        self.size = 0

    def write(self, data):
        if data:
            self.parts.append(data)
            self.size += len(data)
            if self.size >= self.BLOCK:
                self.flush()

    def flush(self):
        if not self.parts:
            return
        data = memoryview(b"".join(self.parts))
        self.parts, self.size = [], 0
        masked = hasattr(signal, "pthread_sigmask")
        if masked:
            old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            while data:
                data = data[os.write(self.fd, data):]
        finally:
            if masked:
                signal.pthread_sigmask(signal.SIG_SETMASK, old)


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
    doc = __doc__.split("\n\nThe module also offers")[0]
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Report which entities of ENTITY_FILE occur in each document.",
        epilog=doc.split("\n\n", 1)[1])
    parser.add_argument("entity_file", metavar="ENTITY_FILE",
                        help="entities, one per line (UTF-8)")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="*",
                        help='files or folders to scan; "-" (the default) reads standard input')
    parser.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                        help="worker processes (default: one per CPU; 1 scans in this process)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the JSON lines to FILE (replaced only when the scan "
                             "has finished) instead of standard output")
    parser.add_argument("--lines", action="store_true",
                        help="every line of every input is a document of its own")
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
                        help="test runs of at most WORDS words (default: the longest "
                             "entity's word count); faster, but longer entities are not found")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress on standard error (it is shown only on a terminal)")
    parser.add_argument("--stats", action="store_true",
                        help="print document count, size, time and rate of the scan "
                             "on standard error at the end")
    return parser


def plural(count, one, many):
    return "%d %s" % (count, one if count == 1 else many)


def say(message):
    sys.stderr.write("%s: %s\n" % (PROG, message))
    sys.stderr.flush()


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    documents = args.documents or [STDIN]
    if args.entity_file == STDIN and STDIN in documents:
        parser.error("standard input cannot hold both the entities and a document")
    progress = Progress(not args.quiet and sys.stderr.isatty())
    skipped = [0]

    def report(message):
        progress.clear()
        say(message)
        skipped[0] += 1

    try:
        return _run(args, documents, progress, report, skipped)
    except ScanError as exc:
        progress.clear()
        say(str(exc))
        return FAILED
    except KeyboardInterrupt:
        progress.clear()
        say("interrupted")
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # The reader went away (| head): stop quietly.
        try:
            sys.stderr.close()
        finally:
            os._exit(SKIPPED)


def _run(args, documents, progress, report, skipped):
    entities = read_entities(args.entity_file, args.collapse_whitespace, progress)
    progress.clear()
    if not args.collapse_whitespace:
        spaced = unreachable_by_spacing(entities)
        if spaced:
            say("warning: %s a tab, a line break or several spaces between words and "
                "will never be found (see --collapse-whitespace)"
                % plural(spaced, "entity has", "entities have"))
    try:
        bloom = build_filter(entities, args.error_rate, not args.bloom_only, progress)
    except (ValueError, OverflowError, UnicodeError) as exc:
        raise ScanError("%s: cannot load the entities: %s" % (args.entity_file, exc))
    if args.window is not None and args.window < bloom.sliding_window_max_size:
        out_of_reach = longer_than(entities, args.window)
        say("warning: --window %d puts %d of %s out of reach (those of more than %s)"
            % (args.window, out_of_reach, plural(len(entities), "entity", "entities"),
               plural(args.window, "word", "words")))
        bloom.sliding_window_max_size = args.window

    docs = list_documents(documents, report)
    total = sum(d.size for d in docs if d.size is not None)
    has_stdin = any(d.path is None for d in docs)
    workers = args.jobs or default_workers()
    task_bytes = task_bytes_for(total, workers) if not has_stdin else TASK_BYTES

    target, fd = None, None
    if args.output:
        folder = os.path.dirname(os.path.abspath(args.output))
        try:
            fd, target = tempfile.mkstemp(prefix=".%s." % os.path.basename(args.output),
                                          suffix=".part", dir=folder)
        except OSError as exc:
            raise ScanError("%s: cannot write: %s" % (args.output, exc.strerror or exc))
    else:
        sys.stdout.flush()
        fd = sys.stdout.fileno()
    out = Output(fd)
    stdin = sys.stdin.buffer if has_stdin else None
    try:
        progress.restart()
        started = time.time()
        done, count, workers = _scan(bloom, docs, args.lines, workers, task_bytes, stdin,
                            out, progress, report, total)
        out.flush()
        seconds = time.time() - started
        if target is not None:
            os.fchmod(fd, 0o666 & ~_umask())
            os.close(fd)
            fd = None
            os.replace(target, args.output)
            target = None
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise ScanError("%s: cannot write: %s" % (args.output or "standard output",
                                                   exc.strerror or exc))
    finally:
        if target is not None:
            if fd is not None:
                os.close(fd)
            os.unlink(target)
    progress.clear()
    if args.stats:
        say("%s, %d bytes in %.3f s: %.1f MB/s, %s"
            % (plural(count, "document", "documents"), done, seconds,
               done / 1e6 / max(seconds, 1e-9), plural(workers, "worker", "workers")))
    if skipped[0]:
        say("%s skipped" % plural(skipped[0], "document", "documents"))
        return SKIPPED
    return OK


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _scan(bloom, docs, lines, workers, task_bytes, stdin, out, progress, report, total):
    """Runs the tasks and writes their output in order; returns the bytes
    and documents scanned."""
    planned = plan_tasks(docs, lines, task_bytes, stdin)
    owners = collections.deque()

    def tasks():
        for task, owner in planned:
            owners.append(owner)
            yield task

    done = count = 0
    line_base = {}      # document -> lines already written
    failed_docs = set()  # line documents already reported unreadable
    with ScanPool(bloom, workers) as pool:
        for result in pool.imap(tasks()):
            owner = owners.popleft()
            payload, errors, size = result
            done += size
            if owner is None:
                out.write(payload)
                count += payload.count(b"\n")
                for error in errors:
                    report(error)
            elif payload is None:
                if owner not in failed_docs:
                    failed_docs.add(owner)
                    report("%s: %s, skipped" % (owner.name, errors))
            else:
                base = line_base.get(owner, 0)
                prefix = ('{"name": %s, "line": ' % _json_name(owner.name)).encode("utf-8")
                parts = []
                for number, entry in enumerate(payload, base + 1):
                    if isinstance(entry, str):
                        report("%s:%d: %s, skipped" % (owner.name, number, entry))
                        continue
                    parts.append(b"%s%d, \"entities\": %s}\n" % (prefix, number, entry))
                line_base[owner] = base + len(payload)
                count += len(parts)
                out.write(b"".join(parts))
            progress.show("scanning", done, total if stdin is None else None)
        used = pool.workers if pool.started else 1
    return done, count, used


if __name__ == "__main__":
    sys.exit(main())
