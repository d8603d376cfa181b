"""The gazetteer file at scale: 1M to 100M names, built, opened, scanned
and shared, against today's saved Tagger and the peers.

    python3 benchmarks/run.py gazetteer-file            # 1M 3M 10M 30M 100M: results/gazetteer_file.{md,json}
    python3 benchmarks/run.py gazetteer-file --quick    # 100k and 300k: out/gazetteer_file-quick.{md,json}

Not part of the test run. It makes .venv/gzfile (gzfile_requirements.txt:
the place-name packages, distributed, the peers), re-runs itself there,
builds the module into build/gzfile and writes the name lists into
benchmarks/cache/ (gzfile_lists.py: combined from real names). Every
timed child runs pinned to --cpus (default 8-11: 4 cores), one at a time;
each size's figures are added to the JSON as they come (a later run of
other sizes keeps them), and the report is rewritten from all of them.

Per size, in order: the build (build_file, 4 workers; the process tree's
peak resident memory, sampled every 20 ms), the open (fresh processes, the
file in the page cache, and cold: its pages dropped with
posix_fadvise(DONTNEED), for this file only), the scan of every Debian
description on one thread, 1 and 8 processes holding the file (PSS), the
answers against the in-memory Tagger, today's from_sources/save/load, the
peers (each in a child stopped above the memory cap), and at the start-up
size the command's and the Dask tool's start on 8 workers.
"""
import argparse
import json
import os
import statistics
import sys
import time

import environment
import gzfile_lists
import gzfile_report
import results_json
from common import OUT, RESULTS, ROOT, machine, source_revision
from gzfile_runs import Runner, Stopped
from scale_runs import SCAN_STATS, TOOL_STATS
from timing import load1

VENV = os.path.join(ROOT, ".venv", "gzfile")
BUILD = os.path.join(ROOT, "build", "gzfile")
SCRATCH = os.path.join(OUT, "gzfile")
PEERS = ("hyperscan", "daachorse", "ahocorasick_rs", "pyahocorasick")
STEPS = ("build", "open", "scan", "share", "agree", "today", "peers", "startup")
OPENS_WARM, OPENS_COLD = 7, 5


def say(message):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), message))
    sys.stderr.flush()


def size_arg(text):
    text = text.strip()
    mult = {"k": 1000, "M": 1000000}.get(text[-1:], 1)
    return int(float(text[:-1] if mult > 1 else text) * mult)


def parse(argv):
    ap = argparse.ArgumentParser(prog="run.py gazetteer-file", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="100k and 300k names, into benchmarks/out/")
    ap.add_argument("--sizes", default=None, help="comma-separated sizes (default 1M,3M,10M,30M,100M)")
    ap.add_argument("--skip", default="", help="comma-separated steps left out, of " + ",".join(STEPS))
    ap.add_argument("--cpus", default="8-11",
                    help="the cores every timed child is pinned to (default 8-11)")
    ap.add_argument("--workers", type=int, default=4, help="the build's workers (default 4)")
    ap.add_argument("--error-rate", type=float, default=0.001,
                    help="the gazetteer file's error rate (default 0.001, build_file's own)")
    ap.add_argument("--agree-max", type=size_arg, default=3000000,
                    help="the largest size checked against the in-memory Tagger (default 3M)")
    ap.add_argument("--today-max", type=size_arg, default=3000000,
                    help="the largest size of today's from_sources/save/load (default 3M)")
    ap.add_argument("--peers-max", type=size_arg, default=100000000,
                    help="no peer above this size (default: where each fits under the cap)")
    ap.add_argument("--startup-size", type=size_arg, default=10000000,
                    help="the size whose start-up on 8 workers is measured (default 10M)")
    ap.add_argument("--mem-cap-gb", type=float, default=16.0,
                    help="a child whose process tree passes this is stopped (default 16)")
    ap.add_argument("--peer-limit", type=int, default=900,
                    help="seconds a peer's child may take (default 900)")
    ap.add_argument("--rounds", type=int, default=3, help="scan rounds, the best kept (default 3)")
    ap.add_argument("--here", action="store_true", help="use this interpreter, no venv")
    ap.add_argument("--no-build", action="store_true", help="reuse build/gzfile")
    args = ap.parse_args(argv)
    default = "100k,300k" if args.quick else "1M,3M,10M,30M,100M"
    args.sizes = [size_arg(s) for s in (args.sizes or default).split(",") if s]
    args.skip = set(s for s in args.skip.split(",") if s)
    for s in args.skip - set(STEPS):
        ap.error("unknown step %r" % s)
    if args.quick:
        args.startup_size = min(args.startup_size, max(args.sizes))
    args.cap = int(args.mem_cap_gb * 1e9)
    return args


