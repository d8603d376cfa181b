"""Quick measurement of skorvel_scanner on generated data (not the real-data
benchmark): Bloom tests per word, MB/s against find_all, thread scaling, the
bytes per entity of the two filters and what a gazetteer without the exact
set holds in the process.

    python3 benchmarks/run.py scanner-quick [--names 46000 --window 8]
    python3 benchmarks/run.py scanner-quick --memory 46000 355000 1000000

Texts are corpus.prose_text cut into documents of about 400 bytes; the
gazetteer is corpus.gazetteer (generated names). Times
are the best of three rounds, so a busy machine shows less than its share.

Memory is measured in a child process per size, Bloom-only at 0.001, per
name: the two bit arrays' own bytes; the resident set's growth (after a
collection and malloc_trim) when the gazetteer is loaded from its saved form,
and when it is built from the names (a second build: the first one leaves
the allocator holding arenas of its temporary objects, a megabyte or two);
and what a build leaves traced by tracemalloc (Python's allocators only:
libbloom's arrays are not in it).
"""
import argparse
import gc
import json
import subprocess
import sys
import time
import tracemalloc

from common import ENTRY
from corpus import gazetteer, prose_text
from timing import best_of as best
from timing import settled_rss


def documents(text, size=400):
    out, start = [], 0
    while start < len(text):
        end = text.find(" ", start + size)
        end = len(text) if end < 0 else end
        out.append(text[start:end])
        start = end + 1
    return out


def tests_per_word(docs, keys, window):
    """(find_all's runs tested per word, each one Bloom test; the scan's
    Bloom tests per word; the scan's runs tested per word, each a prefix
    test and, for a prefix, a main test), counted exactly (with the prefix
    filter taken as exact: its false positives add a fraction of the
    rate)."""
    prefixes = set()
    for k in keys:
        parts = k.split(b" ")
        for i in range(1, len(parts) + 1):
            prefixes.add(b" ".join(parts[:i]))
    words = full = scan = runs = 0
    for d in docs:
        w = [x.encode("utf-8") for x in d.lower().replace("\t", " ").replace("\n", " ")
             .replace("\r", " ").split(" ") if x]
        n = len(w)
        words += n
        for i in range(n):
            full += min(window, n - i)
            run = None
            for j in range(i, min(n, i + window)):
                run = w[j] if run is None else run + b" " + w[j]
                scan += 1  # the prefix test
                runs += 1
                if run not in prefixes:
                    break
                scan += 1  # the main test
    return full / words, scan / words, runs / words


def memory_child(n, window, real=None):
    """One size's figures, as JSON on stdout (run in a fresh process); with
    `real`, of that real list (realdata.py's cache) instead."""
    from skorvel import SkorvelBloomFilter
    from skorvel_scanner import Gazetteer
    if real:
        import realdata
        names = realdata.names(real)
        n = len(names)
    else:
        names, _ = gazetteer(n, max_words=window)
    # The allocator keeps arenas from the first build's temporary objects:
    # the second build's growth is what a gazetteer holds.
    Gazetteer.from_entities(names, 0.001, False)
    before = settled_rss()
    g = Gazetteer.from_entities(names, 0.001, False)
    built = settled_rss() - before
    filters = sum(type(o) is SkorvelBloomFilter for o in gc.get_objects())
    data = g.to_bytes()
    arrays = sum(g.filter_bytes)
    main_bytes, prefix_bytes = g.filter_bytes
    del g
    before = settled_rss()
    g = Gazetteer.from_bytes(data)
    loaded = settled_rss() - before
    del g
    gc.collect()
    tracemalloc.start()
    g = Gazetteer.from_entities(names, 0.001, False)
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert sum(g.filter_bytes) == arrays
    print(json.dumps({"names": n, "arrays": arrays, "main": main_bytes, "prefix": prefix_bytes,
                      "built": built, "loaded": loaded, "traced": traced, "filters": filters}))


def memory(sizes, window):
    for n in sizes:
        out = subprocess.check_output(
            [sys.executable, ENTRY, "scanner-quick", "--memory-child", str(n), "--window", str(window)])
        m = json.loads(out.decode("utf-8").splitlines()[-1])
        print("Bloom-only at 0.001, %d generated names: bit arrays %.2f bytes per name; in the"
              " process %.2f once loaded, %.2f once built, %.3f traced after a build"
              " (SkorvelBloomFilter objects alive after the build: %d)"
              % (n, m["arrays"] / n, m["loaded"] / n, m["built"] / n, m["traced"] / n,
                 m["filters"]))


def main(argv):
    from skorvel_scanner import Gazetteer
    ap = argparse.ArgumentParser(prog="run.py scanner-quick", description=__doc__.split("\n\n")[0])
    ap.add_argument("--names", type=int, default=46000)
    ap.add_argument("--window", type=int, default=8)
    ap.add_argument("--mbytes", type=float, default=8.0)
    ap.add_argument("--memory", type=int, nargs="+", metavar="NAMES",
                    help="only the memory figures, for these numbers of names")
    ap.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--real", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_child is not None:
        memory_child(args.memory_child, args.window, args.real)
        return
    if args.memory:
        memory(args.memory, args.window)
        return
    names, keys = gazetteer(args.names, max_words=args.window)
    text = prose_text(int(args.mbytes * 1e6), names)
    docs = documents(text)
    mb = len(text.encode("utf-8")) / 1e6

    for exact in (True, False):
        t0 = time.perf_counter()
        g = Gazetteer.from_entities(names, 0.001, exact)
        build = time.perf_counter() - t0
        f = g.to_filter()
        main_b, prefix_b = g.filter_bytes
        print("exact set %s: %d names, window %d, built in %.2f s; prefix filter sized for %d"
              " (%.2f per name); filters %.2f + %.2f = %.2f bytes per name"
              % (exact, len(names), g.window, build, g.prefix_size, g.prefix_size / len(names),
                 main_b / len(names), prefix_b / len(names), (main_b + prefix_b) / len(names)))
        want = [f.find_all(d) for d in docs]
        assert [g.scan(d) for d in docs] == want or not exact
        t_find = best(lambda: [f.find_all(d) for d in docs])
        t_scan = best(lambda: [g.scan(d) for d in docs])
        print("  %d documents, %.1f MB: find_all %.1f MB/s, scan per document %.1f MB/s (%.1fx)"
              % (len(docs), mb, mb / t_find, mb / t_scan, t_find / t_scan))
        one = best(lambda: g.scan_many(docs, threads=1))
        line = ["  scan_many: 1 thread %.1f MB/s" % (mb / one)]
        for k in (2, 4, 8):
            tk = best(lambda: g.scan_many(docs, threads=k))
            line.append("%d: %.1f MB/s (%.2f of linear)" % (k, mb / tk, one / tk / k))
        print(", ".join(line))
    full, scan, _ = tests_per_word(docs[:5000], keys, g.window)
    print("Bloom tests per word: find_all %.2f, scan %.2f" % (full, scan))
    memory([args.names], args.window)
