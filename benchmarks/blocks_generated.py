"""The block of the generated corpus (not real data): what the `study` run
(results/study.json: the peers by gazetteer size) and the `generated` run
(results/generated.json: find_all, loading, memory, false positives) say,
read from the tables those runs keep."""
from blocks_common import provenance, span, table, thousands

SKORVEL = "skorvel, exact set"
BLOOM = "skorvel, Bloom only"
FLOOR = "native floor (C++)"
SKORVEL_ROWS = (SKORVEL, BLOOM)
SCANNER = "native scanner, 1 thread"
NOT_PEERS = SKORVEL_ROWS + (SCANNER, "native scanner, 8 threads")
PER_DOC, ONE_CALL = "per-doc: its time / skorvel exact", "one call: its time / skorvel exact"


class Tables(object):
    """A run's tables, found by the start of their section's heading and
    their first column's heading; rows by their first cell."""

    def __init__(self, run):
        self.tables = run["figures"]["tables"]

    def all(self, section, first):
        return [t for t in self.tables if t["section"].startswith(section) and t["header"][0] == first]

    def one(self, section, first):
        return self.all(section, first)[0]


def rows(t):
    return dict((r[0], dict(zip(t["header"], r))) for r in t["rows"])


def num(cell):
    """The number a cell starts with: "330.9 (15.1 MB/s)", "1.96x", "1,016"."""
    return float(cell.split()[0].rstrip("x").replace(",", ""))


def rate_of(cell):
    """The MB/s in "330.9 (15.1 MB/s)"."""
    return float(cell.split("(")[1].split()[0])


def words(n):
    return {200000: "200,000", 1000000: "1 million", 3000000: "3 million", 10000000: "10 million"}.get(
        n, thousands(n))


def _sizes(study):
    """[(entities, its timing table)] of the synthetic sizes, and the realistic one's (section, table)."""
    out, real = [], None
    for t in study.all("", "contender"):
        if "per-document ms" not in t["header"]:
            continue
        if t["section"].startswith("realistic"):
            real = t
        else:
            out.append((int(t["section"].split()[0].replace(",", "")), t))
    return out, real


def _peers(t):
    """{peer: its row} of the exact peers timed (flashtext answers another question)."""
    return dict((k, v) for k, v in rows(t).items()
                if k not in NOT_PEERS + ("flashtext",) and "x" in v[PER_DOC])


def named(names):
    """`a`, `b` and `c`: peer names hold commas of their own."""
    quoted = ["`%s`" % n for n in names]
    return " and ".join(filter(None, [", ".join(quoted[:-1]), quoted[-1]])) if quoted else ""


def an(n):
    return "an" if str(n).startswith("8") or n in (11, 18) else "a"


def _synthetic(sizes):
    big_n, big = sizes[-1]
    quicker = ["%s at %s (%s)" % (k, words(n), ", ".join(
        "%s %s" % (v[col], mode) for col, mode in ((PER_DOC, "per document"), (ONE_CALL, "in one call"))
        if num(v[col]) <= 1)) for n, t in sizes for k, v in sorted(_peers(t).items())
        if num(v[PER_DOC]) <= 1 or num(v[ONE_CALL]) <= 1]
    closest = min(_peers(big).items(), key=lambda kv: num(kv[1][PER_DOC]))
    rate = [rate_of(rows(t)[SKORVEL]["per-document ms"]) for _, t in (sizes[0], sizes[-1])]
    lead = ("skorvel with the exact set is the fastest at every size, per document and in one call"
            if not quicker else
            "skorvel with the exact set is **not** the fastest at every size; as fast or faster (its time "
            "over skorvel's): %s" % "; ".join(quicker))
    slows = ("skorvel slows with the gazetteer too (%.0f MB/s at %s, %.0f MB/s at %s, per document): its bit "
             "array leaves the caches, and so do the peers' automata" if rate[1] < rate[0] else
             "skorvel ran at %.0f MB/s at %s and %.0f MB/s at %s, per document")
    return ("On the synthetic corpus %s; the closest peer per document at %s entities is %s, %s / %s of "
            "skorvel's time (per document / in one call). %s." % (
                lead, words(big_n), closest[0], closest[1][PER_DOC], closest[1][ONE_CALL],
                slows % (rate[0], words(sizes[0][0]), rate[1], words(big_n))))


