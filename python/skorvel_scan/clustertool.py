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
import argparse
import time
from typing import (TYPE_CHECKING, Any, Callable, ContextManager, Iterable, Iterator, List,
                    Optional, Tuple, cast)

from .batches import TASK_BYTES
from .documents import STDIN, Document, iter_documents
from .arguments import add_document_arguments, add_finder_arguments
from .errors import ScanError
from .output import STDOUT, Output, in_order, write_lines
from .pieces import join_pieces
from .plan import plan_tasks
from .saved import open_finder
from .signals import Stopped, end_as_unix_filters_do, stopped_by_signals
from .streams import guard_standard_streams
from .tasks import Result

if TYPE_CHECKING:
    from .tasks import Task

# What a tool's scan gives: (index, Result) pairs, in any order.
Results = Iterable[Tuple[int, Result]]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options and operands both tools share."""
    add_document_arguments(parser, "files or folders (walked as skorvel-scan walks them)")
    parser.add_argument("--from", dest="from_file", metavar="FILE",
                        help='also the files and folders named in FILE, one per line ("-": '
                             "standard input), for more than a command line holds")
    add_finder_arguments_and_verify(parser)


def add_finder_arguments_and_verify(parser: argparse.ArgumentParser) -> None:
    """The command's options of what is found and how, and --verify, of
    every example tool."""
    add_finder_arguments(parser)
    parser.add_argument("--verify", action="store_true",
                        help="also scan in this process and compare")


class Job(object):
    """What a tool's arguments ask for, checked and planned: the finder and
    the tasks, in output order. `problems`: what the listing skipped."""

    def __init__(self, args: argparse.Namespace, workers: int, prog: str) -> None:
        self.prog = prog
        self.problems: List[str] = []
        operands = list(args.documents) + _operands_from(args.from_file)
        if not operands:
            raise ScanError("no DOCUMENT named (give files or folders, or --from FILE)")
        missing = [p for p in operands if p == STDIN or not os.path.exists(p)]
        if missing:
            raise ScanError("%s: no such file or folder" % missing[0])
        self.finder = open_finder(args, lambda message: self.say("warning: " + message))
        docs = iter_documents(operands, self.problems.append, self.problems.append, args.hidden)
        # Names as given; workers read at the absolute path, whatever their folder.
        docs = (Document(d.name, os.path.abspath(cast(str, d.path)), d.size) for d in docs)
        # Spans, counts and the longest-match policy need each document whole.
        window = self.finder.sliding_window_max_size if self.finder.splittable else None
        self.tasks: List["Task"] = list(plan_tasks(docs, args.lines, None, window, workers, TASK_BYTES,
                                     workers_read=True))
        self.bytes = 0

    def say(self, message: str) -> None:
        sys.stderr.write("%s: %s\n" % (self.prog, message))

    def write(self, results: Results, fd: int, readable: bool) -> int:
        """Writes the Results, (index, Result) pairs in any order, to `fd`
        in task order: as JSON lines, or, when `readable`, as "NAME:
        ENTITIES" lines. Returns the number of documents written."""
        count = [0]

        def outputs() -> Iterator[bytes]:
            for result in join_pieces(in_order(results)):
                self.bytes += result.size
                count[0] += result.count
                self.problems.extend(result.problems)
                yield _readable(result.output) if readable else result.output

        write_lines(outputs(), fd)
        return count[0]

    def finish(self) -> int:
        """Reports what was skipped; the exit status."""
        for problem in self.problems:
            self.say(problem)
        return 1 if self.problems else 0


def _operands_from(path: Optional[str]) -> List[str]:
    if path is None:
        return []
    try:
        if path == STDIN:
            return [line.rstrip("\n") for line in sys.stdin if line.strip()]
        with io.open(path, encoding="utf-8", errors="surrogateescape") as fh:
            return [line.rstrip("\n") for line in fh if line.strip()]
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))


def _readable(json_lines: bytes) -> bytes:
    out: List[str] = []
    for line in json_lines.decode("utf-8").splitlines():
        record = json.loads(line)
        name = record["name"] if "line" not in record else "%s:%d" % (record["name"], record["line"])
        out.append("%s: %s\n" % (name, ", ".join(record["entities"])))
    return "".join(out).encode("utf-8", "surrogateescape")


def run_tool(args: argparse.Namespace, workers: int, prog: str,
             start: Callable[[], ContextManager[Any]], share: Callable[[Any, bytes], Any],
             scan: Callable[[Any, Any, Job], Results]) -> int:
    """A tool's whole run: the job planned, then `start()` (the cluster)
    and `share(session, pickle)` (the finder's pickle on every worker),
    timed apart as start-up, then `scan(session, shared, job)`, (index,
    Result) pairs, written out; returns the exit status. The output is
    opened first, so that one that cannot be written fails before any
    cluster starts; SIGTERM and SIGHUP end the run as ^C does, the
    temporary output removed."""
    closed = guard_standard_streams()

    def say(message: str) -> None:
        sys.stderr.write("%s: %s\n" % (prog, message))

    try:
        with stopped_by_signals():
            return _run(args, workers, prog, start, share, scan, 1 in closed)
    except ScanError as exc:
        say(str(exc))
        return 2
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except Stopped as exc:
        say(str(exc))
        return exc.status
    except BrokenPipeError:
        end_as_unix_filters_do()


def _run(args: argparse.Namespace, workers: int, prog: str,
         start: Callable[[], ContextManager[Any]], share: Callable[[Any, bytes], Any],
         scan: Callable[[Any, Any, Job], Results], stdout_closed: bool) -> int:
    to_stdout = args.output in (None, STDOUT)
    if stdout_closed and to_stdout:
        raise ScanError("standard output is closed: name a file with -o FILE")
    job = Job(args, workers, prog)
    try:
        with Output(args.output) as fd:
            status = _scan(args, job, fd, start, share, scan)
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise ScanError("%s: cannot write: %s" % ("standard output" if to_stdout else args.output,
                                                  exc.strerror or exc))
    return job.finish() or status


def _scan(args: argparse.Namespace, job: Job, fd: int, start: Callable[[], ContextManager[Any]],
          share: Callable[[Any, bytes], Any], scan: Callable[[Any, Any, Job], Results]) -> int:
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
    job.write(results, fd, args.output is None)
    return status


def run_here(tasks: Iterable["Task"], finder: Any) -> Iterator[Tuple[int, Result]]:
    """(index, Result) of each task, run in this process: what a cluster's
    results must equal."""
    return ((index, task.run(finder)) for index, task in enumerate(tasks))
