#!/usr/bin/env python3
"""Scan many documents with Spark.

    python examples/spark_scan.py [options] ENTITY_FILE [DOCUMENT ...] [--from FILE]
    python examples/spark_scan.py --lines -o found.jsonl ENTITY_FILE docs/

The filter is built here and broadcast once; Spark sends it to each
executor once, and every Python worker of the session's slots unpickles it
before the scan starts (timed apart, with the session's start). The
documents are what skorvel-scan would scan: files and folders (walked by
its rules, hidden entries and symbolic links left out unless --hidden),
also from a list in --from FILE when there are too many for the command
line. The tasks are the command's own, a few partitions of them
per core: they name files (a file larger than a task is cut into pieces;
with --lines this process finds the blocks of whole lines and their first
line's number), and the Python workers read them, so no text crosses the
JVM. Every executor must see the files at the same paths (one machine, or
a shared file system).

Without --master, Spark runs here as local[N] (N: --workers, default 2).
Every executor needs skorvel and the same libbloom installed. Needs PySpark
(pip install pyspark) and Java (17 or newer for PySpark 4, 8 or newer for
3.5). With -o the workers make skorvel-scan's JSON lines, named as the
documents were given, and this process only writes them in order; without
it, "NAME: ENTITIES" lines follow the throughput. A missing path or a bad
entity file is reported before Spark starts (exit status 2); a document
that cannot be read or decoded is reported and skipped (exit status 1).
--verify also scans in this process and checks that both give the same
results.
"""
import argparse
import contextlib
import os
import sys
from typing import Any, Iterable, Iterator, List, Optional, Set, Sized, Tuple

import skorvel_scan
import skorvel_scan.arguments
import skorvel_scan.batches
import skorvel_scan.cluster
import skorvel_scan.clustertool
import skorvel_scan.output