def _realistic(t, window):
    peers = _peers(t)
    said = []
    for col, mode in (("per-doc: its time / skorvel exact", "per document"),
                      ("one call: its time / skorvel exact", "in one call")):
        quicker = sorted((num(v[col]), k) for k, v in peers.items() if num(v[col]) <= 1.0)
        if quicker:
            named = ", ".join("%s (%.2fx)" % (k, r) for r, k in quicker)
            said.append("%s %s %s as fast or faster" % (mode, named,
                                                         "is" if len(quicker) == 1 else "are"))
    verdict = ("is **not** the fastest: %s" % "; ".join(said) if said else
               "is still the fastest, per document and in one call")
    scanner = rows(t).get(SCANNER)
    beside = (" The native scanner (what `skorvel-scan` uses) takes %s / %s of find_all's time there." % (
        scanner[PER_DOC], scanner[ONE_CALL]) if scanner and "x" in scanner[PER_DOC] else "")
    return ("On the realistic gazetteer with its %d-word window, skorvel tests up to %d runs per word "
            "and %s. "
            "An automaton's cost does not grow with the window; skorvel's does.%s" % (
                window, window, verdict, beside))


def _builds(study, sizes):
    bt = study.one("Building only", "contender")
    n = int(bt["section"].split(":")[1].split()[0].replace(",", ""))
    r = rows(bt)
    stopped = [k for k, v in r.items() if v["build s"].startswith("stopped") and k not in NOT_PEERS]
    failed = [k for k, v in r.items() if v["build s"].startswith("failed") and k not in NOT_PEERS]
    built = dict((k, v) for k, v in r.items() if k not in stopped + failed and k not in NOT_PEERS)
    cap = r[stopped[0]]["build s"].split("than ")[1] if stopped else None
    parts = []
    if failed:
        parts.append("%s %s (%s)" % (named(failed), "fails" if len(failed) == 1 else "fail",
                                     "; ".join(r[k]["build s"][8:] for k in failed)))
    if stopped:
        parts.append("%s grow%s past the %s cap" % (named(stopped), "s" if len(stopped) == 1 else "", cap))
    if built:
        parts.append("%s need%s %s GB at their peak and %s minutes" % (
            named(built), "s" if len(built) == 1 else "",
            span([num(v["build peak B/entity"]) * n / float(1 << 30) for v in built.values()], "%.1f"),
            span([num(v["build s"]) / 60 for v in built.values()], "%.1f")))
    big_n, big = sizes[-1]
    peers3 = dict((k, v) for k, v in rows(big).items() if k not in NOT_PEERS and "x" in v[PER_DOC])
    s3 = rows(big)
    over3 = [k for k, v in s3.items() if k not in NOT_PEERS and v["build s"] == "over the cap"]
    lead = "Building is where skorvel is the only choice at scale: " if stopped or failed else "Building: "
    return (lead +
            "%s entities in %.1f s at about %s bytes per "
            "entity kept (Bloom only), %.1f s with the exact set, while %s. At %s entities the peers "
            "take %s s "
            "to build and %s kB per entity at their peak%s; skorvel %.1f s (Bloom only) to %.1f s." % (
                words(n), num(r[BLOOM]["build s"]), r[BLOOM]["retained B/entity"], num(r[SKORVEL]["build s"]),
                "; ".join(parts) if parts else "every peer builds it too", words(big_n),
                span([num(v["build s"]) for v in peers3.values()], "%.0f"),
                span([num(v["build peak B/entity"]) / 1000 for v in peers3.values()], "%.1f"),
                " (%s went over the cap there)" % named(over3) if over3 else "",
                num(s3[BLOOM]["build s"]), num(s3[SKORVEL]["build s"])))


