#!/usr/bin/env python3
"""Scale-out benchmark: throughput of skorvel-scan, Dask and Spark at 1, 2, 4
and 8 workers on one machine, as efficiency against one process.

    python3 benchmarks/scale_out.py            # 200 MB corpus, writes benchmarks/scale_out.md
    python3 benchmarks/scale_out.py --quick    # 40 MB, 1/2/4 workers, writes benchmarks/out/

Not part of the test run. From a clean clone it makes .venv/scale with
benchmarks/scale_requirements.txt (distributed, pyspark), re-runs itself in
it, builds the module into build/scale, generates the corpus into
benchmarks/out/scale/ (kept for later runs) and measures:

- one process: `skorvel-scan -j 1`, the baseline of every efficiency;
- `skorvel-scan -j N`, writing its JSON lines to a file;
- examples/dask_scan.py's write_json_lines on a LocalCluster of N processes
  of one thread each, the workers reading their own files;
- examples/spark_scan.py's write_json_lines on local[N]: tasks of file
  names, the Python workers reading the files.

All three do the same job: the JSON lines of skorvel-scan, made in the
workers and written to one file in this process, which is checked to be
byte for byte skorvel-scan's. Each is timed from sending the filter (or, for
skorvel-scan, starting its workers) to the last line written.

Efficiency = throughput at N / (N x one process). One process is the mean
of two probes taken just before and just after each run: the first 20 MB
scanned into the same JSON lines by a process of its own (the machine's
one-core rate drifted by a third within a run, so a single figure taken at
the start misjudged the later runs).
Times cover the scan with sending the filter and starting the workers of
skorvel-scan (not loading the entities, nor starting a Dask cluster or a
Spark session); the medians of the rounds are kept. Before every run the CPU
time used by other programs is sampled for a second, and reported with the
figures.
"""
import argparse
import collections
import filecmp
import io
import multiprocessing
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import environment  # noqa: E402
from common import HERE, OUT, ROOT, SCALE_BUILD, SCALE_VENV, machine  # noqa: E402

CORPUS = os.path.join(OUT, "scale")
TARGETS = {"skorvel-scan": {4: 0.8, 8: 0.7}, "Dask": 0.6, "Spark": 0.6}

sys.path.insert(0, os.path.join(ROOT, "examples"))


# ---------------------------------------------------------------- corpus

def _shard(job):
    """Writes one shard of ~10 kB documents; returns their paths."""
    import corpus
    seed, shard_bytes, first, folder, parts = job
    entities, entity_words, filler_words = parts
    rng = random.Random(seed)
    text = corpus._make_text(rng, shard_bytes, entities, entity_words,
                             corpus._zipf_cum(len(entity_words), 0.7), filler_words,
                             corpus._zipf_cum(len(filler_words), 1.0))
    paths, i, n = [], 0, first
    while i < len(text):
        piece = corpus.cut_text(text[i:i + 12000], 10000)
        if not piece:
            break
        path = os.path.join(folder, "%06d.txt" % n)
        with io.open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(piece)
        paths.append(path)
        i += len(piece)
        n += 1
    return paths


