"""The blocks of the native scanner's own runs (results/scanner_check.json,
results/threads.json, with the builds of results/real.json) and of the
pickle sizes (results/pickle_sizes.json)."""
from blocks_common import provenance, span, table, thousands
from blocks_real import FIND_ALL, SCANNER_1, SCANNER_8

LABEL = {"places": "46k", "alternates": "355k", "1M": "1M", "3M": "3M"}
# The packed scan's efficiency aimed at, by thread count.
THREAD_TARGETS = {4: 0.9, 8: 0.8}


def _label(row):
    return "%s names" % LABEL.get(row["list"], row["list"])


def _threads_sentence(threads):
    """Efficiencies at the two largest thread counts, per list and kind."""
    rows = threads["figures"]["rows"]
    counts = sorted(set(r["threads"] for r in rows))[-2:]
    lists = []
    for r in rows:
        if r["list"] not in lists:
            lists.append(r["list"])

    def eff(which, kind):
        got = dict((r["threads"], r["efficiency"]) for r in rows if r["list"] == which and r["kind"] == kind)
        return " and ".join("%.2f" % got[k] for k in counts if k in got)
    parts = {}
    for kind in ("packed", "sets"):
        parts[kind] = ", ".join("%s on the %s list" % (eff(w, kind), LABEL.get(w, w)) for w in lists
                                if any(r["list"] == w and r["kind"] == kind for r in rows))
    aimed = [(r["threads"], r["list"], r["efficiency"]) for r in rows
             if r["kind"] == "packed" and r["threads"] in THREAD_TARGETS]
    missed = ["%d threads on the %s list" % (k, LABEL.get(w, w))
              for k, w, e in aimed if e < THREAD_TARGETS[k]]
    if aimed:
        parts["targets"] = " Against targets of %s, %s." % (
            " and ".join("%.1f at %d threads" % (THREAD_TARGETS[k], k) for k in sorted(THREAD_TARGETS)),
            "every one is met" if not missed else "%s fall%s short" % (
                " and ".join(filter(None, [", ".join(missed[:-1]), missed[-1]])),
                "s" if len(missed) == 1 else ""))
    else:
        parts["targets"] = ""
    return counts, parts


