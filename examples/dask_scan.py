#!/usr/bin/env python3
"""Scan many documents on a Dask cluster.

    python examples/dask_scan.py [--scheduler ADDRESS] ENTITY_FILE DOCUMENT [DOCUMENT ...]

The filter is built here, scattered once to every worker (broadcast), and the
documents are mapped over it with find_all in batches. Without --scheduler a
LocalCluster of worker processes on this machine is started; on a real
cluster pass its scheduler's address (for example tcp://10.0.0.5:8786) and
nothing else changes. Each worker needs skorvel (and libbloom) installed.
--verify also scans in this process and checks that both give the same
results.

ENTITY_FILE holds one entity per line (UTF-8); each DOCUMENT is a UTF-8 text
file. Prints the throughput, then one line per document.
"""
import argparse
import io
import sys
import time

from distributed import Client, LocalCluster

from skorvel import SkorvelBloomFilter


def find_all_in_batch(texts, bloom):
    return [bloom.find_all(t) for t in texts]


def build_filter(entities, error_rate=0.001, exact=True):
    bloom = SkorvelBloomFilter(max(len(entities), 1000), error_rate, exact)
    bloom.add_from_iterator(entities)
    return bloom


def scan_documents(client, bloom, documents, batch_size=64):
    """The sets that bloom.find_all gives for each document, in order,
    computed on the client's workers; the filter goes to each worker once."""
    shared = client.scatter(bloom, broadcast=True)
    batches = [documents[i:i + batch_size] for i in range(0, len(documents), batch_size)]
    # pure=False: equal batches are still separate tasks with their own results.
    futures = client.map(find_all_in_batch, batches, bloom=shared, pure=False)
    results = []
    for batch in client.gather(futures):
        results.extend(batch)
    return results


def local_cluster(workers):
    return LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                        dashboard_address=None)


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
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="scheduler of a running cluster (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster (default: 2)")
    parser.add_argument("--batch-size", type=int, default=64,
                        help="documents per task (default: 64)")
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

    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster) as client:
        start = time.perf_counter()
        results = scan_documents(client, bloom, texts, args.batch_size)
        seconds = time.perf_counter() - start
    if cluster is not None:
        cluster.close()
    print("%d documents, %.1f MB in %.2f s: %.0f documents/s, %.1f MB/s (scatter included)"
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
