"""The scale-out benchmark's runs: skorvel-scan and the Dask and Spark tools
started from their command lines, as a user starts them, and timed from
outside (interpreter start, entity loading and writing the output file
included)."""
import os
import re
import subprocess
import sys
import threading
import time

from common import ROOT

SCAN_STATS = re.compile(r"(\d+) documents?, (\d+) bytes in ([0-9.]+) s")
TOOL_STATS = re.compile(r"(\d+) documents, ([0-9.]+) MB in ([0-9.]+) s: .*start-up ([0-9.]+) s before: "
                        r"the cluster [0-9.]+ s, the filter on every worker ([0-9.]+) s")
TOOLS = {"dask": os.path.join(ROOT, "examples", "dask_scan.py"),
         "spark": os.path.join(ROOT, "examples", "spark_scan.py")}


class Failed(Exception):
    """A command that ended with a non-zero status: its reason, in short."""


def reason(stderr):
    """The line of a failed run's standard error that says why."""
    m = re.search(r"most recent failure: (.*)", stderr)
    if m:
        return m.group(1).strip()
    lines = [ln.strip() for ln in stderr.splitlines() if ln.strip() and not ln.startswith((" ", "\t"))]
    return lines[-1] if lines else "no message"


class Run(object):
    """One finished command: wall seconds, bytes scanned, the scan's own
    seconds and (for a tool) its start-up seconds and the part of them that
    put the filter on every worker, from its report."""

    def __init__(self, wall, nbytes, scan_seconds, startup=None, filter_seconds=None):
        self.wall, self.bytes, self.scan_seconds = wall, nbytes, scan_seconds
        self.startup, self.filter_seconds = startup, filter_seconds

    @property
    def rate(self):
        """MB/s of the whole run."""
        return self.bytes / 1e6 / self.wall

    @property
    def scan_rate(self):
        return self.bytes / 1e6 / self.scan_seconds


class Runner(object):
    """Starts the commands with the interpreter and build given, with the
    options of what is found that every run shares."""

    def __init__(self, python, build, entity_file, options):
        self.python, self.entity_file, self.options = python, entity_file, list(options)
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.pathsep.join(p for p in (build, self.env.get("PYTHONPATH")) if p)

    def _run(self, argv, what):
        t0 = time.perf_counter()
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=self.env)
        wall = time.perf_counter() - t0
        if proc.returncode != 0:
            sys.stderr.write("%s failed (status %d):\n$ %s\n%s"
                             % (what, proc.returncode, " ".join(argv), proc.stderr))
            raise Failed("status %d after %.1f s: %s" % (proc.returncode, wall, reason(proc.stderr)))
        return wall, proc.stderr

    def scan_argv(self, workers, output, operands, lines):
        return ([self.python, "-m", "skorvel_scan", "-q", "--stats", "-j", str(workers), "-o", output]
                + (["--lines"] if lines else []) + self.options + [self.entity_file] + list(operands))

    def scan(self, workers, output, operands, lines):
        wall, err = self._run(self.scan_argv(workers, output, operands, lines), "skorvel-scan")
        m = SCAN_STATS.search(err)
        return Run(wall, int(m.group(2)), float(m.group(3)))

    def together(self, outputs, shares, lines):
        """len(shares) `skorvel-scan -j 1`, one per share, started at the same
        moment; their Runs."""
        runs = [None] * len(shares)
        gate = threading.Barrier(len(shares))

        def one(i):
            gate.wait()
            runs[i] = self.scan(1, outputs[i], shares[i], lines)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(shares))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if None in runs:
            sys.exit("a one-process scan of the ceiling failed")
        return runs

    def tool(self, name, workers, output, operands, lines, nbytes):
        """The tool's run of `nbytes` of input. It prints its scan time to
        10 ms: the upper end of that is taken, so the rounding never helps."""
        argv = ([self.python, TOOLS[name], "--workers", str(workers), "-o", output]
                + (["--lines"] if lines else []) + self.options + [self.entity_file] + list(operands))
        wall, err = self._run(argv, name)
        m = TOOL_STATS.search(err)
        if m is None:
            sys.exit("%s printed no figures:\n%s" % (name, err))
        return Run(wall, nbytes, float(m.group(3)) + 0.005, float(m.group(4)), float(m.group(5)))


def same_bytes(path, parts):
    """True when the files `parts`, joined, hold exactly the bytes of `path`."""
    with open(path, "rb") as whole:
        for part in parts:
            with open(part, "rb") as fh:
                while True:
                    block = fh.read(1 << 20)
                    if not block:
                        break
                    if whole.read(len(block)) != block:
                        return False
        return whole.read(1) == b""
