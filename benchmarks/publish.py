"""`publish [--check]`: rewrites every block of figures in README.md and
docs/*.md from the committed results JSON, so that no published figure can
drift from the run it names.

A block sits between `<!-- figures: NAME -->` and `<!-- /figures -->`. A
block this module renders is rewritten whole from one results file and
ends with the source, the machine and the command that made it; a block of
KEPT is figures of another run (no JSON of theirs yet) and must say itself
which run that is. `--check` rewrites nothing and exits 1 when a block
differs from what the results give, or names a block it does not know."""
import argparse
import os
import re
import sys

import results_json
from common import RESULTS, ROOT

BLOCK = re.compile(r"(<!-- figures: ([\w-]+) -->\n)(.*?)(<!-- /figures -->)", re.S)

# Lists of the real data, as the tables name them (46k: the place names'
# entities before their keys were made distinct).
LIST_LABEL = {"places": "46k", "alternates": "355k", "1M": "1M", "3M": "3M"}
SCANNER_1 = "native scanner, 1 thread"
SCANNER_8 = "native scanner, 8 threads"
FIND_ALL = "skorvel, exact set"
BLOOM_ONLY = "skorvel, Bloom only"
# The peers that give find_all's answer exactly (flashtext answers another question).
EXACT_PEERS = ("hyperscan", "daachorse", "daachorse, trained", "ahocorasick_rs", "pyahocorasick")
AUTOMATA = ("daachorse", "daachorse, trained", "ahocorasick_rs", "pyahocorasick")
MODES = ("per-document", "one call")


def doc_files():
    docs = os.path.join(ROOT, "docs")
    return [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))


class Real(object):
    """The figures of one `real` run."""

    def __init__(self, data):
        self.data = data
        self.lists = data["order"]

    def mbps(self, which, name, mode):
        res = self.data["lists"][which]
        t = res["times"].get(name, {}).get(mode)
        return None if not t else res["corpus"]["text_bytes"] / t / 1e6

    def best_peer(self, which, mode):
        rates = [(self.mbps(which, p, mode) or 0, p) for p in EXACT_PEERS]
        return max(rates)[::-1]

    def ratio_to_best(self, which, name, mode):
        peer, rate = self.best_peer(which, mode)
        return self.mbps(which, name, mode) / rate, peer

    def build(self, which, name):
        res = self.data["lists"][which]
        b = res["builds"].get(name)
        return None if b is None else (b["seconds"], b["retained"] / res["corpus"]["entities"])

    def labels(self):
        return [LIST_LABEL.get(w, w) + " names" for w in self.lists]

    def provenance(self, results_link):
        d, m = self.data, self.data["machine"]
        loads = [x for w in self.lists for x in d["lists"][w]["load"]]
        return ("Measured by `%s` (%d s) on source %s: %s cores, %s, CPython %s, load average %.1f to "
                "%.1f during the rounds; written here by `python3 benchmarks/run.py publish` from %s%s."
                % (d["command"], d["seconds"], d["source"], m["cores"], m["CPU"],
                   m["Python"].split()[0], min(loads), max(loads), results_link,
                   " (read back from that run's Markdown report)" if d.get("reconstructed") else ""))

    def sample(self):
        d = self.data
        used = -(-d["documents"] // d["every"])
        what = "all" if d["every"] == 1 else "every %s" % ordinal(d["every"])
        return "%s of Debian's %s English package descriptions (%s documents, %.1f MB)" % (
            what, "{:,}".format(d["documents"]), "{:,}".format(used),
            d["lists"][self.lists[0]]["corpus"]["text_bytes"] / 1e6)


def ordinal(n):
    return "%d%s" % (n, {1: "st", 2: "nd", 3: "rd"}.get(n % 10 if n % 100 not in (11, 12, 13) else 0, "th"))


def f1(x):
    return "n/a" if x is None else "%.1f" % x


def span(values, fmt="%.2f"):
    lo, hi = [("{:,}".format(int(round(x))) if fmt == "%,d" else fmt % x) for x in (min(values), max(values))]
    return lo if lo == hi else "%s to %s" % (lo, hi)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows]) + "\n"