def make_corpus(total_mb, n_entities=200000):
    """The entity file and a folder of ~10 kB documents, generated in
    parallel shards (seeded, so the same every time) and kept."""
    import corpus
    stamp = os.path.join(CORPUS, "stamp")
    key = "%d MB, %d entities, seed 20240611\n" % (total_mb, n_entities)
    docs = os.path.join(CORPUS, "docs")
    entity_file = os.path.join(CORPUS, "entities.txt")
    if os.path.exists(stamp) and open(stamp).read() == key:
        return entity_file, sorted(os.path.join(docs, f) for f in os.listdir(docs))
    print("generating the corpus: %s" % key.strip(), flush=True)
    shutil.rmtree(CORPUS, ignore_errors=True)
    os.makedirs(docs)
    c = corpus.make_corpus(n_entities=n_entities, text_bytes=1000)
    with io.open(entity_file, "w", encoding="utf-8") as fh:
        fh.writelines(" ".join(e.split()) + "\n" for e in c.entities)
    shards = 16
    parts = (c.entities, c.entity_words, c.filler_words)
    jobs = [(c.seed + 1 + k, total_mb * 1000000 // shards, k * 100000, docs, parts)
            for k in range(shards)]
    with multiprocessing.get_context("fork").Pool(min(8, os.cpu_count() or 1)) as pool:
        paths = [p for shard in pool.map(_shard, jobs) for p in shard]
    write_lines_layout(sorted(paths), os.path.join(CORPUS, "lines"))
    with open(stamp, "w") as fh:
        fh.write(key)
    return entity_file, sorted(paths)


def write_lines_layout(paths, folder, file_bytes=1 << 20):
    """The same documents as files of about a megabyte, one document per
    line. Their line breaks become spaces: both separate words alike, so
    every document gives the same entities."""
    os.makedirs(folder)
    out, size, n = [], 0, 0
    for i, path in enumerate(paths):
        with io.open(path, "rb") as fh:
            data = fh.read().replace(b"\r", b" ").replace(b"\n", b" ")
        out.append(data + b"\n")
        size += len(data) + 1
        if size >= file_bytes or i == len(paths) - 1:
            with open(os.path.join(folder, "%04d.txt" % n), "wb") as fh:
                fh.write(b"".join(out))
            out, size, n = [], 0, n + 1


# ---------------------------------------------------------------- conditions

def _own_ticks():
    """CPU ticks used so far by this process and all its descendants alive."""
    parent, ticks = {}, {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(pid)] = int(fields[1])
        ticks[int(pid)] = int(fields[11]) + int(fields[12])
    me = os.getpid()
    total = 0
    for pid in ticks:
        p = pid
        while p > 1 and p != me:
            p = parent.get(p, 0)
        if p == me:
            total += ticks[pid]
    return total


def cpu_busy_elsewhere(seconds=1.0):
    """Cores' worth of CPU time that other programs used over `seconds`:
    the machine's busy time less this benchmark's own processes' (a JVM or
    a worker may still be winding down)."""
    def sample():
        with open("/proc/stat") as fh:
            fields = [int(x) for x in fh.readline().split()[1:]]
        idle = fields[3] + fields[4]
        return sum(fields[:8]) - idle, sum(fields[:8]), _own_ticks()
    busy0, total0, own0 = sample()
    time.sleep(seconds)
    busy1, total1, own1 = sample()
    cores = os.cpu_count() or 1
    # /proc/stat counts every core's ticks; a process's ticks are per core too.
    return max(0.0, cores * ((busy1 - busy0) - (own1 - own0)) / max(1, total1 - total0))


def loadavg():
    with open("/proc/loadavg") as fh:
        return " ".join(fh.read().split()[:3])


# ---------------------------------------------------------------- runs

STATS = re.compile(r"(\d+) documents?, (\d+) bytes in ([0-9.]+) s")


def run_scan(entity_file, folder, workers, output):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SCALE_BUILD, env.get("PYTHONPATH", "")])
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "skorvel_scan", "-q", "--stats",
                           "-j", str(workers), "-o", output, entity_file, folder],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit("skorvel-scan failed:\n" + proc.stderr)
    m = STATS.search(proc.stderr)
    return int(m.group(1)), int(m.group(2)), float(m.group(3)), wall


class Rows(object):
    def __init__(self):
        self.data = collections.OrderedDict()

    def add(self, tool, workers, mb_s, efficiency, busy, extra=""):
        self.data[(tool, workers)] = (mb_s, efficiency, busy, extra)


def median_rate(times, nbytes):
    return nbytes / 1e6 / statistics.median(times)


def _probe_server(connection, bloom, paths, megabytes):
    import skorvel_scan
    while connection.recv():
        t0 = time.perf_counter()
        skorvel_scan.json_lines_of_files(paths, bloom)
        connection.send(megabytes / (time.perf_counter() - t0))


