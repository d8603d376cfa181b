#!/usr/bin/env python3
"""Scan many documents on a Dask cluster.

    python examples/dask_scan.py [options] ENTITY_FILE [DOCUMENT ...] [--from FILE]
    python examples/dask_scan.py --lines -o found.jsonl ENTITY_FILE docs/

The filter is built here and scattered once to every worker, which unpickles
it before the scan starts (timed apart, with the cluster's start); the tasks are
batches of file names of about a megabyte of text each, and every worker
reads its own files, so neither the filter nor the texts travel in the task
graph. Without --scheduler a LocalCluster of N worker processes on this
machine is started; on a real cluster pass its scheduler's address and make
sure every worker has skorvel (and the same libbloom) installed and sees the
files at the same paths.

The documents are what skorvel-scan would scan: files and folders (walked
by its rules, hidden entries and symbolic links left out unless --hidden),
also from a list in --from FILE when there are too many for the command
line; the tasks are the command's own (a file larger than a task is cut
into pieces; with --lines this process finds the blocks of whole lines
and their first line's number, and the workers read them). With -o
the workers make skorvel-scan's JSON lines, named as the documents were
given, and this process only writes them in order; without it, "NAME:
ENTITIES" lines follow the throughput. A missing path or a bad entity file
is reported before any cluster starts (exit status 2); a document that
cannot be read or decoded is reported and skipped (exit status 1).
--verify also scans in this process and checks that both give the same
results.
"""
import argparse
import pickle
import sys
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

import dask
from distributed import Client, Future, LocalCluster, as_completed

import skorvel_scan
import skorvel_scan.arguments
import skorvel_scan.batches
import skorvel_scan.cluster
import skorvel_scan.clustertool
import skorvel_scan.output


def share(client: Any, bloom: Any) -> Any:
    """The filter (or its pickle, bytes) on every worker of the client's
    cluster, as a future that the functions here take in its place:
    scattered once to all of them as one pickle, and unpickled by each now,
    not at its first task (a worker that joins later does it then).
    Scattering the filter object itself took ten times as long."""
    # hash=False: a key of its own for every scan. A key derived from the
    # filter's contents is the same for two scans of one filter, and
    # releasing the first scan's future can then drop the filter under the
    # second scan's tasks ("lost dependencies").
    data = bloom if isinstance(bloom, bytes) else pickle.dumps(bloom, pickle.HIGHEST_PROTOCOL)
    shared = client.scatter(data, broadcast=True, hash=False)
    loads = [client.submit(skorvel_scan.load_filter, shared, workers=[w], allow_other_workers=False,
                           pure=False)
             for w in client.scheduler_info()["workers"]]
    client.gather(loads)
    return shared


def _shared(client: Any, bloom: Any) -> Any:
    # What the task functions are handed: a future from share(), as given.
    return bloom if isinstance(bloom, Future) else share(client, bloom)


def scan_files(client: Any, bloom: Any, paths: Iterable[str],
               task_bytes: int = skorvel_scan.batches.TASK_BYTES) -> List[Set[str]]:
    """The answer of `bloom` (see skorvel_scan.answers) for each file, in order, computed on the client's
    workers, which read the files themselves."""
    shared = _shared(client, bloom)
    batches = skorvel_scan.batches.file_batches(list(paths), task_bytes)
    futures = _map(client, skorvel_scan.find_in_files_packed, batches, shared)
    return _gather(client, futures)


def write_json_lines(client: Any, bloom: Any, paths: Iterable[str], output: Optional[str],
                     task_bytes: int = skorvel_scan.batches.TASK_BYTES) -> int:
    """Writes to the file `output` the JSON lines that skorvel-scan would
    for these files, computed on the client's workers, which read the files
    themselves; returns the number of lines. The lines are made on the
    workers and written here in order as tasks finish: no set of entities
    is built in this process."""
    shared = _shared(client, bloom)
    batches = skorvel_scan.batches.file_batches(list(paths), task_bytes)
    futures = _map(client, skorvel_scan.json_lines_of_files, batches, shared)
    return skorvel_scan.output.write_in_order(_as_finished(client, futures), output)