def scanner_against_peers(real):
    """Sentences: the scanner on one thread against the best exact peer, each
    mode and list, saying plainly where a peer is faster."""
    out = []
    for mode, what in (("per-document", "per document"), ("one call", "in one call")):
        parts, slower = [], []
        for w, label in zip(real.lists, real.labels()):
            r, peer = real.ratio_to_best(w, SCANNER_1, mode)
            parts.append(("%.2f times the best one at %s (%s)" if not parts else "%.2f at %s (%s)")
                         % (r, label.split()[0], peer))
            if r < 1:
                slower.append("%s at %s" % (peer, label.split()[0]))
        if slower:
            out.append("%s it is %s: %s is faster" % (what, ", ".join(parts), " and ".join(slower)))
        else:
            out.append("%s it is faster than every peer: %s" % (what, ", ".join(parts)))
    return out


def real_readme(real):
    rows = [(SCANNER_1, SCANNER_1), (SCANNER_8, SCANNER_8), ("hyperscan", "hyperscan"),
            ("daachorse, trained", "daachorse, trained"), ("pyahocorasick", "pyahocorasick"),
            (FIND_ALL, "skorvel `find_all` (the class)")]
    body = ["On %s with %s to %s real place names, every contender checked against `find_all` "
            "with the exact set before it is timed:\n\n" % (
                real.sample(), "{:,}".format(real.data["lists"][real.lists[0]]["corpus"]["entities"]),
                "{:,}".format(real.data["lists"][real.lists[-1]]["corpus"]["entities"]))]
    body.append(table(["MB/s, per document"] + real.labels(),
                      [[shown] + [f1(real.mbps(w, name, "per-document")) for w in real.lists]
                       for name, shown in rows]))
    s = scanner_against_peers(real)
    body.append("\nOn one thread, %s; %s.\n" % (s[0], s[1]))
    # A child's earlier frees can hide a build's growth: the larger of the
    # scanner's two children is its build.
    kept = [max(real.build(w, SCANNER_1)[1], real.build(w, SCANNER_8)[1]) for w in real.lists]
    automata = [real.build(w, p)[1] for w in real.lists for p in AUTOMATA + ("hyperscan",)
                if real.build(w, p)]
    big = real.lists[-1]
    peer_builds = [real.build(big, p)[0] for p in EXACT_PEERS if real.build(big, p)]
    body.append("\nBuilt, the scanner keeps %s bytes per entity with the exact set, against %s for "
                "the automata and hyperscan, and builds %s names in %.1f s where they take %s s.\n" % (
                    span(kept, "%,d"), span(automata, "%,d"), LIST_LABEL.get(big, big),
                    real.build(big, SCANNER_1)[0], span(peer_builds, "%.1f")))
    link = "[`benchmarks/results/real.json`](benchmarks/results/real.json)"
    body.append("\n" + real.provenance(link) + "\n")
    return "".join(body)


def real_docs_tables(real):
    rows = [(FIND_ALL, "skorvel `find_all`, exact set"), (BLOOM_ONLY, "skorvel `find_all`, Bloom only"),
            (SCANNER_1, "**native scanner, 1 thread**"), (SCANNER_8, "**native scanner, 8 threads**"),
            ("hyperscan", "hyperscan"), ("daachorse", "daachorse"),
            ("daachorse, trained", "daachorse, trained"),
            ("ahocorasick_rs", "ahocorasick_rs"), ("pyahocorasick", "pyahocorasick"),
            ("flashtext", "flashtext (its own answer)")]
    windows = [real.data["lists"][w]["corpus"]["window"] for w in real.lists]
    head = ["MB/s, per document / one call"] + ["%s, window %s" % (lb, win)
                                                 for lb, win in zip(real.labels(), windows)]
    speed = table(head, [[shown] + ["%s / %s" % (f1(real.mbps(w, n, MODES[0])), f1(real.mbps(w, n, MODES[1])))
                                    for w in real.lists] for n, shown in rows])

    def built(w, n):
        b = real.build(w, n)
        return "n/a" if b is None else "%s s, %s B" % (("%.2f" if b[0] < 10 else "%.1f") % b[0],
                                                       "{:,.0f}".format(b[1]))
    build_rows = [("skorvel, exact set / Bloom only", (FIND_ALL, BLOOM_ONLY)),
                  ("native scanner (exact set)", (SCANNER_1,)), ("hyperscan", ("hyperscan",)),
                  ("daachorse / trained", ("daachorse", "daachorse, trained")),
                  ("ahocorasick_rs", ("ahocorasick_rs",)), ("pyahocorasick", ("pyahocorasick",))]
    builds = table(["build: seconds, memory kept per entity"] + real.labels(),
                   [[shown] + [" / ".join(built(w, n) for n in names) for w in real.lists]
                    for shown, names in build_rows])
    d = real.data
    intro = ("On %s; each contender in a child process beside find_all, interleaved, median of %d "
             "rounds; every table of the run is in "
             "[`benchmarks/results/real.md`](../benchmarks/results/real.md).\n\n"
             % (real.sample(), d["rounds"]))
    return intro + speed + "\n" + builds + "\n" + real.provenance("`benchmarks/results/real.json`") + "\n"