class Probe(object):
    """The machine's one-process rate at the moment: the first documents
    scanned into JSON lines, as a worker does, by a process of its own
    forked before any cluster starts (in this process the scans would share
    the GIL with the threads of a LocalCluster's scheduler). The rate of one
    core moved by a third within a run here (8.2 MB/s at the start, 10.7 at
    the end), so every run is set against the mean of probes taken just
    before and just after it instead of one figure taken at the start."""

    def __init__(self, bloom, paths, megabytes=20):
        chosen, size = [], 0
        for p in paths:
            chosen.append(p)
            size += os.path.getsize(p)
            if size >= megabytes * 1e6:
                break
        self.megabytes = size / 1e6
        self.rates = []
        ctx = multiprocessing.get_context("fork")
        self.connection, theirs = ctx.Pipe()
        self.process = ctx.Process(target=_probe_server,
                                   args=(theirs, bloom, chosen, self.megabytes), daemon=True)
        self.process.start()
        self()  # warms the page cache and the filter
        self.rates = []

    def __call__(self):
        self.connection.send(True)
        rate = self.connection.recv()
        self.rates.append(rate)
        return rate

    def close(self):
        self.connection.send(False)
        self.process.join()


class Samples(object):
    """The timed runs of one tool that writes skorvel-scan's JSON lines to
    `output`, each with the probes around it, the other programs' CPU use
    and the load just before it, and its output checked against
    `reference`."""

    def __init__(self, tool, probe, reference, documents, total):
        self.tool, self.probe, self.reference = tool, probe, reference
        self.documents, self.total = documents, total
        self.output = os.path.join(OUT, "scale-%s.jsonl" % tool.lower())
        self.times = collections.defaultdict(list)
        self.efficiency = collections.defaultdict(list)
        self.busy = collections.defaultdict(list)
        self.loads = collections.defaultdict(list)
        self.extra = collections.defaultdict(list)

    def take(self, n, run):
        """run() -> (lines written, seconds) does one timed run."""
        self.busy[n].append(cpu_busy_elsewhere())
        self.loads[n].append(load1())
        before = self.probe()
        written, seconds = run()
        one = (before + self.probe()) / 2
        self.times[n].append(seconds)
        self.efficiency[n].append(self.total / 1e6 / seconds / (n * one))
        assert written == self.documents, (written, self.documents)
        if not filecmp.cmp(self.output, self.reference, shallow=False):
            sys.exit("%s with %d workers wrote other JSON lines than skorvel-scan -j 1 (%s, %s)"
                     % (self.tool, n, self.output, self.reference))

    def timed(self, write):
        t0 = time.perf_counter()
        written = write(self.output)
        return written, time.perf_counter() - t0

    def report(self, rows, workers_list, note):
        os.unlink(self.output)
        for n in sorted(self.times):
            rate = median_rate(self.times[n], self.total)
            efficiency = statistics.median(self.efficiency[n])
            busy = statistics.median(self.busy[n])
            extra = [note] if note else []
            extra += self.extra[n] + [load_range(self.loads[n])]
            rows.add(self.tool, n, rate, efficiency, busy, "; ".join(extra))
            print("%s, %d workers: %.1f MB/s, efficiency %.2f (other programs: %.1f cores busy)"
                  % (self.tool, n, rate, efficiency, busy), flush=True)


def measure_scan(rows, probe, entity_file, paths, reference, total, workers_list, rounds):
    """Round-robin over the worker counts, so that a change in what else
    runs on the machine touches every count alike."""
    samples = Samples("skorvel-scan", probe, reference, len(paths), total)
    folder = os.path.dirname(paths[0])
    counts = [1] + [w for w in workers_list if w != 1]
    walls = collections.defaultdict(list)

    def run(n):
        documents, nbytes, seconds, wall = run_scan(entity_file, folder, n, samples.output)
        assert nbytes == total, (nbytes, total)
        walls[n].append(wall)
        return documents, seconds

    for r in range(rounds):
        for n in counts[r % len(counts):] + counts[:r % len(counts)]:
            samples.take(n, lambda: run(n))
    for n in counts:
        samples.extra[n].append("whole command (entities loaded too) %.1f MB/s"
                                % median_rate(walls[n], total))
    samples.report(rows, workers_list, "")


