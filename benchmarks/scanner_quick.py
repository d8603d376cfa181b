"""Quick measurement of skorvel_scanner on generated data (not the real-data
benchmark): Bloom tests per word, MB/s against find_all, thread scaling and
the bytes per entity of the two filters.

    PYTHONPATH=build/py311 python -m benchmarks.scanner_quick [--names 46000 --window 8]

Texts are benchmarks.corpus.prose_text cut into documents of about 400
bytes; the gazetteer is benchmarks.corpus.gazetteer. Times are the best of
three rounds, so a busy machine shows less than its share.
"""
import argparse
import time

from benchmarks.corpus import gazetteer, prose_text
from skorvel_scanner import Gazetteer

DELIMS = " \t\n\r"


def documents(text, size=400):
    out, start = [], 0
    while start < len(text):
        end = text.find(" ", start + size)
        end = len(text) if end < 0 else end
        out.append(text[start:end])
        start = end + 1
    return out


def tests_per_word(docs, keys, window):
    """Bloom tests per word of find_all and of the scan, counted exactly
    (with the prefix filter taken as exact: its false positives add a
    fraction of the rate)."""
    prefixes = set()
    for k in keys:
        parts = k.split(b" ")
        for i in range(1, len(parts) + 1):
            prefixes.add(b" ".join(parts[:i]))
    words = full = scan = 0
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
                if run not in prefixes:
                    break
                scan += 1  # the main test
    return full / words, scan / words


def best(call, rounds=3):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--names", type=int, default=46000)
    ap.add_argument("--window", type=int, default=8)
    ap.add_argument("--mbytes", type=float, default=8.0)
    args = ap.parse_args()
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
    full, scan = tests_per_word(docs[:5000], keys, g.window)
    print("Bloom tests per word: find_all %.2f, scan %.2f" % (full, scan))


if __name__ == "__main__":
    main()
