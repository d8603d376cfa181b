#!/usr/bin/env python3
"""Scan many documents with a pool of worker processes.

    python examples/process_pool.py [--workers N] ENTITY_FILE DOCUMENT [DOCUMENT ...]

The filter is built and pickled once here, and each worker receives and
unpickles it once, in the pool's initializer; after that only documents go
out and sets of found entities come back. Workers are started with "spawn"
by default, as a process that did not fork from this one would be; "fork"
is quicker to start on Linux. --verify also scans in this process and checks
that both give the same results.

ENTITY_FILE holds one entity per line (UTF-8); each DOCUMENT is a UTF-8 text
file. Prints the throughput, then one line per document.
"""
import argparse
import io
import multiprocessing
import pickle
import sys
import time
from concurrent.futures import ProcessPoolExecutor

from skorvel import SkorvelBloomFilter

_worker_filter = None


def _init_worker(pickled_filter):
    # Runs once in each worker: the filter arrives here, and stays.
    global _worker_filter
    _worker_filter = pickle.loads(pickled_filter)


def _find_all(text):
    return _worker_filter.find_all(text)


def build_filter(entities, error_rate=0.001, exact=True):
    bloom = SkorvelBloomFilter(max(len(entities), 1000), error_rate, exact)
    bloom.add_from_iterator(entities)
    return bloom


def scan_documents(bloom, documents, workers=None, start_method="spawn", chunksize=32):
    """The sets that bloom.find_all gives for each document, in order,
    computed by `workers` processes that each receive the filter once."""
    # Pickled once here, not once per worker as passing the filter would do.
    initargs = (pickle.dumps(bloom, pickle.HIGHEST_PROTOCOL),)
    context = multiprocessing.get_context(start_method)
    if sys.version_info >= (3, 7):
        with ProcessPoolExecutor(workers, mp_context=context, initializer=_init_worker,
                                 initargs=initargs) as pool:
            return list(pool.map(_find_all, documents, chunksize=chunksize))
    # Python 3.6: ProcessPoolExecutor takes no initializer yet; Pool does.
    with context.Pool(workers, _init_worker, initargs) as pool:
        return pool.map(_find_all, documents, chunksize)


def read_lines(path):
    with io.open(path, encoding="utf-8") as fh:
        return [line.strip() for line in fh if line.strip()]


def read_text(path):
    with io.open(path, encoding="utf-8") as fh:
        return fh.read()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("entity_file", metavar="ENTITY_FILE")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="+")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes (default: one per CPU)")
    parser.add_argument("--start-method", default="spawn",
                        choices=multiprocessing.get_all_start_methods())
    parser.add_argument("--chunksize", type=int, default=32,
                        help="documents per task sent to a worker (default: 32)")
    parser.add_argument("--error-rate", type=float, default=0.001)
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: a smaller filter to send, but Bloom "
                             "false positives may be reported")
    parser.add_argument("--verify", action="store_true",
                        help="also scan in this process and compare")
    args = parser.parse_args(argv)

    bloom = build_filter(read_lines(args.entity_file), args.error_rate, not args.bloom_only)
    texts = [read_text(p) for p in args.documents]
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6

    start = time.perf_counter()
    results = scan_documents(bloom, texts, args.workers, args.start_method, args.chunksize)
    seconds = time.perf_counter() - start
    print("%d documents, %.1f MB in %.2f s: %.0f documents/s, %.1f MB/s (pool start included)"
          % (len(texts), megabytes, seconds, len(texts) / seconds, megabytes / seconds))

    status = 0
    if args.verify:
        same = results == [bloom.find_all(t) for t in texts]
        print("same as a single-process scan: %s" % ("yes" if same else "NO"))
        status = 0 if same else 1
    for path, found in zip(args.documents, results):
        print("%s: %s" % (path, ", ".join(sorted(found))))
    return status


if __name__ == "__main__":
    sys.exit(main())
