"""The native scanner (exact set) against find_all (exact set, the class
filled by its own add) on every Debian description, for each real list:
scan(doc) and scan_many(docs, threads=8) must both give find_all's answer
for every document. With --rounds N, also how fast each is per document
(find_all(doc) and scan(doc) for every description, interleaved, the
collector off, the best of N rounds). Also, per list, the Bloom tests per
word of each on the first --tests-docs descriptions (counted exactly, for
lists of at most --tests-max names) and the bytes per name of the two
filters of a Bloom-only gazetteer: their bit arrays, and what one holds in
a fresh process once loaded from its saved form.

    python3 benchmarks/run.py scanner-check [--rounds 5] [places alternates 1M 3M]

Writes benchmarks/results/scanner_check.json (what `publish` renders; with
--no-json nothing).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import realdata
import results_json
from common import ENTRY, RESULTS, megabytes
from scanner_quick import tests_per_word
from timing import interleaved, per_document


def memory(which):
    """The scanner-quick memory child's figures for the list `which`."""
    out = subprocess.check_output([sys.executable, ENTRY, "scanner-quick", "--memory-child", "0",
                                   "--real", which])
    return json.loads(out.decode("utf-8").splitlines()[-1])


def main(argv):
    from skorvel import SkorvelBloomFilter
    from skorvel_scanner import Gazetteer
    ap = argparse.ArgumentParser(prog="run.py scanner-check", description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=0, help="also time both per document (best of N)")
    # Checked by hand: argparse tests an empty list itself against choices.
    ap.add_argument("--tests-docs", type=int, default=20000,
                    help="descriptions the tests per word are counted on (default 20000)")
    ap.add_argument("--tests-max", type=int, default=400000,
                    help="count the tests per word for lists of at most this many names")
    ap.add_argument("--no-json", action="store_true", help="write no results file")
    ap.add_argument("lists", nargs="*", metavar="LIST",
                    help="of %s (default: all)" % ", ".join(realdata.LISTS))
    args = ap.parse_args(argv)
    for which in args.lists:
        if which not in realdata.LISTS:
            ap.error("unknown list %r (known: %s)" % (which, ", ".join(realdata.LISTS)))
    run = results_json.Run("scanner-check")
    docs = realdata.debian_descriptions()[0]
    size = megabytes(docs)
    figures = {"documents": len(docs), "megabytes": size, "rounds": args.rounds,
               "tests_docs": args.tests_docs, "lists": []}
    for which in args.lists or list(realdata.LISTS):
        names = realdata.names(which)
        t0 = time.perf_counter()
        g = Gazetteer.from_entities(names, 0.001, True)
        built = time.perf_counter() - t0
        # The class filled by its own add, independent of the gazetteer's build.
        f = SkorvelBloomFilter(len(names), 0.001, True)
        for n in names:
            f.add(n)
        want = [f.find_all(d) for d in docs]
        one = sum(1 for d, w in zip(docs, want) if g.scan(d) != w)
        many = sum(1 for a, w in zip(g.scan_many(docs, threads=8), want) if a != w)
        print("%s: %d names, window %d, built in %.1f s; %d documents, %d with hits; "
              "differences: scan %d, scan_many(threads=8) %d"
              % (which, len(names), g.window, built, len(docs), sum(1 for w in want if w), one, many))
        row = {"list": which, "names": len(names), "window": g.window, "built": built,
               "with_hits": sum(1 for w in want if w), "differences": {"scan": one, "scan_many": many}}
        if args.rounds > 0:
            best = interleaved([("find_all", per_document(f.find_all, docs)),
                                ("scan", per_document(g.scan, docs))], args.rounds, pick=min)
            row["mbps"] = {"find_all": size / best["find_all"], "scan": size / best["scan"]}
            print("%s: per document, best of %d rounds: find_all %.2f MB/s, scan %.2f MB/s (%.1f times)"
                  % (which, args.rounds, size / best["find_all"], size / best["scan"],
                     best["find_all"] / best["scan"]))
        if len(names) <= args.tests_max:
            keys = [n.lower().encode("utf-8") for n in names]
            full, scan, runs = tests_per_word(docs[:args.tests_docs], keys, g.window)
            row["per_word"] = {"find_all": full, "scan_tests": scan, "scan_runs": runs}
            print("%s: per word on %d descriptions: find_all tests %.2f runs, the scan %.2f runs "
                  "(%.2f Bloom tests)" % (which, min(args.tests_docs, len(docs)), full, runs, scan))
        del g, f, want
        m = row["memory"] = memory(which)
        print("%s: Bloom only at 0.001: bit arrays %.2f + %.2f bytes per name; %.2f in a process once "
              "loaded" % (which, m["main"] / m["names"], m["prefix"] / m["names"], m["loaded"] / m["names"]))
        figures["lists"].append(row)
        sys.stdout.flush()
    if not args.no_json:
        path = os.path.join(RESULTS, "scanner_check.json")
        results_json.write(path, run.envelope(figures))
        print("wrote %s" % os.path.relpath(path))
