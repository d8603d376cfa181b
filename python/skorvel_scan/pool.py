"""ScanPool: worker processes that each receive one pool's filter once."""
import collections
import itertools
import multiprocessing
import multiprocessing.pool
import os
import pickle
import signal
import threading
import time
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Deque, Dict, Iterable, Iterator, List, Optional, Sequence,
                    Set, Tuple, Type)

from .batches import batches_by_size, task_bytes_for
from .collector import collector_paused
from .errors import ScanError
from .answers import Finder
from .signals import as_a_worker
from .tasks import Result, Texts

if TYPE_CHECKING:
    from .tasks import Task

# Tasks in flight per worker: keeps every worker busy while the parent
# writes, and bounds what waits in memory.
TASKS_AHEAD = 3

# Seconds a pool's worker handler is given to stop when the pool is
# abandoned (it wakes at once on 3.8 and newer, within 0.1 s before).
HANDLER_STOPS_WITHIN = 5.0

# Seconds between a worker's looks at whether the process it works for is
# still there, and between a waiting pool's looks at whether every worker is.
WATCH_EVERY = 0.2

# The filter of the pool this process works for, and the pool's table of
# which worker began which task. Set only in a worker process, which serves
# one pool all its life; the pool's own process never reads them, so pools
# in one program cannot see each other's.
_worker_filter: Finder = None
_began: Any = None


def _init_worker(bloom_or_pickle: Any, began: Any, parent: int) -> None:
    # Forked workers inherit the filter object itself; started ones get it
    # pickled once by the parent and unpickle it here, once.
    global _worker_filter, _began
    as_a_worker()
    _end_with_parent(parent)
    if isinstance(bloom_or_pickle, bytes):
        with collector_paused():  # see skorvel_scan.cluster.filter_from
            bloom_or_pickle = pickle.loads(bloom_or_pickle)
    _worker_filter, _began = bloom_or_pickle, began


def _end_with_parent(parent: int) -> None:
    """Ends this worker quietly once `parent`, the pool's process, has gone:
    one waiting on a FIFO or a blocked standard input would otherwise
    outlive the command. The pid comes from the pool, not from getppid()
    here: a worker started in place of a dead one just as the command ends
    gets here when its parent may already be another process."""
    if os.getppid() != parent:
        os._exit(1)

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(WATCH_EVERY)
        os._exit(1)

    watcher = threading.Thread(target=watch, name="skorvel-parent-watch")
    watcher.daemon = True
    watcher.start()


def _run_in_worker(number: int, task: "Task") -> Result:
    _began[number % len(_began)] = os.getpid()
    return task.run(_worker_filter)


class WorkerDied(ScanError):
    """A worker process ended in the middle of a scan (killed by the
    out-of-memory killer, say). The scan stops: the pool may be left unable
    to hand out tasks. `tasks`: those the worker held (none when it died
    between tasks); `exitcode`: its exit status, or -N for signal N."""

    def __init__(self, tasks: Sequence[Any], exitcode: int,
                 held: Optional[List[str]] = None) -> None:
        self.tasks = tasks
        self.exitcode = exitcode
        if held is None:
            held = sorted(set(name for task in tasks for name in held_documents(task)))
        ScanError.__init__(self, "a worker process %s %s; the scan is stopped"
                           % (_how_it_ended(exitcode),
                              "while scanning " + ", ".join(held) if held else "between tasks"))


def _how_it_ended(exitcode: int) -> str:
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = "signal %d" % -exitcode
        if -exitcode == signal.SIGKILL:
            return "was killed by SIGKILL (as the out-of-memory killer does)"
        return "was killed by %s" % name
    return "exited with status %d" % exitcode


def held_documents(task: Any) -> List[str]:
    """The names of the documents a task scans, as the command reports them."""
    documents = getattr(task, "documents", None)
    if documents is not None:
        return [document[0] for document in documents]
    name = getattr(task, "name", None)
    if name is None:
        return ["%d texts" % len(task.texts)] if isinstance(task, Texts) else [repr(task)[:80]]
    first_line = getattr(task, "first_line", None)
    return [name if first_line is None else "%s (lines from %d)" % (name, first_line)]


def default_workers() -> int:
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def default_start_method() -> str:
    """fork where the platform has it: workers start at once and inherit the
    filter without pickling it."""
    methods = multiprocessing.get_all_start_methods()
    return "fork" if "fork" in methods else methods[0]