def scanner_runs(check, threads, real, page):
    lists = check["figures"]["lists"]
    timed = [r for r in lists if "mbps" in r]
    speed = "; ".join("%.1f times faster at %s (%.0f MB/s against %.2f)" % (
        r["mbps"]["scan"] / r["mbps"]["find_all"], _label(r), r["mbps"]["scan"], r["mbps"]["find_all"])
        for r in timed)
    counted = [r for r in lists if "per_word" in r]
    runs = " and ".join("%.2f" % r["per_word"]["scan_runs"] for r in counted)
    full = " and ".join("%.1f" % r["per_word"]["find_all"] for r in counted)
    # Memory kept per entity, exact set: the scanner's larger child against find_all's, from `real`.
    ratios, vs_hyperscan = [], []
    for w in real.lists:
        ours = max(real.build(w, SCANNER_1)[1], real.build(w, SCANNER_8)[1])
        ratios.append(ours / real.build(w, FIND_ALL)[1])
        if real.build(w, "hyperscan"):
            vs_hyperscan.append(real.build(w, "hyperscan")[1] / ours)
    main = [r["memory"]["main"] / r["memory"]["names"] for r in lists]
    prefix = [r["memory"]["prefix"] / r["memory"]["names"] for r in lists]
    loaded = [r["memory"]["loaded"] / r["memory"]["names"] for r in lists]
    names = [r["names"] for r in lists]
    diffs = [r["differences"][k] for r in lists for k in ("scan", "scan_many")]
    answer = ("0 differences on all %s descriptions for each of the %d lists (%s), by `scan` and by "
              "`scan_many(threads=8)`" % (thousands(check["figures"]["documents"]), len(lists),
                                         ", ".join(LABEL.get(r["list"], r["list"]) for r in lists))
              if not any(diffs) else
              "differences by `scan` / `scan_many(threads=8)`: %s" % ", ".join(
                  "%s %d / %d" % (LABEL.get(r["list"], r["list"]), r["differences"]["scan"],
                                  r["differences"]["scan_many"]) for r in lists))
    counts, eff = _threads_sentence(threads)
    tf = threads["figures"]
    return (
        "- Against find_all in the same process, per document (`scan(doc)` against `find_all(doc)` on all "
        "%s descriptions, best of %d interleaved rounds), it is %s. It tests a run only while it is still "
        "the beginning of some entity (counted on %s of the descriptions, %s runs tested per word instead "
        "of %s), remembers per thread what the filters said of short single words, and lowers most texts "
        "on its own threads.\n"
        "- The scanner keeps its own copy of the exact set's keys for confirming hits without the "
        "interpreter's lock, so with the exact set it holds %s times find_all's memory (hyperscan holds "
        "%s times the scanner's; `real` run, %s). Bloom only, its two filters take %s bytes per entity at "
        "a 0.1%% rate in the process, loaded (%s for the main filter, %s for the word prefixes, on the "
        "real lists of %s to %s names); the class's own copy of the main bits is held only during a run "
        "of adds.\n"
        "- With the exact set the answer is find_all's: %s.\n"
        "- Threads (`python3 benchmarks/run.py threads`: one process with k threads against k independent "
        "one-thread processes started at the same moment, medians of %d rounds, each call's results "
        "freed inside the timing): `scan_many(..., packed=True)`, which makes no set (each text's count "
        "of names, and the names in one list), reaches, of the processes' total at %s threads, %s.%s "
        "With a set per text, made under the lock by one thread and freed there later, it is %s: those "
        "sets are what bounds it. A text keeps up to eleven keys in place, names are told apart by their "
        "hashes before their strings, and kept names are found in an open-addressed table. A batch "
        "shares out the sorting of its texts, keeps its records and its threads' states from one call "
        "to the next, and the calling thread scans only the share left beside building the results "
        "(scanner/README.md). Processes each running a few threads scale better than one process with "
        "many. `scan` on one text lets the lock go for texts of 4,096 characters or more.\n"
        "\n%s\n%s" % (
            thousands(check["figures"]["documents"]), check["figures"]["rounds"], speed,
            thousands(check["figures"]["tests_docs"]), runs, full,
            span(ratios, "%.1f"), span(vs_hyperscan, "%.0f"), real.data["source"],
            span(loaded), span(main), span(prefix), thousands(min(names)), thousands(max(names)),
            answer, tf["rounds"], " and ".join(str(k) for k in counts),
            eff["packed"], eff["targets"], eff["sets"],
            provenance(check, page, "scanner_check.json"), provenance(threads, page, "threads.json")))


def pickle_sizes(run, page):
    fig = run["figures"]
    n = fig["entities"]
    bloom = [r for r in fig["rows"] if not r["exact"]][0]
    exact = dict((r["protocol"], r) for r in fig["rows"] if r["exact"])
    rows = [["Bloom filter only", "%s bytes" % thousands(bloom["bytes"]),
             "%.2f bytes" % (bloom["bytes"] / n)]]
    high = exact[fig["highest_protocol"]]
    same = [p for p in sorted(exact) if p >= 4 and exact[p]["bytes"] == high["bytes"]]
    rows.append(["with the exact set, pickle protocol %s (default from Python 3.8)"
                 % " or ".join(str(p) for p in same), "%s bytes" % thousands(high["bytes"]),
                 "%.1f bytes" % (high["bytes"] / n)])
    rows.append(["with the exact set, pickle protocol 3 (default on 3.6 and 3.7)",
                 "%s bytes" % thousands(exact[3]["bytes"]), "%.1f bytes" % (exact[3]["bytes"] / n)])
    return (
        "The pickled size of a filter of %s generated entities (not real data) of %d to %d words (%.1f "
        "bytes per key on average) at an error rate of %g%%:\n\n%s\n"
        "The Bloom-only pickle is the bit array itself (about %.1f bits per entity at %g%%). The exact set "
        "adds each key plus a few bytes of pickle framing, about %.0f times as much; unpickling it "
        "rebuilds a `set` of %s `bytes` objects, which took %.0f ms here (pickling it, %.0f ms; the best "
        "of %d). Use `pickle.HIGHEST_PROTOCOL` on 3.6 and 3.7.\n\n%s" % (
            thousands(n), fig["words"][0], fig["words"][1], fig["key_bytes"], fig["rate"] * 100,
            table(["", "pickled size", "per entity"], rows), bloom["bytes"] * 8.0 / n, fig["rate"] * 100,
            (high["bytes"] - bloom["bytes"]) / float(bloom["bytes"]), thousands(n), high["loads"] * 1e3,
            high["dumps"] * 1e3, fig["rounds"], provenance(run, page, "pickle_sizes.json")))