FIND_ALL_ROWS = (
    ("skorvel, exact set", "skorvel, exact set"), ("skorvel, Bloom only", "skorvel, Bloom only"),
    ("plain Python (loop)", "plain Python: split, join runs, test a `set`"),
    ("plain Python (set ops)", "plain Python with set intersections"),
    ("flashtext", "flashtext `KeywordProcessor`"),
    ("pyahocorasick", "pyahocorasick, filtered to word boundaries"),
    (FLOOR, "native floor: C++, same split, `bloom_check` only"))


def _versus(ratio):
    return "%.1fx slower" % ratio if ratio > 1.05 else "%.2fx" % ratio


def _faster(ratio):
    return "%.2fx faster" % ratio if ratio >= 1 else "%.0fx slower" % (1 / ratio)


def _generated(gen, page):
    corpus = rows(gen.one("Generated corpus", ""))
    n = int(corpus["entities (distinct keys)"][""].replace(",", ""))
    text = corpus["text"][""]
    fa = rows(gen.one("find_all on the same text", "implementation"))
    mb = num(text) / 1e6
    find_rows = [[shown, fa[k]["ms"], fa[k]["MB/s"], _versus(num(fa[k]["time / skorvel exact"]))]
                 for k, shown in FIND_ALL_ROWS if k in fa]
    split = rows(gen.one("Where find_all's time goes", "run"))
    miss = num(split["skorvel, Bloom only, text without hits"]["time / its floor"])
    lower = split["text.lower().encode('utf-8') alone"]["ms"]
    ld = rows(gen.one("Loading", "loader"))

    def ns(k):
        return thousands(num(ld[k]["ns/entity"]))

    def vs(k):
        return num(ld[k]["plain loop / this"])
    load_rows = [
        ["`add_from_iterator`, exact set", ns("skorvel add_from_iterator, exact set"),
         _faster(vs("skorvel add_from_iterator, exact set"))],
        ["`add_from_iterator`, Bloom only", ns("skorvel add_from_iterator, Bloom only"),
         _faster(vs("skorvel add_from_iterator, Bloom only"))],
        ["`add()` in a loop, exact set / Bloom only",
         "%s / %s" % (ns("skorvel add() loop, exact set"), ns("skorvel add() loop, Bloom only")),
         "%s / %s" % (_faster(vs("skorvel add() loop, exact set")),
                      _faster(vs("skorvel add() loop, Bloom only")))],
        ["`add_from_coroutine()` fed by `send`", ns("skorvel add_from_coroutine, for/send"),
         _faster(vs("skorvel add_from_coroutine, for/send"))],
        ["plain Python loop (key, word count, longest, `set.add`)", ns("plain Python loop, same work as add"),
         "1.00x"],
        ["flashtext / pyahocorasick build", "%s / %s" % (ns("flashtext KeywordProcessor"),
                                                        ns("pyahocorasick Automaton")),
         "%.0fx / %.0fx slower" % (1 / vs("flashtext KeywordProcessor"), 1 / vs("pyahocorasick Automaton"))],
    ]
    mem = rows(gen.one("Memory for", "structure"))

    def per(k):
        return mem[k]["bytes/entity"]
    mem_rows = [
        ["Bloom filter at 1% / 0.1%", "%.2f / %.2f" % (num(per("Bloom filter alone, rate 0.01")),
                                                       num(per("Bloom filter alone, rate 0.001")))],
        ["Bloom filter + exact set (0.1%)", per("Bloom + exact set, rate 0.001")],
        ["plain Python `set` of the keys", per("plain set of keys")],
        ["pyahocorasick automaton", thousands(num(per("pyahocorasick Automaton")))],
        ["flashtext keyword trie", thousands(num(per("flashtext KeywordProcessor")))],
    ]
    fp = gen.one("False-positive rate", "requested")["rows"]
    return (
        "### Against the plain-Python reference, flashtext and pyahocorasick\n\n"
        "Corpus (generated, not real data): %s made-up entities of 1 to %s words, %.0f MB of mixed-case text "
        "(%s words, %s runs of words to test) with punctuation, tabs and line breaks, about 8%% of entity "
        "words with an accented letter; the filter is `SkorvelBloomFilter(%s, 0.001, ...)`. One call on the "
        "whole text.\n\n%s\n"
        "The native floor is the cost of libbloom itself on already lower-cased bytes. On a text "
        "with no hits "
        "`find_all` (Bloom only) took %.2fx of the floor's time: what the module adds per candidate is %s "
        "what the floor's own loop costs. The rest of the gap on this text is `lower()` and `encode` of a "
        "text with non-ASCII letters (%s ms here), making the result and, with the exact set, one "
        "lookup in a "
        "%s-key Python `set` per distinct Bloom hit (a cache miss).\n\n%s\n%s\n"
        "Measured false-positive rate with the exact set off, over %s runs of non-member words: %s for a "
        "requested %s, %s for %s. Time grows linearly with the text and with the longest entity's word count "
        "(runs tested per word): the tables `generated.md` ends with.\n\n%s" % (
            thousands(n), corpus["longest entity (words)"][""], mb, text.split(", ")[1].split()[0],
            corpus["candidates tested per search"][""], thousands(n),
            table(["`find_all` on %.0f MB" % mb, "ms", "MB/s", "vs skorvel (exact set)"], find_rows),
            miss, "less than" if miss < 1 else "more than", lower, thousands(n),
            table(["loading %s entities" % thousands(n), "ns/entity", "vs plain-Python loop"], load_rows),
            table(["memory for %s entities" % thousands(n), "bytes per entity"], mem_rows),
            fp[0][1], fp[0][3], fp[0][0], fp[1][3], fp[1][0],
            provenance(gen.run, page, "generated.json")))


