"""The native scanner (exact set) against find_all (exact set, the class
filled by its own add) on every Debian description, for each real list:
scan(doc) and scan_many(docs, threads=8) must both give find_all's answer
for every document. With --rounds N, also how fast each is per document
(find_all(doc) and scan(doc) for every description, interleaved, the
collector off, the best of N rounds).

    python3 benchmarks/run.py scanner-check [--rounds 5] [places alternates 1M 3M]
"""
import argparse
import sys
import time

import realdata
from common import megabytes
from timing import interleaved, per_document


def main(argv):
    from skorvel import SkorvelBloomFilter
    from skorvel_scanner import Gazetteer
    ap = argparse.ArgumentParser(prog="run.py scanner-check", description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=0, help="also time both per document (best of N)")
    # Checked by hand: argparse tests an empty list itself against choices.
    ap.add_argument("lists", nargs="*", metavar="LIST",
                    help="of %s (default: all)" % ", ".join(realdata.LISTS))
    args = ap.parse_args(argv)
    for which in args.lists:
        if which not in realdata.LISTS:
            ap.error("unknown list %r (known: %s)" % (which, ", ".join(realdata.LISTS)))
    docs = realdata.debian_descriptions()[0]
    size = megabytes(docs)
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
        if args.rounds > 0:
            best = interleaved([("find_all", per_document(f.find_all, docs)),
                                ("scan", per_document(g.scan, docs))], args.rounds, pick=min)
            print("%s: per document, best of %d rounds: find_all %.2f MB/s, scan %.2f MB/s (%.1f times)"
                  % (which, args.rounds, size / best["find_all"], size / best["scan"],
                     best["find_all"] / best["scan"]))
        sys.stdout.flush()