def scan_documents(client: Any, bloom: Any, documents: Iterable[str],
                   task_bytes: int = skorvel_scan.batches.TASK_BYTES) -> List[Set[str]]:
    """The answer of `bloom` (see skorvel_scan.answers) for each text, in order, computed on the client's
    workers. The texts are scattered in batches of about task_bytes: sent
    to the workers directly, not embedded in the task graph."""
    shared = _shared(client, bloom)
    batches = list(skorvel_scan.batches.batches_by_size(list(documents), len, task_bytes))
    data = client.scatter(batches, hash=False)
    futures = _map(client, skorvel_scan.find_in_texts_packed, data, shared)
    return _gather(client, futures)


# The scheduler takes in all of a graph before it hands out any of it: a
# thousand tasks of file names kept every worker waiting 1 to 1.7 s. Sent in
# runs that grow from two tasks per worker, the first start within a few
# tenths of a second and the rest arrive while they run.
RUN_GROWS_TO = 128


def _map(client: Any, function: Callable[..., Any], items: Sequence[Any], shared: Any) -> List[Any]:
    # Futures of function(item, bloom=shared) for every item, in order.
    futures: List[Any] = []
    at = 0
    size = 2 * max(1, len(client.scheduler_info()["workers"]))
    while at < len(items):
        futures += client.map(function, items[at:at + size], bloom=shared, pure=False)
        at += size
        size = min(2 * size, RUN_GROWS_TO)
    return futures


def _as_finished(client: Any, futures: Sequence[Any]) -> Iterator[Tuple[int, Any]]:
    # (index, result) as tasks finish, fetched straight from the workers
    # (through the scheduler they would queue in that one process).
    order: Dict[Any, int] = {f.key: i for i, f in enumerate(futures)}
    for batch in as_completed(futures, loop=client.loop).batches():
        for future, result in zip(batch, client.gather(batch, direct=True)):
            yield order[future.key], result


def _gather(client: Any, futures: Sequence[Any]) -> List[Set[str]]:
    # Results come back packed (one string per task, not sets of small
    # strings: unpickling those here took longer than the scan at 4
    # workers) and are unpacked while the workers go on scanning.
    slots: List[Any] = [None] * len(futures)
    for index, packed in _as_finished(client, futures):
        slots[index] = skorvel_scan.unpack_found(packed)
    return [found for batch in slots for found in batch]


# A worker's statistical profiler takes the GIL every 10 ms to sample the
# running task; find_all holds the GIL, so each sample forces a switch, and
# a worker scanned 40% slower than a plain process. Set the same on the
# workers of a real cluster (their dask config, or DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False).
WORKER_CONFIG = {"distributed.worker.profile.enabled": False,
                 "distributed.worker.profile.interval": "1s"}


def local_cluster(workers: int) -> Any:
    # One thread per worker: find_all holds the GIL, so threads would queue.
    # The workers take the config in force when they start. No dashboard;
    # the scheduler's HTTP server (health, metrics) still runs, on a free
    # port of this host's loopback: on 8787, its default, a second cluster
    # (two scans at once) warned that the port was taken.
    with dask.config.set(WORKER_CONFIG):
        return LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                            dashboard_address=None,
                            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})


def run_tasks(client: Any, bloom: Any, tasks: Iterable[Any]) -> Iterator[Tuple[int, Any]]:
    """(index, Result) of skorvel-scan's tasks, as they finish on the
    client's workers. The tasks name files and byte ranges, which the
    workers read: the graph holds no text. Here and in the functions above,
    `bloom` is the filter, or what share() made of it."""
    shared = _shared(client, bloom)
    futures = _map(client, skorvel_scan.cluster.run_task, list(tasks), shared)
    return _as_finished(client, futures)


class _Session(object):
    """A client of the scheduler given, or of a LocalCluster started here."""

    def __init__(self, scheduler: Optional[str], workers: int) -> None:
        self.scheduler, self.workers = scheduler, workers
        self.cluster: Any = None
        self.client: Any = None

    def __enter__(self) -> Any:
        self.cluster = None if self.scheduler else local_cluster(self.workers)
        self.client = Client(self.scheduler or self.cluster)
        return self.client

    def __exit__(self, *exc: object) -> None:
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="dask_scan.py", description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[2:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    skorvel_scan.clustertool.add_arguments(parser)
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="scheduler of a running cluster (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster (default: 2)")
    args = skorvel_scan.arguments.parse_arguments(parser, argv)
    return skorvel_scan.clustertool.run_tool(
        args, args.workers, parser.prog, lambda: _Session(args.scheduler, args.workers), share,
        lambda client, shared, job: list(run_tasks(client, shared, job.tasks)))


if __name__ == "__main__":
    sys.exit(main())