def spark_session(master: str = "local[2]", app: str = "skorvel-scan", **conf: str) -> Any:
    """A session with Spark's UI off, and `conf`."""
    from pyspark.sql import SparkSession

    if master.startswith("local"):
        # Local workers start the interpreter that runs this, not whatever
        # python3 is first on PATH, and import skorvel from where it does.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
        import skorvel
        # The folders that hold the package and the module: the package's
        # first, so that workers import the very package this runs (a
        # build folder beside the module may hold another copy).
        where = [os.path.dirname(os.path.dirname(os.path.abspath(skorvel_scan.__file__))),
                 os.path.dirname(os.path.abspath(skorvel.__file__))]
        os.environ["PYTHONPATH"] = os.pathsep.join(
            where + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    builder = (SparkSession.builder.master(master).appName(app)
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false"))
    for key, value in conf.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def share(spark: Any, bloom: Any) -> Any:
    """The filter (or its pickle, bytes) broadcast, as a Broadcast that the
    functions here take in its place, and unpickled now by the session's
    Python workers, one task per slot at once, not at their first task (a
    worker started later does it then)."""
    sc = spark.sparkContext
    shared = sc.broadcast(bloom)
    slots = sc.defaultParallelism
    sc.parallelize(range(slots), slots).foreach(lambda _: skorvel_scan.load_filter(shared.value))
    return shared


@contextlib.contextmanager
def _shared(spark: Any, bloom: Any) -> Iterator[Any]:
    # A Broadcast from share(), as given (its maker unpersists it), or one
    # for this call alone.
    from pyspark.broadcast import Broadcast

    if isinstance(bloom, Broadcast):
        yield bloom
        return
    shared = spark.sparkContext.broadcast(bloom)
    try:
        yield shared
    finally:
        shared.unpersist()


def scan_files(spark: Any, bloom: Any, paths: Iterable[str],
               task_bytes: int = skorvel_scan.batches.TASK_BYTES) -> List[Set[str]]:
    """The answer of `bloom` (see skorvel_scan.answers) for each file of
    `paths`, in order, for files that every
    executor sees at the same path (one machine, or a shared file system).

    The tasks carry only file names, in batches of about task_bytes of text, and the
    Python workers read the files themselves: no text goes through the JVM
    and its pipe to Python, and the results come back packed (one string
    per task), so the driver unpickles a few large strings, not millions of
    small ones."""
    sc = spark.sparkContext
    batches = skorvel_scan.batches.file_batches(list(paths), task_bytes)
    with _shared(spark, bloom) as shared:

        def scan_batches(rows: Iterable[List[str]]) -> Iterator[Any]:
            for batch in rows:
                yield skorvel_scan.find_in_files_packed(batch, shared.value)

        packed = (sc.parallelize(batches, _slices(sc, batches))
                  .mapPartitions(scan_batches).collect())
    return [found for part in packed for found in skorvel_scan.unpack_found(part)]


def write_json_lines(spark: Any, bloom: Any, paths: Iterable[str], output: Optional[str],
                     task_bytes: int = skorvel_scan.batches.TASK_BYTES) -> int:
    """Writes to the file `output` the JSON lines that skorvel-scan would
    for these files (seen by every executor at the same path); returns the
    number of lines. The Python workers read the files and make the lines:
    the driver only writes them out, building no set of entities."""
    sc = spark.sparkContext
    batches = list(enumerate(skorvel_scan.batches.file_batches(list(paths), task_bytes)))
    with _shared(spark, bloom) as shared:

        def lines_of_batches(rows: Iterable[Tuple[int, List[str]]]) -> Iterator[Tuple[int, bytes]]:
            for index, batch in rows:
                yield index, skorvel_scan.json_lines_of_files(batch, shared.value)

        results = (sc.parallelize(batches, _slices(sc, batches))
                   .mapPartitions(lines_of_batches).collect())
    return skorvel_scan.output.write_in_order(results, output)


def _slices(sc: Any, batches: Sized) -> int:
    # A few partitions per core, each a run of batches: Spark's cost per
    # task (some 50 ms on a core here) made one task per batch 40% slower.
    return max(1, min(len(batches), 4 * sc.defaultParallelism))


def run_tasks(spark: Any, bloom: Any, tasks: Iterable[Any]) -> Any:
    """(index, Result) of skorvel-scan's tasks, run by the Python workers,
    which read the files the tasks name: no text crosses the JVM. Here and
    in the functions above, `bloom` is the filter, or what share() made of
    it."""
    sc = spark.sparkContext
    numbered = list(enumerate(tasks))
    with _shared(spark, bloom) as shared:

        def run(rows: Iterable[Tuple[int, Any]]) -> Iterator[Tuple[int, Any]]:
            for index, task in rows:
                yield index, skorvel_scan.cluster.run_task(task, shared.value)

        return sc.parallelize(numbered, _slices(sc, numbered)).mapPartitions(run).collect()


# Every result comes back to this process, as in the command: a driver of
# Spark's default 1 GB lost results of 1.1 GB of --lines input (642 MB of
# them) from its block manager, and refuses more than 1 GB in all. Results
# go to the driver directly (not through the block manager) up to 64 MB each.
RESULTS_CONF = {"spark.driver.memory": "4g", "spark.driver.maxResultSize": "0",
                "spark.rpc.message.maxSize": "256", "spark.task.maxDirectResultSize": "64m"}


@contextlib.contextmanager
def _session(master: str) -> Iterator[Any]:
    spark = spark_session(master, **RESULTS_CONF)
    try:
        # Start the Python workers now, as part of the start-up: the first
        # job of a session waits seconds for them.
        sc = spark.sparkContext
        slots = sc.defaultParallelism
        sc.parallelize(range(slots), slots).foreach(_nothing)
        yield spark
    finally:
        spark.stop()


def _nothing(_: object) -> None:
    pass


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="spark_scan.py", description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[2:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    skorvel_scan.clustertool.add_arguments(parser)
    parser.add_argument("--master", help="Spark master URL (default: local[WORKERS])")
    parser.add_argument("--workers", type=int, default=2,
                        help="cores of the local Spark (default: 2)")
    args = skorvel_scan.arguments.parse_arguments(parser, argv)
    return skorvel_scan.clustertool.run_tool(
        args, args.workers, parser.prog,
        lambda: _session(args.master or "local[%d]" % args.workers), share,
        lambda spark, shared, job: run_tasks(spark, shared, job.tasks))


if __name__ == "__main__":
    sys.exit(main())
