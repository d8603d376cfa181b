#!/usr/bin/env python3
"""Scan many documents on a Dask cluster.

    python examples/dask_scan.py [--scheduler ADDRESS] [--workers N] ENTITY_FILE DOCUMENT [DOCUMENT ...]

The filter is built here and scattered once to every worker; the tasks are
batches of file names of about a megabyte of text each, and every worker
reads its own files, so neither the filter nor the texts travel in the task
graph. Without --scheduler a LocalCluster of N worker processes on this
machine is started; on a real cluster pass its scheduler's address and make
sure every worker has skorvel (and the same libbloom) installed and sees the
files at the same paths. --in-memory reads the texts here and scatters them
instead, for documents that exist only in this process. --verify also scans
in this process and checks that both give the same results.

ENTITY_FILE holds one entity per line (UTF-8); each DOCUMENT is a UTF-8 text
file. Prints the throughput, then one line per document.
"""
import argparse
import io
import os
import pickle
import sys
import time

import dask
from distributed import Client, LocalCluster, as_completed

import skorvel_scan


def _share(client, bloom):
    # hash=False: a key of its own for every scan. A key derived from the
    # filter's contents is the same for two scans of one filter, and
    # releasing the first scan's future can then drop the filter under the
    # second scan's tasks ("lost dependencies").
    # One pickle made here, sent as bytes: scattering the filter object
    # itself took ten times as long. Each worker unpickles it at its first
    # task (skorvel_scan.filter_from).
    data = pickle.dumps(bloom, pickle.HIGHEST_PROTOCOL)
    return client.scatter(data, broadcast=True, hash=False)


def scan_files(client, bloom, paths, task_bytes=skorvel_scan.TASK_BYTES):
    """bloom.find_all of each file, in order, computed on the client's
    workers, which read the files themselves."""
    shared = _share(client, bloom)
    batches = skorvel_scan.file_batches(list(paths), task_bytes)
    futures = client.map(skorvel_scan.find_in_files_packed, batches, bloom=shared, pure=False)
    return _gather(client, futures)


def write_json_lines(client, bloom, paths, output, task_bytes=skorvel_scan.TASK_BYTES):
    """Writes to the file `output` the JSON lines that skorvel-scan would
    for these files, computed on the client's workers, which read the files
    themselves; returns the number of lines. The lines are made on the
    workers and written here in order as tasks finish: no set of entities
    is built in this process."""
    shared = _share(client, bloom)
    batches = skorvel_scan.file_batches(list(paths), task_bytes)
    futures = client.map(skorvel_scan.json_lines_of_files, batches, bloom=shared, pure=False)
    return skorvel_scan.write_in_order(_as_finished(client, futures), output)


def scan_documents(client, bloom, documents, task_bytes=skorvel_scan.TASK_BYTES):
    """bloom.find_all of each text, in order, computed on the client's
    workers. The texts are scattered in batches of about task_bytes: sent
    to the workers directly, not embedded in the task graph."""
    shared = _share(client, bloom)
    batches = list(skorvel_scan.batches_by_size(list(documents), len, task_bytes))
    data = client.scatter(batches, hash=False)
    futures = client.map(skorvel_scan.find_in_texts_packed, data, bloom=shared, pure=False)
    return _gather(client, futures)


def _as_finished(client, futures):
    # (index, result) as tasks finish, fetched straight from the workers
    # (through the scheduler they would queue in that one process).
    order = {f.key: i for i, f in enumerate(futures)}
    for batch in as_completed(futures, loop=client.loop).batches():
        for future, result in zip(batch, client.gather(batch, direct=True)):
            yield order[future.key], result


def _gather(client, futures):
    # Results come back packed (one string per task, not sets of small
    # strings: unpickling those here took longer than the scan at 4
    # workers) and are unpacked while the workers go on scanning.
    slots = [None] * len(futures)
    for index, packed in _as_finished(client, futures):
        slots[index] = skorvel_scan.unpack_found(packed)
    return [found for batch in slots for found in batch]


# A worker's statistical profiler takes the GIL every 10 ms to sample the
# running task; find_all holds the GIL, so each sample forces a switch, and
# a worker scanned 40% slower than a plain process. Set the same on the
# workers of a real cluster (their dask config, or DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False).
WORKER_CONFIG = {"distributed.worker.profile.enabled": False,
                 "distributed.worker.profile.interval": "1s"}


def local_cluster(workers):
    # One thread per worker: find_all holds the GIL, so threads would queue.
    # The workers take the config in force when they start.
    with dask.config.set(WORKER_CONFIG):
        return LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                            dashboard_address=None)


def read_text(path):
    with io.open(path, encoding="utf-8") as fh:
        return fh.read()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("entity_file", metavar="ENTITY_FILE")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="+")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="scheduler of a running cluster (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster (default: 2)")
    parser.add_argument("--in-memory", action="store_true",
                        help="read the texts here and scatter them to the workers")
    parser.add_argument("--error-rate", type=float, default=0.001)
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: a smaller filter to send, but Bloom "
                             "false positives may be reported")
    parser.add_argument("--verify", action="store_true",
                        help="also scan in this process and compare")
    args = parser.parse_args(argv)

    entities = skorvel_scan.read_entities(args.entity_file)
    bloom = skorvel_scan.build_filter(entities, args.error_rate, not args.bloom_only)
    paths = [os.path.abspath(p) for p in args.documents]
    megabytes = sum(os.path.getsize(p) for p in paths) / 1e6

    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster) as client:
        texts = [read_text(p) for p in paths] if args.in_memory else None
        start = time.perf_counter()
        if args.in_memory:
            results = scan_documents(client, bloom, texts)
        else:
            results = scan_files(client, bloom, paths)
        seconds = time.perf_counter() - start
    if cluster is not None:
        cluster.close()
    print("%d documents, %.1f MB in %.2f s: %.0f documents/s, %.1f MB/s (sending the filter included)"
          % (len(paths), megabytes, seconds, len(paths) / seconds, megabytes / seconds))

    status = 0
    if args.verify:
        same = results == [bloom.find_all(read_text(p)) for p in paths]
        print("same as a single-process scan: %s" % ("yes" if same else "NO"))
        status = 0 if same else 1
    for path, found in zip(args.documents, results):
        print("%s: %s" % (path, ", ".join(sorted(found))))
    return status


if __name__ == "__main__":
    sys.exit(main())