def generated(gen_run, study_run, page):
    gen, study = Tables(gen_run), Tables(study_run)
    gen.run = gen_run
    sizes, real = _sizes(study)
    window = int(real["section"].split("up to ")[1].split()[0])
    n_real = real["section"].split(": ")[1].split()[0]
    build_n = study.one("Building only", "contender")["section"].split(":")[1].split()[0]
    return (
        "From one run each of `python3 benchmarks/run.py study` (the peers by gazetteer size) and "
        "`generated` (find_all against the plain-Python reference, loading, memory, false positives), on "
        "generated data, not real data. Gazetteers of %s made-up entities (1 to 4 words), each searched in "
        "its own 5 MB text; a realistic gazetteer of %s place-name-like entities of 1 to %d words "
        "(%s %d-word "
        "window) in 5 MB of English-like prose; %s entities built only. Each peer is used as its "
        "documentation recommends for speed and checked for exactly the plain-Python answer before it is "
        "timed (flashtext, with its own word boundaries and longest match only, is timed on its own terms). "
        "Figures move by 10-20%% between runs on this shared machine; compare ratios within a run. "
        "The tables "
        "(ratios to skorvel per gazetteer size, skorvel's own rates, build times and peak memory) are in %s "
        "and %s, plotted in %s and %s; what they say:\n\n- %s\n- %s\n- %s\n\n%s\n%s" % (
            ", ".join(words(n) for n, _ in sizes[:-1]) + " and " + words(sizes[-1][0]), n_real, window,
            an(window), window,
            build_n, page.link("benchmarks/results/study.md"), page.link("benchmarks/results/generated.md"),
            page.link("benchmarks/results/sizes.png", "`sizes.png`"),
            page.link("benchmarks/results/throughput.png", "`throughput.png`"),
            _synthetic(sizes), _realistic(real, window), _builds(study, sizes),
            provenance(study_run, page, "study.json"), _generated(gen, page)))