class ScanPool(object):
    """Worker processes that each receive the filter once and run tasks
    (see skorvel_scan.tasks).

    With one worker nothing is started and tasks run in this process, so
    the same code serves both. Use as a context manager.
    """

    def __init__(self, bloom: Finder, workers: Optional[int] = None,
                 start_method: Optional[str] = None) -> None:
        self.workers = default_workers() if workers is None else max(1, int(workers))
        self.start_method = start_method or default_start_method()
        self._bloom = bloom
        self._pool: Any = None
        self._abandoned: Any = None  # see abandon()
        self.started = False  # whether workers ran (else all ran here)
        self._numbers = itertools.count()
        self._in_flight: Dict[int, Tuple["Task", Any]] = {}  # task number -> (task, its AsyncResult)
        self._began: Any = None  # task number % its size -> the pid that began it
        self._workers_seen: Dict[int, Any] = {}  # pid -> Process, every worker the pool had

    def _start(self) -> None:
        context = multiprocessing.get_context(self.start_method)
        # Forked workers share the object; the others get one pickle, made
        # once here, instead of one pickling per worker.
        shipped = self._bloom
        if self.start_method != "fork":
            shipped = pickle.dumps(self._bloom, pickle.HIGHEST_PROTOCOL)
        # Room for every task in flight (a few per worker, and one run()) many
        # times over, so that a slot is not reused while its task runs.
        self._began = context.RawArray("l", max(1024, 8 * self.workers * TASKS_AHEAD))
        self._pool = context.Pool(self.workers, _init_worker,
                                  (shipped, self._began, os.getpid()))
        self._note_workers()
        self.started = True

    def _note_workers(self) -> None:
        # Workers only end when the pool does: any that has, died. Noted as
        # soon as they exist, since the pool replaces and forgets dead ones.
        for process in list(self._pool._pool):
            self._workers_seen.setdefault(process.pid, process)

    def _submit(self, task: "Task") -> int:
        number = next(self._numbers)
        pending = self._pool.apply_async(_run_in_worker, (number, task))
        self._in_flight[number] = (task, pending)
        return number

    def _result(self, number: int) -> Result:
        """The Result of task `number`, waited for while watching the
        workers: one that dies takes its task with it, which would
        otherwise be waited for for ever."""
        pending = self._in_flight[number][1]
        while not pending.ready():
            pending.wait(WATCH_EVERY)
            if not pending.ready():
                self._check_workers()
        del self._in_flight[number]
        result: Result = pending.get()
        return result

    def _check_workers(self) -> None:
        self._note_workers()
        dead = [p for p in self._workers_seen.values() if p.exitcode is not None]
        if not dead:
            return
        pids = set(p.pid for p in dead)
        began = self._began
        lost = [task for number, (task, pending) in sorted(self._in_flight.items())
                if not pending.ready() and began[number % len(began)] in pids]
        self._in_flight.clear()
        self.abandon()
        raise WorkerDied(lost, dead[0].exitcode)

    def imap(self, tasks: Iterable["Task"]) -> Iterator[Result]:
        """Each task's Result, in the order of `tasks`; at most a few tasks
        per worker are in flight, so `tasks` may be a lazy iterator
        (standard input is read only as fast as it is scanned). Workers are
        started at the second task: a single task runs here."""
        listed = iter(tasks)
        first = next(listed, None)
        if first is None:
            return
        second = next(listed, None)
        if second is None or self.workers == 1:
            for task in itertools.chain([first], [] if second is None else [second], listed):
                yield task.run(self._bloom)
            return
        if self._pool is None:
            self._start()
        ahead: Deque[int] = collections.deque()
        limit = self.workers * TASKS_AHEAD
        try:
            for task in itertools.chain([first, second], listed):
                ahead.append(self._submit(task))
                if len(ahead) >= limit:
                    yield self._result(ahead.popleft())
            while ahead:
                yield self._result(ahead.popleft())
        finally:
            for number in ahead:  # when the caller stops early
                self._in_flight.pop(number, None)

    def run(self, task: "Task") -> Result:
        """One task's Result, from a worker once they have started (else
        from this process), while the tasks in flight go on."""
        if self._pool is None:
            return task.run(self._bloom)
        return self._result(self._submit(task))

    def close(self) -> None:
        if self._pool is not None:
            self._pool.close()
            self._pool.join()
            self._pool = None

    def terminate(self) -> None:
        if self._pool is not None:
            self._pool.terminate()
            self._pool.join()
            self._pool = None

    def abandon(self) -> None:
        """Ends the workers at once and leaves the pool's own threads, for a
        process that ends next (the command, when its reader went away).
        Pool.terminate can wait for ever there on 3.6, on a task-handler
        thread blocked writing to a queue no worker reads any more."""
        if self._pool is not None:
            # The pool's worker handler starts a worker in place of one that
            # ends: one started as this process ends outlives it, holding its
            # output, and a reader waiting for the output's end (a shell
            # pipeline, subprocess.run) waits for ever. It is stopped first,
            # as Pool.terminate stops it.
            handler = self._pool._worker_handler
            handler._state = multiprocessing.pool.TERMINATE
            notifier = getattr(self._pool, "_change_notifier", None)  # 3.8 and newer
            if notifier is not None:
                notifier.put(None)
            handler.join(HANDLER_STOPS_WITHIN)
            # SIGKILL: a SIGTERM that reaches a worker as it starts, before
            # the interpreter's set-up after the fork, is dropped there.
            for process in self._pool._pool:
                if process.exitcode is None:
                    os.kill(process.pid, signal.SIGKILL)
            # Its finalizer, run when it is released or at exit, waits for a
            # lock that a worker ended here may have held: it is cancelled,
            # and the pool still held.
            self._pool._terminate.cancel()
            self._abandoned, self._pool = self._pool, None

    def __enter__(self) -> "ScanPool":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
        else:
            self.terminate()


def scan_texts(bloom: Finder, texts: Iterable[str], workers: Optional[int] = None,
               start_method: Optional[str] = None,
               task_bytes: Optional[int] = None) -> List[Set[str]]:
    """The answer of `bloom` (see answers.answer_of) for each text, in order, computed by `workers`
    processes that each receive the filter once; tasks of about a megabyte."""
    texts = list(texts)
    workers = default_workers() if workers is None else workers
    if task_bytes is None:
        task_bytes = task_bytes_for(sum(len(t) for t in texts), workers)
    firsts: Dict[int, int] = {}  # id(task) -> the number of its first text

    def tasks() -> Iterator[Texts]:
        first = 0
        for batch in batches_by_size(texts, len, task_bytes):
            task = Texts(batch)
            firsts[id(task)] = first
            first += len(batch)
            yield task

    results: List[Set[str]] = []
    with ScanPool(bloom, workers, start_method) as pool:
        try:
            for result in pool.imap(tasks()):
                results.extend(result.output)
        except WorkerDied as exc:
            raise WorkerDied(exc.tasks, exc.exitcode,
                             ["texts %d to %d" % (firsts[id(t)], firsts[id(t)] + len(t.texts) - 1)
                              for t in exc.tasks])
    return results
