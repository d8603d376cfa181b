"""The blocks of the `real` run (results/real.json): the README's summary,
the docs' tables and their summary."""
from blocks_common import f1, machine, ordinal, span, table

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


class Real(object):
    """The figures of one `real` run."""

    def __init__(self, data):
        self.data = data
        self.lists = data["order"]

    def mbps(self, which, name, mode):
        res = self.data["lists"][which]
        t = res["times"].get(name, {}).get(mode)
        return None if not t else res["corpus"]["text_bytes"] / t / 1e6

    def shown(self, which, name, mode):
        """MB/s as a table shows it: "over the cap" for a build stopped there."""
        if name in self.data["lists"][which]["over_cap"]:
            return "over the cap"
        return f1(self.mbps(which, name, mode))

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

    def provenance(self, page):
        d = self.data
        loads = [x for w in self.lists for x in d["lists"][w]["load"]]
        over = sorted(set(n for w in self.lists for n in d["lists"][w]["over_cap"]))
        return ("Measured by `%s` (%d s) on source %s: %s, load average %.1f to %.1f during the rounds%s; "
                "written here by `python3 benchmarks/run.py publish` from %s."
                % (d["command"], d["seconds"], d["source"], machine(d["machine"]), min(loads), max(loads),
                   "; over the cap (a build that grew its process by more than %g GB, stopped): %s"
                   % (d.get("cap_gb", 8), ", ".join(over)) if over else "",
                   page.link("benchmarks/results/real.json")))

    def sample(self):
        d = self.data
        used = -(-d["documents"] // d["every"])
        what = "all" if d["every"] == 1 else "every %s" % ordinal(d["every"])
        return "%s of Debian's %s English package descriptions (%s documents, %.1f MB)" % (
            what, "{:,}".format(d["documents"]), "{:,}".format(used),
            d["lists"][self.lists[0]]["corpus"]["text_bytes"] / 1e6)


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


def real_readme(real, page):
    rows = [(SCANNER_1, SCANNER_1), (SCANNER_8, SCANNER_8), ("hyperscan", "hyperscan"),
            ("daachorse, trained", "daachorse, trained"), ("pyahocorasick", "pyahocorasick"),
            (FIND_ALL, "skorvel `find_all` (the class)")]
    body = ["On %s with %s to %s real place names, every contender checked against `find_all` "
            "with the exact set before it is timed:\n\n" % (
                real.sample(), "{:,}".format(real.data["lists"][real.lists[0]]["corpus"]["entities"]),
                "{:,}".format(real.data["lists"][real.lists[-1]]["corpus"]["entities"]))]
    body.append(table(["MB/s, per document"] + real.labels(),
                      [[shown] + [real.shown(w, name, "per-document") for w in real.lists]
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
    body.append("\n" + real.provenance(page) + "\n")
    return "".join(body)


def real_docs_tables(real, page):
    rows = [(FIND_ALL, "skorvel `find_all`, exact set"), (BLOOM_ONLY, "skorvel `find_all`, Bloom only"),
            (SCANNER_1, "**native scanner, 1 thread**"), (SCANNER_8, "**native scanner, 8 threads**"),
            ("hyperscan", "hyperscan"), ("daachorse", "daachorse"),
            ("daachorse, trained", "daachorse, trained"),
            ("ahocorasick_rs", "ahocorasick_rs"), ("pyahocorasick", "pyahocorasick"),
            ("flashtext", "flashtext (its own answer)")]
    windows = [real.data["lists"][w]["corpus"]["window"] for w in real.lists]
    head = ["MB/s, per document / one call"] + ["%s, window %s" % (lb, win)
                                                 for lb, win in zip(real.labels(), windows)]
    speed = table(head, [[shown] + ["%s / %s" % (real.shown(w, n, MODES[0]), real.shown(w, n, MODES[1]))
                                    for w in real.lists] for n, shown in rows])

    def built(w, n):
        b = real.build(w, n)
        if n in real.data["lists"][w]["over_cap"]:
            return "over the cap"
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
             "%s.\n\n" % (real.sample(), d["rounds"], page.link("benchmarks/results/real.md")))
    return intro + speed + "\n" + builds + "\n" + real.provenance(page) + "\n"


def real_docs_summary(real, page):
    s = scanner_against_peers(real)
    peers_vs = []
    for w, label in zip(real.lists, real.labels()):
        fa = real.mbps(w, FIND_ALL, "per-document")
        rates = [real.mbps(w, p, "per-document") for p in EXACT_PEERS]
        faster = [r / fa for r in rates if r]
        peers_vs.append("%s times at %s" % (span(faster, "%.1f"), label.split()[0]))
    vs_find_all = ", ".join("%.1f times at %s" % (real.mbps(w, SCANNER_1, "per-document") /
                                            real.mbps(w, FIND_ALL, "per-document"), label.split()[0])
                            for w, label in zip(real.lists, real.labels()))
    every = all(real.mbps(w, p, "per-document") > real.mbps(w, FIND_ALL, "per-document")
                for w in real.lists for p in EXACT_PEERS if real.mbps(w, p, "per-document"))
    return ("- On one thread, %s; %s.\n"
            "- **%s faster than the class's own `find_all`** on this real text, per "
            "document %s, since `find_all` tests every run of up to the window's words from every "
            "word. Use the scanner (or `skorvel-scan`, which does) where speed matters; `find_all` is "
            "fixed as it is. In this run the scanner on one thread was faster than `find_all` per "
            "document by %s.\n"
            "\n%s\n" % (s[0], s[1], "Every exact peer is" if every else "Most exact peers are",
                        ", ".join(peers_vs), vs_find_all, real.provenance(page)))