def paths(quick):
    stem = "gazetteer_file-quick" if quick else "gazetteer_file"
    folder = OUT if quick else RESULTS
    return os.path.join(folder, stem + ".json"), os.path.join(folder, stem + ".md")


class Bench(object):
    def __init__(self, args, runner, state):
        self.args, self.runner, self.state = args, runner, state

    def figures(self, size):
        return self.state["sizes"].setdefault(gzfile_lists.label(size), {"names": size})

    def file_of(self, size):
        return os.path.join(SCRATCH, "names-%s.skg" % gzfile_lists.label(size))

    def build(self, size, tsv, fig):
        path = self.file_of(size)
        for leftover in (path, path + ".tmp"):
            if os.path.exists(leftover):
                os.unlink(leftover)
        got, wall, peak = self.runner.child("build", tsv, path, self.args.workers, self.args.error_rate,
                                            cap=self.args.cap)
        size_bytes = os.path.getsize(path)
        fig["build"] = {"seconds": got["seconds"], "wall": wall, "peak": peak, "bytes": size_bytes,
                        "stats": got["stats"], "workers": self.args.workers,
                        "error_rate": self.args.error_rate, "sections": sections(path)}
        say("%s: built in %.1f s (%.0f names/s), peak %.2f GB, %d bytes (%.1f per name)"
            % (fig_label(size), got["seconds"], size / got["seconds"], peak / 1e9, size_bytes,
               size_bytes / size))
        return path

    def open(self, size, path, fig):
        # Warm: the file has just been written or read, so its pages are cached.
        with open(path, "rb") as fh:
            while fh.read(1 << 24):
                pass
        warm = [self.runner.child("open", path, "warm")[0]["seconds"] for _ in range(OPENS_WARM)]
        cold = [self.runner.child("open", path, "cold")[0]["seconds"] for _ in range(OPENS_COLD)]
        fig["open"] = {"warm": statistics.median(warm), "cold": statistics.median(cold),
                       "warm_all": warm, "cold_all": cold}
        say("%s: open %.4f s warm, %.4f s cold (medians)" % (fig_label(size), fig["open"]["warm"],
                                                             fig["open"]["cold"]))

    def scan(self, size, path, fig):
        got = self.runner.child("scan", path, self.args.rounds)[0]
        fig["scan"] = got
        say("%s: scan entities %.1f MB/s, spans %.1f MB/s" % (
            fig_label(size), self.state["text_mb"] / got["entities"], self.state["text_mb"] / got["spans"]))

    def share(self, size, path, fig):
        one = self.runner.held(path, 1)[0]
        eight = self.runner.held(path, 8)
        fig["share"] = {"one": one, "eight": eight}
        total = sum(p["Pss"] for p in eight)
        say("%s: 8 processes %.0f MB PSS in all, one alone %.0f MB PSS (%.2fx)"
            % (fig_label(size), total / 1e6, one["Pss"] / 1e6, total / one["Pss"]))

    def agree(self, size, tsv, path, fig):
        got, wall, peak = self.runner.child("agree", tsv, path)
        fig["agree"] = dict(got, peak=peak)
        say("%s: %d of %d descriptions differ from the in-memory Tagger" % (
            fig_label(size), got["differ"], got["documents"]))

    def today(self, size, tsv, fig):
        saved = os.path.join(SCRATCH, "today-%s.tagger" % gzfile_lists.label(size))
        try:
            made, wall, peak = self.runner.child("today", tsv, saved, cap=self.cap())
            loaded, lwall, lpeak = self.runner.child("load", saved, cap=self.cap())
            fig["today"] = {"made": made, "made_tree_peak": peak, "load": loaded, "load_tree_peak": lpeak}
            say("%s: today from_sources %.1f s, save %.1f s, load %.1f s (peak %.2f GB)"
                % (fig_label(size), made["from_sources"], made["save"], loaded["seconds"], lpeak / 1e9))
        except Stopped as exc:
            fig["today"] = {"stopped": str(exc)}
            say("%s: today's path stopped: %s" % (fig_label(size), exc))
        finally:
            if os.path.exists(saved):
                os.unlink(saved)

    def peers(self, size, tsv, fig):
        answers = os.path.join(SCRATCH, "answers-%s.json" % gzfile_lists.label(size))
        out = fig.setdefault("peers", {})
        todo = [p for p in PEERS if self._fits(p, size, out)]
        if not todo:
            return
        try:
            ref, _, ref_peak = self.runner.child("reference", tsv, answers, cap=self.args.cap)
        except Stopped as exc:
            for p in todo:
                out[p] = {"stopped": "the reference answers could not be made: %s" % exc}
            return
        fig["reference"] = dict(ref, peak=ref_peak)
        try:
            for p in todo:
                try:
                    got, wall, peak = self.runner.child("peer", p, tsv, answers, self.args.rounds,
                                                        cap=self.cap(), limit=self.args.peer_limit)
                    out[p] = dict(got, tree_peak=peak, wall=wall)
                    say("%s: %s built in %.1f s, peak %.2f GB, %d differ, %.1f MB/s" % (
                        fig_label(size), p, got["seconds"], peak / 1e9, got["differ"],
                        self.state["text_mb"] / got["scan"]))
                except Stopped as exc:
                    out[p] = {"stopped": str(exc)}
                    say("%s: %s stopped: %s" % (fig_label(size), p, exc))
                self.save()
        finally:
            os.unlink(answers)

    def cap(self):
        """The memory cap, lowered to what the shared machine has free now (less 2 GB)."""
        with open("/proc/meminfo") as fh:
            free = [int(ln.split()[1]) * 1024 for ln in fh if ln.startswith("MemAvailable:")][0]
        return min(self.args.cap, free - 2 * 10 ** 9)

    def _fits(self, peer, size, out):
        """False (and why, in `out`) when a smaller size's peak says the peer would not fit."""
        if size > self.args.peers_max:
            out[peer] = {"stopped": "not run above --peers-max %s" % fig_label(self.args.peers_max)}
            return False
        for label, fig in sorted(self.state["sizes"].items(), key=lambda kv: -kv[1]["names"]):
            got = fig.get("peers", {}).get(peer)
            if fig["names"] >= size or got is None:
                continue
            if "stopped" in got:
                out[peer] = {"stopped": "not run: left out at %s already" % label}
                return False
            guess = got["tree_peak"] * size / fig["names"]
            if guess > self.args.cap:
                out[peer] = {"stopped": "not run: %.1f GB at %s means about %.0f GB here, over the "
                                        "%.0f GB cap" % (got["tree_peak"] / 1e9, label, guess / 1e9,
                                                         self.args.cap / 1e9)}
                return False
            return True
        return True

    def startup(self, size, tsv, path, fig):
        """The command on 1 and 8 workers over 8 MB of descriptions (8 files:
        enough tasks for 8 workers), its wall time less its scan's; the Dask
        tool; and a Dask cluster's workers made ready with the file."""
        out = {}
        sink = os.path.join(SCRATCH, "startup.jsonl")
        docs = self.startup_docs()
        for workers in (1, 8):
            runs = []
            for _ in range(3):
                err, wall = self.runner.run_text(["-m", "skorvel_scan", "-q", "--stats", "-j", str(workers),
                                                  "-o", sink, path] + docs)
                m = SCAN_STATS.search(err)
                runs.append({"wall": wall, "scan": float(m.group(3)) if m else None,
                             "said": err.strip().splitlines()[-1:] if err.strip() else []})
            out["command -j %d" % workers] = {"wall": statistics.median(r["wall"] for r in runs),
                                              "runs": runs}
        tool = os.path.join(ROOT, "examples", "dask_scan.py")
        try:
            err, wall = self.runner.run_text([tool, "--workers", "8", "-o", sink, path] + docs)
            m = TOOL_STATS.search(err)
            out["dask tool, 8 workers"] = {"wall": wall, "reports": [
                {"startup": float(m.group(4)), "filter": float(m.group(5))} if m else {"stderr": err[-400:]}]}
        except Stopped as exc:
            out["dask tool, 8 workers"] = {"stopped": str(exc)}
        try:
            got = [self.runner.child("dask", path, 8)[0] for _ in range(2)]
            out["dask cluster, 8 workers"] = {"runs": got, "wall": statistics.median(
                g["opened"] for g in got)}
        except Stopped as exc:
            out["dask cluster, 8 workers"] = {"stopped": str(exc)}
        fig["startup"] = out
        say("%s: start-up %s" % (fig_label(size), json.dumps(out)[:600]))

    def startup_docs(self):
        folder = os.path.join(SCRATCH, "startup-docs")
        if not os.path.isdir(folder):
            import realdata
            docs = realdata.debian_descriptions()[0]
            os.makedirs(folder + ".tmp", exist_ok=True)
            per = len(docs) // 3 // 8  # a third of the descriptions: about 8 MB in 8 files
            for i in range(8):
                with open(os.path.join(folder + ".tmp", "part%d.txt" % i), "w", encoding="utf-8") as fh:
                    fh.write("\n\n".join(docs[i * per:(i + 1) * per]))
            os.rename(folder + ".tmp", folder)
        return [os.path.join(folder, f) for f in sorted(os.listdir(folder))]

    def save(self):
        self.state["machine"] = machine()
        self.state["source"] = source_revision()
        self.state["command"] = results_json.command_line()
        self.state["updated"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        json_path, md_path = paths(self.args.quick)
        results_json.write(json_path, self.state)
        with open(md_path, "w", encoding="utf-8") as fh:
            fh.write(gzfile_report.report(self.state))

    def size(self, size):
        a, skip = self.args, self.args.skip
        fig = self.figures(size)
        fig["cpus"] = a.cpus
        tsv = gzfile_lists.ensure(size, say)
        fig["tsv_bytes"] = os.path.getsize(tsv)
        path = self.file_of(size)
        steps = [
            ("build", lambda: self.build(size, tsv, fig)),
            ("open", lambda: self.open(size, path, fig)),
            ("scan", lambda: self.scan(size, path, fig)),
            ("share", lambda: self.share(size, path, fig)),
            ("agree", lambda: self.agree(size, tsv, path, fig) if size <= a.agree_max else None),
            ("today", lambda: self.today(size, tsv, fig) if size <= a.today_max else None),
            ("startup", lambda: self.startup(size, tsv, path, fig) if size == a.startup_size else None),
            ("peers", lambda: self.peers(size, tsv, fig)),
        ]
        for name, step in steps:
            if name in skip:
                continue
            if name in ("open", "scan", "share", "agree", "startup") and not os.path.exists(path):
                say("%s: no gazetteer file, %s left out" % (fig_label(size), name))
                continue
            say("%s: %s" % (fig_label(size), name))
            fig.setdefault("load", {})[name] = load1()
            try:
                step()
            except Stopped as exc:
                fig.setdefault("failed", {})[name] = str(exc)
                # Kept when a later run of the step succeeds: a limit met is a finding.
                fig.setdefault("failed_before", {})[name] = "error rate %g: %s" % (a.error_rate, exc)
                say("%s: %s FAILED: %s" % (fig_label(size), name, exc))
            else:
                fig.setdefault("failed", {}).pop(name, None)
            # Sizes and steps may come from runs of different revisions.
            fig.setdefault("sources", {})[name] = source_revision()
            self.save()
        # The lists stay cached; the gazetteer file goes unless a later size needs it.
        if os.path.exists(path) and size != a.startup_size:
            os.unlink(path)


# The file's header: its section table at byte 64, (offset, length) as two
# little-endian u64 per section, in this order.
SECTIONS = ("meta", "records", "index", "main_bits", "prefix_bits")
SECTION_TABLE_AT = 64


def sections(path):
    """{section: its length in bytes}, from the header's section table."""
    import struct
    with open(path, "rb") as fh:
        fh.seek(SECTION_TABLE_AT)
        raw = fh.read(16 * len(SECTIONS))
    return {name: struct.unpack_from("<QQ", raw, 16 * i)[1] for i, name in enumerate(SECTIONS)}


def fig_label(size):
    return gzfile_lists.label(size)


def main(argv):
    args = parse(argv)
    if not args.here:
        environment.ensure(VENV, "gzfile_requirements.txt")
    if args.no_build:
        environment.use_build(BUILD)
    else:
        say("building into %s" % BUILD)
        environment.build(BUILD, log_name="gzfile-build.log")
    os.makedirs(SCRATCH, exist_ok=True)
    import realdata
    docs = realdata.debian_descriptions()[0]
    json_path, _ = paths(args.quick)
    state = results_json.read(json_path) if os.path.exists(json_path) else {"benchmark": "gazetteer-file",
                                                                          "sizes": {}}
    state["documents"] = len(docs)
    state["text_mb"] = sum(len(d.encode("utf-8")) for d in docs) / 1e6
    del docs
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (BUILD, os.path.join(ROOT, "python"),
                                                    env.get("PYTHONPATH")) if p)
    runner = Runner(sys.executable, env, args.cpus, say)
    bench = Bench(args, runner, state)
    for size in sorted(args.sizes):
        bench.size(size)
    say("written to %s" % " and ".join(paths(args.quick)))