def measure_dask(rows, probe, bloom, paths, reference, total, workers_list, rounds):
    """examples/dask_scan.py's write_json_lines: one LocalCluster at a time
    (the heartbeats of idle clusters, and their schedulers living in this
    process, slowed the measured one by a third), warmed up by a small scan
    before it is timed."""
    from distributed import Client
    import dask_scan
    scratch = os.path.join(OUT, "dask-scratch")
    os.makedirs(scratch, exist_ok=True)
    samples = Samples("Dask", probe, reference, len(paths), total)
    here = os.getcwd()
    os.chdir(scratch)
    large = 0
    try:
        for n in workers_list:
            cluster = dask_scan.local_cluster(n)
            client = Client(cluster, set_as_default=False)
            try:
                client.run(lambda: None)
                dask_scan.scan_files(client, bloom, paths[:200 * n])  # warms the workers
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    for _ in range(rounds):
                        samples.take(n, lambda: samples.timed(
                            lambda out: dask_scan.write_json_lines(client, bloom, paths, out)))
                large += sum(1 for w in caught if "large graph" in str(w.message))
            finally:
                client.close()
                cluster.close()
    finally:
        os.chdir(here)
    samples.report(rows, workers_list, "%d large-graph warnings" % large)


def measure_spark(rows, probe, bloom, paths, reference, total, workers_list, rounds):
    """examples/spark_scan.py's write_json_lines: the Python workers read
    the files and make the lines. One SparkContext per process, so a session
    per measurement, warmed up by a small scan (which starts its Python
    workers) before it is timed."""
    import spark_scan
    samples = Samples("Spark", probe, reference, len(paths), total)
    for r in range(rounds):
        for n in workers_list[r % len(workers_list):] + workers_list[:r % len(workers_list)]:
            spark = spark_scan.spark_session("local[%d]" % n, **{"spark.driver.memory": "4g"})
            try:
                spark_scan.scan_files(spark, bloom, paths[:200 * n])
                samples.take(n, lambda: samples.timed(
                    lambda out: spark_scan.write_json_lines(spark, bloom, paths, out)))
            finally:
                spark.stop()
    samples.report(rows, workers_list, "workers read the files")


def load1():
    with open("/proc/loadavg") as fh:
        return float(fh.read().split()[0])


def load_range(loads):
    return "load average %.1f to %.1f" % (min(loads), max(loads))


# ---------------------------------------------------------------- report

def target_for(tool, n):
    t = TARGETS[tool]
    return t.get(n) if isinstance(t, dict) else (t if n > 1 else None)


