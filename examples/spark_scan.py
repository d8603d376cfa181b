#!/usr/bin/env python3
"""Scan a text collection with Spark.

    python examples/spark_scan.py [--master URL] [--lines | --local-files] ENTITY_FILE SOURCE

The filter is built here and broadcast once; Spark sends it to each
executor once and every Python worker unpickles it once, at its first
task. The documents are read by Spark where they are (SOURCE is anything
Spark reads: a local folder, a glob, hdfs://..., s3a://..., or a
comma-separated list) and each partition is scanned with mapPartitions, so
only the found entities come back. Whole files by default, one document per
line with --lines. With --local-files, for files every executor sees at
the same path, the tasks are batches of file names instead and the Python
workers read the files themselves, which is faster.

Without --master, Spark runs here as local[N] (N: --workers, default 2).
Every executor needs skorvel and the same libbloom installed. Needs PySpark
(pip install pyspark) and Java. --verify also scans in this process and
checks that both give the same results.

Prints the throughput, then one line per document: NAME: ENTITIES, where
NAME is the file's URI (or its line number with --lines).
"""
import argparse
import io
import os
import re
import sys
import time

import skorvel_scan


def spark_session(master="local[2]", app="skorvel-scan", **conf):
    """A session with Spark's UI off, folders read recursively, and `conf`."""
    from pyspark.sql import SparkSession

    if master.startswith("local"):
        # Local workers start the interpreter that runs this, not whatever
        # python3 is first on PATH, and import skorvel from where it does.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
        import skorvel
        # The folders that hold the module and the package.
        where = [os.path.dirname(os.path.abspath(skorvel.__file__)),
                 os.path.dirname(os.path.dirname(os.path.abspath(skorvel_scan.__file__)))]
        os.environ["PYTHONPATH"] = os.pathsep.join(
            where + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    builder = (SparkSession.builder.master(master).appName(app)
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.hadoop.mapreduce.input.fileinputformat.input.dir.recursive", "true"))
    for key, value in conf.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def scan(spark, bloom, source, lines=False, partitions=None):
    """[(name, set of entities)] for every document of `source`: (file URI,
    set) for whole files, in Spark's order (an empty file gives nothing); (line number from 1, set) in
    line order with `lines`. `partitions` is a lower bound on the number of
    tasks; about one per megabyte of text keeps the workers evenly busy."""
    sc = spark.sparkContext
    shared = sc.broadcast(bloom)

    def scan_rows(rows):
        found = shared.value.find_all  # unpickled once per Python worker
        for name, text in rows:
            yield name, found(text)

    def scan_lines(rows):
        found = shared.value.find_all
        for text in rows:
            yield found(text)

    try:
        if lines:
            # collect keeps the order of the partitions, which is the order
            # of the lines: numbering here needs no second pass.
            found = sc.textFile(source, partitions).mapPartitions(scan_lines).collect()
            return list(enumerate(found, 1))
        return whole_files(spark, source, partitions).mapPartitions(scan_rows).collect()
    finally:
        shared.unpersist()


def scan_files(spark, bloom, paths, task_bytes=skorvel_scan.TASK_BYTES):
    """bloom.find_all of each file of `paths`, in order, for files that every
    executor sees at the same path (one machine, or a shared file system).

    The tasks carry only file names, in batches of about task_bytes of text, and the
    Python workers read the files themselves: no text goes through the JVM
    and its pipe to Python, and the results come back packed (one string
    per task), so the driver unpickles a few large strings, not millions of
    small ones."""
    sc = spark.sparkContext
    shared = sc.broadcast(bloom)
    batches = skorvel_scan.file_batches(list(paths), task_bytes)

    def scan_batches(rows):
        for batch in rows:
            yield skorvel_scan.find_in_files_packed(batch, shared.value)

    try:
        packed = (sc.parallelize(batches, _slices(sc, batches))
                  .mapPartitions(scan_batches).collect())
    finally:
        shared.unpersist()
    return [found for part in packed for found in skorvel_scan.unpack_found(part)]


def write_json_lines(spark, bloom, paths, output, task_bytes=skorvel_scan.TASK_BYTES):
    """Writes to the file `output` the JSON lines that skorvel-scan would
    for these files (seen by every executor at the same path); returns the
    number of lines. The Python workers read the files and make the lines:
    the driver only writes them out, building no set of entities."""
    sc = spark.sparkContext
    shared = sc.broadcast(bloom)
    batches = list(enumerate(skorvel_scan.file_batches(list(paths), task_bytes)))

    def lines_of_batches(rows):
        for index, batch in rows:
            yield index, skorvel_scan.json_lines_of_files(batch, shared.value)

    try:
        results = (sc.parallelize(batches, _slices(sc, batches))
                   .mapPartitions(lines_of_batches).collect())
    finally:
        shared.unpersist()
    return skorvel_scan.write_in_order(results, output)


def _slices(sc, batches):
    # A few partitions per core, each a run of batches: Spark's cost per
    # task (some 50 ms on a core here) made one task per batch 40% slower.
    return max(1, min(len(batches), 4 * sc.defaultParallelism))


def whole_files(spark, source, partitions=None):
    """(file URI, text) for every file of `source`, as an RDD.

    Spark's file reader, not SparkContext.wholeTextFiles: listing local
    files through the latter asks Hadoop for each file's permissions, which
    it does by starting a process per file (minutes for 20,000 files)."""
    from pyspark.sql.functions import input_file_name

    if partitions:
        # Pack files into tasks by their size alone (the default counts
        # 4 MB per file opened, so small files would go one per task).
        total = _source_bytes(source.split(","))
        spark.conf.set("spark.sql.files.maxPartitionBytes", str(max(1, total // partitions)))
        spark.conf.set("spark.sql.files.openCostInBytes", "0")
    df = (spark.read.option("recursiveFileLookup", "true")
          .text(source.split(","), wholetext=True)
          .select(input_file_name(), "value"))
    return df.rdd.map(tuple)


def _source_bytes(paths):
    total = 0
    for path in paths:
        if os.path.isdir(path):
            for top, _, files in os.walk(path):
                total += sum(os.path.getsize(os.path.join(top, f)) for f in files)
        elif os.path.exists(path):
            total += os.path.getsize(path)
    return total


def partitions_for(paths, workers):
    """About one task per megabyte of local text, and at least two per worker."""
    total = _source_bytes(paths)
    return max(2 * workers, total // skorvel_scan.TASK_BYTES), total


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("entity_file", metavar="ENTITY_FILE")
    parser.add_argument("source", metavar="SOURCE")
    parser.add_argument("--master", help="Spark master URL (default: local[WORKERS])")
    parser.add_argument("--workers", type=int, default=2,
                        help="cores of the local Spark (default: 2)")
    parser.add_argument("--lines", action="store_true", help="one document per line")
    parser.add_argument("--partitions", type=int, default=None,
                        help="minimum number of tasks (default: about one per MB of "
                             "a local SOURCE)")
    parser.add_argument("--error-rate", type=float, default=0.001)
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: a smaller filter to send, but Bloom "
                             "false positives may be reported")
    parser.add_argument("--verify", action="store_true",
                        help="also scan in this process and compare (local SOURCE only)")
    parser.add_argument("--local-files", action="store_true",
                        help="SOURCE is local files and folders that every executor sees "
                             "at the same path: the Python workers read them (faster)")
    args = parser.parse_args(argv)
    if args.local_files and args.lines:
        parser.error("--local-files scans whole files; --lines needs Spark's reader")

    entities = skorvel_scan.read_entities(args.entity_file)
    bloom = skorvel_scan.build_filter(entities, args.error_rate, not args.bloom_only)
    local = args.source.split(",")
    partitions, total = partitions_for(local, args.workers)
    spark = spark_session(args.master or "local[%d]" % args.workers)
    try:
        start = time.perf_counter()
        if args.local_files:
            files = list_files(local)
            results = list(zip(("file://" + os.path.abspath(f) for f in files),
                               scan_files(spark, bloom, files)))
        else:
            results = scan(spark, bloom, args.source, args.lines, args.partitions or partitions)
        seconds = time.perf_counter() - start
    finally:
        spark.stop()
    print("%d documents, %.1f MB in %.2f s: %.1f MB/s (broadcast included)"
          % (len(results), total / 1e6, seconds, total / 1e6 / seconds))

    status = 0
    if args.verify:
        same = sorted(results, key=lambda r: r[0]) == single_process(bloom, local, args.lines)
        print("same as a single-process scan: %s" % ("yes" if same else "NO"))
        status = 0 if same else 1
    for name, found in results:
        print("%s: %s" % (name, ", ".join(sorted(found))))
    return status


def list_files(paths):
    """The files of `paths` (folders walked recursively), sorted."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            for top, _, names in os.walk(path):
                files.extend(os.path.join(top, n) for n in names)
        else:
            files.append(path)
    return sorted(files)


def single_process(bloom, paths, lines):
    """What scan gives, computed here, sorted by name."""
    files = list_files(paths)
    texts = []
    for path in files:
        with io.open(path, encoding="utf-8", newline="") as fh:
            texts.append(("file://" + os.path.abspath(path), fh.read()))
    if not lines:
        return sorted((name, bloom.find_all(text)) for name, text in texts)
    numbered = []
    for _, text in texts:
        # Spark's (Hadoop's) line ends: LF, CR LF or a lone CR.
        numbered.extend(re.split("\r\n|\r|\n", text[:-1] if text.endswith("\n") else text))
    return [(i, bloom.find_all(t)) for i, t in enumerate(numbered, 1)]


if __name__ == "__main__":
    sys.exit(main())
