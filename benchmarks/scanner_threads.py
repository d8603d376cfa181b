"""Thread scaling of the native scanner against the machine's own ceiling:
for k threads, `Gazetteer.scan_many(docs, threads=k)` in one process against
k independent processes each running `scan_many(docs, threads=1)` at the
same moment, on the real data (realdata.py's cache).

    python3 benchmarks/run.py threads [--lists places] [--threads 1,2,4,8] [--kinds sets,packed]

Efficiency at k = (one process's k-thread MB/s) / (sum of the k processes'
MB/s). Each figure is the median of --rounds runs; the two kinds alternate,
so a burst of load elsewhere on the machine falls on both. Every call's
results are freed before the next, inside the timing. --kinds: "sets"
asks scan_many for a set per text, "packed" for scan_many(packed=True),
the (counts, names) form (--packed: only that one). Writes
benchmarks/results/threads.json (what `publish` renders; with --no-json
nothing).
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import realdata
import results_json
from common import ENTRY, RESULTS, megabytes
from timing import load1


def child(which, threads, repeat, packed):
    """One process: load, say so, and on the parent's word scan `repeat` times."""
    from skorvel_scanner import Gazetteer
    docs = realdata.debian_descriptions()[0]
    g = Gazetteer.from_entities(realdata.names(which), 0.001, True)
    # Warm: the first call of a batch's size makes the records later calls reuse.
    g.scan_many(docs, threads=threads, packed=packed)
    mb = megabytes(docs)
    gc.collect()
    gc.disable()
    print("ready")
    sys.stdout.flush()
    sys.stdin.readline()
    t0 = time.perf_counter()
    for _ in range(repeat):
        g.scan_many(docs, threads=threads, packed=packed)
    elapsed = time.perf_counter() - t0
    print(json.dumps({"mbps": mb * repeat / elapsed, "seconds": elapsed}))


def run(which, processes, threads, repeat, packed):
    """MB/s summed over `processes` processes of `threads` threads started together."""
    cmd = [sys.executable, ENTRY, "threads", "--child", which, str(threads), str(repeat),
           "packed" if packed else "sets"]
    kids = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             universal_newlines=True) for _ in range(processes)]
    for k in kids:  # every child loaded before any starts
        if k.stdout.readline().strip() != "ready":
            raise SystemExit("child failed")
    for k in kids:
        k.stdin.write("go\n")
        k.stdin.flush()
    rates = []
    for k in kids:
        out, _ = k.communicate()
        if k.returncode != 0:
            raise SystemExit("child failed")
        rates.append(json.loads(out.strip().splitlines()[-1])["mbps"])
    return sum(rates)


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]), int(argv[3]), argv[4] == "packed")
        return
    ap = argparse.ArgumentParser(prog="run.py threads", description=__doc__.split("\n\n")[0])
    ap.add_argument("--lists", default="places", help="comma-separated, of %s" % ", ".join(realdata.LISTS))
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3, help="scans of all documents per run")
    ap.add_argument("--kinds", default="sets", help="comma-separated, of sets and packed")
    ap.add_argument("--packed", action="store_true", help="the same as --kinds packed")
    ap.add_argument("--no-json", action="store_true", help="write no results file")
    args = ap.parse_args(argv)
    lists = args.lists.split(",")
    kinds = ["packed"] if args.packed else args.kinds.split(",")
    for which in lists:
        if which not in realdata.LISTS:
            ap.error("unknown list %r (known: %s)" % (which, ", ".join(realdata.LISTS)))
    for kind in kinds:
        if kind not in ("sets", "packed"):
            ap.error("unknown kind %r (known: sets, packed)" % kind)
    measured = results_json.Run("threads")
    rows = []
    for which in lists:
        for kind in kinds:
            print("\n%s names, %s:\n" % (which, "packed=True" if kind == "packed" else "a set per text"))
            print("| threads | one process, k threads, MB/s | k processes, MB/s | efficiency | load before |")
            print("|---:|---:|---:|---:|---:|")
            for k in [int(x) for x in args.threads.split(",")]:
                threaded, independent = [], []
                before = load1()
                for _ in range(args.rounds):
                    threaded.append(run(which, 1, k, args.repeat, kind == "packed"))
                    independent.append(run(which, k, 1, args.repeat, kind == "packed"))
                t, p = statistics.median(threaded), statistics.median(independent)
                rows.append({"list": which, "kind": kind, "threads": k, "threaded": t, "processes": p,
                             "efficiency": t / p, "load_before": before})
                print("| %d | %.1f | %.1f | %.2f | %.2f |" % (k, t, p, t / p, before))
                sys.stdout.flush()
    if not args.no_json:
        path = os.path.join(RESULTS, "threads.json")
        figures = {"rounds": args.rounds, "repeat": args.repeat, "rows": rows,
                   "names": dict((w, len(realdata.names(w))) for w in lists)}
        results_json.write(path, measured.envelope(figures))
        print("wrote %s" % os.path.relpath(path))