def report(rows, workers_list, conditions, path):
    lines = ["# Scale-out benchmark", "",
             "Generated by `benchmarks/scale_out.py`; not part of the test run.", ""]
    lines += ["- %s: %s" % kv for kv in conditions.items()]
    lines += ["", "Efficiency = throughput / (N x one process), one process being the mean "
              "of the probes taken just before and after each run; the median over the "
              "rounds, and the target in brackets. MB/s: the median throughput.", "",
              "| workers | skorvel-scan MB/s | efficiency | Dask MB/s | efficiency "
              "| Spark MB/s | efficiency |",
              "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in workers_list:
        cells = ["%d" % n]
        for tool in ("skorvel-scan", "Dask", "Spark"):
            row = rows.data.get((tool, n))
            if row is None:
                cells += ["-", "-"]
                continue
            rate, eff = row[0], row[1]
            target = target_for(tool, n)
            mark = ""
            if target is not None:
                mark = " (%.1f %s)" % (target, "met" if eff >= target else "MISSED")
            cells += ["%.1f" % rate, "%.2f%s" % (eff, mark)]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Other programs' CPU use just before each measurement (cores busy), "
              "and notes:", "", "| tool | workers | cores busy elsewhere | note |",
              "|---|---:|---:|---|"]
    for (tool, n), (rate, eff, busy, extra) in rows.data.items():
        lines.append("| %s | %d | %.1f | %s |" % (tool, n, busy, extra))
    text = "\n".join(lines) + "\n"
    with io.open(path, "w", encoding="utf-8") as fh:
        fh.write(text)
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="40 MB, 1/2/4 workers, 1 round")
    ap.add_argument("--here", action="store_true", help="use this interpreter, no venv")
    ap.add_argument("--no-build", action="store_true", help="reuse build/scale")
    ap.add_argument("--rounds", type=int, default=None, help="runs per figure (default 3)")
    ap.add_argument("--workers", default=None, help="comma-separated (default 1,2,4,8)")
    ap.add_argument("--tools", default="scan,dask,spark")
    ap.add_argument("--megabytes", type=int, default=None, help="corpus size (default 200)")
    args = ap.parse_args()
    if not args.here:
        environment.ensure(SCALE_VENV, "scale_requirements.txt", __file__, sys.argv[1:])
    if args.no_build:
        environment.use_build(SCALE_BUILD)
    else:
        environment.build(SCALE_BUILD, log_name="scale-build.log")
    import skorvel_scan

    workers_list = [int(w) for w in (args.workers or ("1,2,4" if args.quick else "1,2,4,8")).split(",")]
    rounds = args.rounds or (1 if args.quick else 3)
    megabytes = args.megabytes or (40 if args.quick else 200)
    tools = args.tools.split(",")

    entity_file, paths = make_corpus(megabytes)
    folder = os.path.dirname(paths[0])
    total = sum(os.path.getsize(p) for p in paths)
    entities = skorvel_scan.read_entities(entity_file)
    bloom = skorvel_scan.build_filter(entities, 0.001, True)

    started = time.strftime("%Y-%m-%d %H:%M")
    before = loadavg()
    idle = cpu_busy_elsewhere(3.0)
    rows = Rows()
    probe = Probe(bloom, paths)
    # What every run must write: skorvel-scan's JSON lines from one process.
    reference = os.path.join(OUT, "scale-reference.jsonl")
    run_scan(entity_file, folder, 1, reference)
    measure_scan(rows, probe, entity_file, paths, reference, total, workers_list, rounds)
    if "dask" in tools:
        measure_dask(rows, probe, bloom, paths, reference, total, workers_list, rounds)
    if "spark" in tools:
        measure_spark(rows, probe, bloom, paths, reference, total, workers_list, rounds)
    probe.close()
    os.unlink(reference)

    import pyspark
    import distributed
    conditions = collections.OrderedDict([
        ("machine", "%s, %d cores (os.cpu_count), %.0f GB RAM" % (
            machine()["CPU"], os.cpu_count(),
            os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 1e9)),
        ("software", "CPython %s, distributed %s, PySpark %s, %s" % (
            platform.python_version(), distributed.__version__, pyspark.__version__,
            java_version())),
        ("corpus", "%d documents of about 10 kB, %.1f MB; %d entities (error rate 0.001, exact set)"
         % (len(paths), total / 1e6, len(entities))),
        ("run", "%s, %d rounds per figure (median)" % (started, rounds)),
        ("load", "load average %s before, %s after; other programs were using %.1f cores "
                 "in the 3 s before the first measurement" % (before, loadavg(), idle)),
        ("one process", "the probe (the first %.0f MB scanned into JSON lines by a "
                        "process of its own) ran at %.1f to %.1f MB/s over the run, median %.1f"
         % (probe.megabytes, min(probe.rates), max(probe.rates), statistics.median(probe.rates))),
    ])
    out = os.path.join(OUT, "scale_out.md") if args.quick else os.path.join(HERE, "scale_out.md")
    report(rows, workers_list, conditions, out)


def java_version():
    try:
        proc = subprocess.run(["java", "-version"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True)
        return proc.stdout.splitlines()[0]
    except (OSError, IndexError):
        return "no java"


if __name__ == "__main__":
    main()
