"""ScanPool: worker processes that each receive one pool's filter once."""
import collections
import itertools
import multiprocessing
import multiprocessing.pool
import os
import pickle
import signal

from .batches import batches_by_size, task_bytes_for
from .collector import collector_paused
from .tasks import Texts

# Tasks in flight per worker: keeps every worker busy while the parent
# writes, and bounds what waits in memory.
TASKS_AHEAD = 3

# Seconds a pool's worker handler is given to stop when the pool is
# abandoned (it wakes at once on 3.8 and newer, within 0.1 s before).
HANDLER_STOPS_WITHIN = 5.0

# The filter of the pool this process works for. Set only in a worker
# process, which serves one pool all its life; the pool's own process never
# reads it, so pools in one program cannot see each other's filters.
_worker_filter = None


def _init_worker(bloom_or_pickle):
    # Forked workers inherit the filter object itself; started ones get it
    # pickled once by the parent and unpickle it here, once.
    global _worker_filter
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent handles ^C
    if isinstance(bloom_or_pickle, bytes):
        with collector_paused():  # see skorvel_scan.cluster.filter_from
            bloom_or_pickle = pickle.loads(bloom_or_pickle)
    _worker_filter = bloom_or_pickle


def _run_in_worker(task):
    return task.run(_worker_filter)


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
    """Worker processes that each receive the filter once and run tasks
    (see skorvel_scan.tasks).

    With one worker nothing is started and tasks run in this process, so
    the same code serves both. Use as a context manager.
    """

    def __init__(self, bloom, workers=None, start_method=None):
        self.workers = default_workers() if workers is None else max(1, int(workers))
        self.start_method = start_method or default_start_method()
        self._bloom = bloom
        self._pool = None
        self._abandoned = None  # see abandon()
        self.started = False  # whether workers ran (else all ran here)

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
        """Each task's Result, in the order of `tasks`; at most a few tasks
        per worker are in flight, so `tasks` may be a lazy iterator
        (standard input is read only as fast as it is scanned). Workers are
        started at the second task: a single task runs here."""
        tasks = iter(tasks)
        first = next(tasks, None)
        if first is None:
            return
        second = next(tasks, None)
        if second is None or self.workers == 1:
            for task in itertools.chain([first], [] if second is None else [second], tasks):
                yield task.run(self._bloom)
            return
        if self._pool is None:
            self._start()
        ahead = collections.deque()
        limit = self.workers * TASKS_AHEAD
        for task in itertools.chain([first, second], tasks):
            ahead.append(self._pool.apply_async(_run_in_worker, (task,)))
            if len(ahead) >= limit:
                yield ahead.popleft().get()
        while ahead:
            yield ahead.popleft().get()

    def run(self, task):
        """One task's Result, from a worker once they have started (else
        from this process), while the tasks in flight go on."""
        if self._pool is None:
            return task.run(self._bloom)
        return self._pool.apply_async(_run_in_worker, (task,)).get()

    def close(self):
        if self._pool is not None:
            self._pool.close()
            self._pool.join()
            self._pool = None

    def terminate(self):
        if self._pool is not None:
            self._pool.terminate()
            self._pool.join()
            self._pool = None

    def abandon(self):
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
            for process in self._pool._pool:
                process.terminate()
            # Still held: releasing the pool would run its finalizer, which
            # waits for a lock that a worker ended here may have held.
            self._abandoned, self._pool = self._pool, None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            self.terminate()


def scan_texts(bloom, texts, workers=None, start_method=None, task_bytes=None):
    """bloom.find_all(text) for each text, in order, computed by `workers`
    processes that each receive the filter once; tasks of about a megabyte."""
    texts = list(texts)
    workers = default_workers() if workers is None else workers
    if task_bytes is None:
        task_bytes = task_bytes_for(sum(len(t) for t in texts), workers)
    tasks = (Texts(batch) for batch in batches_by_size(texts, len, task_bytes))
    results = []
    with ScanPool(bloom, workers, start_method) as pool:
        for result in pool.imap(tasks):
            results.extend(result.output)
    return results
