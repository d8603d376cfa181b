"""The native scanner (exact set) against find_all (exact set, the class
filled by its own add) on every Debian description, for each real list:
scan(doc) and scan_many(docs, threads=8) must both give find_all's answer
for every document.

    PYTHONPATH=build/bench python3 benchmarks/scanner_check.py [places alternates 1M 3M]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import realdata  # noqa: E402


def main():
    from skorvel import SkorvelBloomFilter
    from skorvel_scanner import Gazetteer
    docs = realdata.debian_descriptions()[0]
    for which in sys.argv[1:] or list(realdata.LISTS):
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
        sys.stdout.flush()


if __name__ == "__main__":
    main()