def real_docs_summary(real):
    s = scanner_against_peers(real)
    peers_vs = []
    for w, label in zip(real.lists, real.labels()):
        fa = real.mbps(w, FIND_ALL, "per-document")
        faster = [real.mbps(w, p, "per-document") / fa for p in EXACT_PEERS]
        peers_vs.append("%s times at %s" % (span(faster, "%.1f"), label.split()[0]))
    vs_find_all = ", ".join("%.1f times at %s" % (real.mbps(w, SCANNER_1, "per-document") /
                                            real.mbps(w, FIND_ALL, "per-document"), label.split()[0])
                            for w, label in zip(real.lists, real.labels()))
    return ("- On one thread, %s; %s.\n"
            "- **Every exact peer is faster than the class's own `find_all`** on this real text, per "
            "document %s, since `find_all` tests every run of up to the window's words from every "
            "word. Use the scanner (or `skorvel-scan`, which does) where speed matters; `find_all` is "
            "fixed as it is. In this run the scanner on one thread was faster than `find_all` per "
            "document by "
            "%s.\n"
            "\n%s\n" % (s[0], s[1], ", ".join(peers_vs), vs_find_all,
                        real.provenance("`benchmarks/results/real.json`")))


RENDERED = {
    # name: (results file in benchmarks/results/, the class reading it, renderer)
    "real-readme": ("real.json", Real, real_readme),
    "real-tables": ("real.json", Real, real_docs_tables),
    "real-summary": ("real.json", Real, real_docs_summary),
}
# Figures of other runs, kept as measured: each block names its run.
KEPT = ("generated", "scale-out-summary", "scale-out", "scanner-runs", "spacy-build", "pickle-sizes",
        "case-policies")


def rendered(name, cache):
    results, kind, render = RENDERED[name]
    if results not in cache:
        cache[results] = kind(results_json.read(os.path.join(RESULTS, results)))
    return render(cache[results])


def publish(check, paths):
    cache, stale, unknown = {}, [], []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()

        def replace(m):
            name = m.group(2)
            if name in KEPT:
                return m.group(0)
            if name not in RENDERED:
                unknown.append("%s: block %r" % (os.path.relpath(path, ROOT), name))
                return m.group(0)
            new = rendered(name, cache)
            if new != m.group(3):
                stale.append("%s: block %r" % (os.path.relpath(path, ROOT), name))
            return m.group(1) + new + m.group(4)
        new_text = BLOCK.sub(replace, text)
        if not check and new_text != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new_text)
    for u in unknown:
        print("unknown block of figures: %s (known: %s)" % (u, ", ".join(sorted(RENDERED) + list(KEPT))),
              file=sys.stderr)
    if check:
        for s in stale:
            print("figures differ from benchmarks/results: %s (run: python3 benchmarks/run.py publish)" % s,
                  file=sys.stderr)
        return 1 if stale or unknown else 0
    for s in stale:
        print("rewrote %s" % s)
    return 1 if unknown else 0


def main(argv):
    ap = argparse.ArgumentParser(prog="run.py publish", description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="rewrite nothing; exit 1 when a block differs from the results")
    ap.add_argument("--docs", nargs="+", metavar="FILE", default=None,
                    help="these Markdown files instead of README.md and docs/*.md")
    args = ap.parse_args(argv)
    for path in args.docs or ():
        if not os.path.isfile(path):
            ap.error("--docs: no such file: %s" % path)
    sys.exit(publish(args.check, args.docs or doc_files()))
