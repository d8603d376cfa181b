"""The command line of the Dask and Spark tools (examples/dask_scan.py,
examples/spark_scan.py): their documents, planned as the command plans
them, and their output, the command's JSON lines; and the options of what
is found (the command's own) that every example tool shares.

Everything that can fail on the user's side (a missing path, an entity
file that cannot be read) fails here, with a message and no traceback,
before any cluster is started.
"""
import concurrent.futures
import io
import json
import os
import pickle
import sys
import time

from .batches import TASK_BYTES
from .documents import STDIN, Document, iter_documents
from .arguments import add_finder_arguments
from .errors import ScanError
from .finders import load_finder
from .output import AtomicFile, LineWriter, in_order
from .pieces import join_pieces
from .plan import plan_tasks


def add_arguments(parser):
    """The options and operands both tools share."""
    parser.add_argument("entity_file", metavar="ENTITY_FILE")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="*",
                        help="files or folders (walked as skorvel-scan walks them)")
    parser.add_argument("--from", dest="from_file", metavar="FILE",
                        help='also the files and folders named in FILE, one per line ("-": '
                             "standard input), for more than a command line holds")
    parser.add_argument("--lines", action="store_true",
                        help="every line of every file is a document of its own")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write skorvel-scan's JSON lines to FILE (it appears when the scan "
                             'has finished; "-": standard output)')
    parser.add_argument("--hidden", action="store_true",
                        help='also scan hidden files and folders inside folders')
    add_finder_arguments_and_verify(parser)


def add_finder_arguments_and_verify(parser):
    """The command's options of what is found and how, and --verify, of
    every example tool."""
    add_finder_arguments(parser)
    parser.add_argument("--verify", action="store_true",
                        help="also scan in this process and compare")


class Job(object):
    """What a tool's arguments ask for, checked and planned: the finder and
    the tasks, in output order. `problems`: what the listing skipped."""

    def __init__(self, args, workers, prog):
        self.prog = prog
        self.problems = []
        operands = list(args.documents) + _operands_from(args.from_file)
        if not operands:
            raise ScanError("no DOCUMENT named (give files or folders, or --from FILE)")
        missing = [p for p in operands if p == STDIN or not os.path.exists(p)]
        if missing:
            raise ScanError("%s: no such file or folder" % missing[0])
        self.finder = load_finder(args, lambda message: self.say("warning: " + message))
        docs = iter_documents(operands, self.problems.append, self.problems.append, args.hidden)
        # Names as given; workers read at the absolute path, whatever their folder.
        docs = (Document(d.name, os.path.abspath(d.path), d.size) for d in docs)
        # Spans, counts and the longest-match policy need each document whole.
        window = self.finder.sliding_window_max_size if self.finder.splittable else None
        self.tasks = list(plan_tasks(docs, args.lines, None, window, workers, TASK_BYTES,
                                     workers_read=True))
        self.bytes = 0

    def say(self, message):
        sys.stderr.write("%s: %s\n" % (self.prog, message))

    def write(self, results, output):
        """Writes the Results, (index, Result) pairs in any order, in task
        order: to the file `output` ("-": standard output) as JSON lines, or,
        when output is None, as "NAME: ENTITIES" lines. Returns the number
        of documents written."""
        if output is None or output == "-":
            sys.stdout.flush()
            return self._write_to(sys.stdout.fileno(), results, output is None)
        with AtomicFile(output) as fd:
            return self._write_to(fd, results, False)

    def _write_to(self, fd, results, readable):
        out = LineWriter(fd)
        count = 0
        for result in join_pieces(in_order(results)):
            self.bytes += result.size
            count += result.count
            self.problems.extend(result.problems)
            out.write(_readable(result.output) if readable else result.output)
        out.flush()
        return count

    def finish(self):
        """Reports what was skipped; the exit status."""
        for problem in self.problems:
            self.say(problem)
        return 1 if self.problems else 0


def _operands_from(path):
    if path is None:
        return []
    try:
        if path == STDIN:
            return [line.rstrip("\n") for line in sys.stdin if line.strip()]
        with io.open(path, encoding="utf-8", errors="surrogateescape") as fh:
            return [line.rstrip("\n") for line in fh if line.strip()]
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


def _readable(json_lines):
    out = []
    for line in json_lines.decode("utf-8").splitlines():
        record = json.loads(line)
        name = record["name"] if "line" not in record else "%s:%d" % (record["name"], record["line"])
        out.append("%s: %s\n" % (name, ", ".join(record["entities"])))
    return "".join(out).encode("utf-8", "surrogateescape")


def run_tool(args, workers, prog, start, share, scan):
    """A tool's whole run: the job planned, then `start()` (the cluster)
    and `share(session, pickle)` (the finder's pickle on every worker),
    timed apart as start-up, then `scan(session, shared, job)`, (index,
    Result) pairs, written out; returns the exit status."""
    try:
        job = Job(args, workers, prog)
    except ScanError as exc:
        sys.stderr.write("%s: %s\n" % (prog, exc))
        return 2
    began = time.perf_counter()
    # The finder is pickled while the cluster starts: the start is mostly
    # waiting for other processes.
    with concurrent.futures.ThreadPoolExecutor(1) as pickling:
        pickled = pickling.submit(pickle.dumps, job.finder, pickle.HIGHEST_PROTOCOL)
        with start() as session:
            cluster_up = time.perf_counter()
            shared = share(session, pickled.result())
            started = time.perf_counter()
            results = list(scan(session, shared, job))
            seconds = time.perf_counter() - started
    report = sys.stdout if args.output is None else sys.stderr
    count = sum(r.count for r in join_pieces(in_order(results)))
    megabytes = sum(r.size for _, r in results) / 1e6
    seconds = max(seconds, 1e-9)
    report.write("%d documents, %.1f MB in %.2f s: %.0f documents/s, %.1f MB/s "
                 "(start-up %.2f s before: the cluster %.2f s, the filter on every worker %.2f s)\n"
                 % (count, megabytes, seconds, count / seconds, megabytes / seconds,
                    started - began, cluster_up - began, started - cluster_up))
    status = 0
    if args.verify:
        same = ([r.output for r in join_pieces(in_order(results))]
                == [r.output for r in join_pieces(in_order(run_here(job.tasks, job.finder)))])
        report.write("same as a single-process scan: %s\n" % ("yes" if same else "NO"))
        status = 0 if same else 1
    report.flush()
    job.write(results, args.output)
    return job.finish() or status


def run_here(tasks, finder):
    """(index, Result) of each task, run in this process: what a cluster's
    results must equal."""
    return ((index, task.run(finder)) for index, task in enumerate(tasks))
