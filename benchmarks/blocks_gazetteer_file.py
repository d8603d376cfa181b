"""The block of the `gazetteer-file` run (results/gazetteer_file.json): the
file at each size, today's saved Tagger, the peers, and the targets missed."""
from blocks_common import table, thousands

RESULTS = "gazetteer_file.json"
MB, GB = 1e6, 1e9
PEERS = ("hyperscan", "daachorse", "ahocorasick_rs", "pyahocorasick")


def _sizes(run):
    return sorted(run["sizes"].items(), key=lambda kv: kv[1]["names"])


def _built(run):
    return [(label, f) for label, f in _sizes(run) if f.get("build", {}).get("bytes")]


def _pss_ratio(f):
    share = f["share"]
    return sum(p["Pss"] for p in share["eight"]) / share["one"]["Pss"]


def _file_table(run):
    mb = run["text_mb"]
    built = _built(run)
    first = built[0][1]["scan"]
    rows = []
    for label, f in built:
        b, s, n = f["build"], f["scan"], f["names"]
        sec = b["sections"]
        agree = f.get("agree")
        rows.append([
            label, "%.1f" % (b["bytes"] / n),
            "%.1f / %.1f / %.1f" % (sec["records"] / n, (sec["main_bits"] + sec["prefix_bits"]) / n,
                                    sec["index"] / n),
            thousands(n / b["seconds"]), "%.2f" % (b["peak"] / b["bytes"]),
            "%.1f / %.1f" % (f["open"]["warm"] * 1e3, f["open"]["cold"] * 1e3),
            "%.1f (%.2f)" % (mb / s["entities"], first["entities"] / s["entities"]),
            "%.0f (%.2f)" % (mb / s["native"], first["native"] / s["native"]),
            "%.2f" % _pss_ratio(f), str(agree["differ"]) if agree else "-"])
    return table(["names", "file B/name", "of it: records / filters / index", "build names/s",
                  "build peak / file", "open ms warm / cold", "Tagger.entities MB/s (to 1M)",
                  "native scan MB/s (to 1M)", "8 processes' PSS / 1", "descriptions differing"], rows)


def _today_table(run):
    rows = []
    for label, f in _sizes(run):
        t, b = f.get("today"), f.get("build", {})
        if not t or "made" not in t:
            continue
        m, lo = t["made"], t["load"]
        rows.append([label, "%.1f" % m["from_sources"], "%.2f" % (m["peak"] / GB), "%.1f" % m["save"],
                     "%.1f" % lo["seconds"], "%.2f" % (lo["peak"] / GB),
                     "%.1f s, %.2f GB; open %.1f ms" % (b["seconds"], b["peak"] / GB, f["open"]["warm"] * 1e3)
                     if b.get("seconds") and f.get("open") else "-"])
    return table(["names", "from_sources s", "its peak GB", "save s", "load s", "load peak GB",
                  "the gazetteer file: build, its peak; open"], rows)


def _peers_table(run):
    mb = run["text_mb"]
    rows, faster, native_slower = [], [], []
    for label, f in _sizes(run):
        peers = f.get("peers") or {}
        if not peers or not f.get("scan"):
            continue
        ours = mb / f["scan"]["entities"]
        rows.append([label, "gazetteer file, `Tagger.entities`", "%.1f" % f["build"]["seconds"],
                     "%.2f" % (f["build"]["peak"] / GB), "%.1f" % ours])
        rows.append([label, "gazetteer file, native scan alone", "", "", "%.1f" % (mb / f["scan"]["native"])])
        for name in PEERS:
            p = peers.get(name)
            if p is None:
                continue
            if "stopped" in p:
                rows.append([label, name, "not run", "", p["stopped"].replace("not run: ", "")])
                continue
            speed = mb / p["scan"]
            if speed > mb / f["scan"]["native"]:
                native_slower.append("%s at %s" % (name, label))
            if speed > ours:
                faster.append("%s at %s (%.0f against %.0f MB/s)" % (name, label, speed, ours))
            rows.append([label, name, "%.1f" % p["seconds"], "%.2f" % (p["tree_peak"] / GB), "%.1f" % speed])
    return table(["names", "what", "build s", "peak GB", "MB/s per document"], rows), faster, native_slower


def _missed(run):
    built = _built(run)
    label, big = built[-1]
    b, n = big["build"], big["names"]
    first = built[0][1]["scan"]
    out = []
    if b["bytes"] / n > 24:
        out.append("%.1f bytes per name at %s (target 24)" % (b["bytes"] / n, label))
    rates = [f["names"] / f["build"]["seconds"] for _, f in built]
    if min(rates) < 1e6:
        out.append("the build at %s to %s names/s on 4 cores (target 1,000,000)"
                   % (thousands(min(rates)), thousands(max(rates))))
    if b["peak"] > 2 * b["bytes"]:
        out.append("the build's peak %.2f times the file at %s (target 2)" % (b["peak"] / b["bytes"], label))
    if _pss_ratio(big) > 1.5:
        out.append("8 processes' PSS %.2f times one's at %s (target 1.5)" % (_pss_ratio(big), label))
    for what, key in (("`Tagger.entities`", "entities"), ("the native scan alone", "native")):
        ratio = first[key] / big["scan"][key]
        if ratio < 0.5:
            out.append("%s at %s scans at %.2f of its speed at %s (target 0.5)"
                       % (what, label, ratio, built[0][0]))
    worst = max(max(f["open"]["warm"], f["open"]["cold"]) for _, f in built)
    if worst > 0.1:
        out.append("an open took %.3f s (target 0.1)" % worst)
    return out


def gazetteer_file(run, page):
    peers, faster, native_slower = _peers_table(run)
    missed = _missed(run)
    built = _built(run)
    rates = sorted({f["build"].get("error_rate", 0.001) for _, f in built})
    text = [
        "Lists **combined from real names** (not real lists: the %s real place names and alternates, "
        "then pairs of them, each with a generated id), %s to %s names, one id each, as TSV; scanned "
        "on the %s Debian descriptions (%.1f MB, real text) on one thread. The file built with "
        "`build_file(..., workers=4)`, error rate %s; the Tagger opened from it; every child pinned to "
        "4 cores. Records are the keys and their rows; filters the main and prefix Bloom filters. The "
        "open is the median of fresh processes' `Tagger.open`, warm (in the page cache) and cold (the "
        "file's pages dropped first).\n" % (
            "343,636", built[0][0], built[-1][0], thousands(run["documents"]), run["text_mb"],
            " and ".join("%g" % r for r in rates)),
        table(["target", ""], [["missed", "; ".join(missed) if missed else "none"]], "ll"),
        _file_table(run),
        "Today's path, the in-memory Tagger saved and loaded, against the file:\n",
        _today_table(run),
        "The peers (as `benchmarks/peers.py` uses them, answers checked against the native scanner's "
        "before timing; a peer whose smaller size's peak means it would pass the 16 GB cap is not "
        "run). %s %s\n" % (
            ("Faster per document than the file's `Tagger.entities` (which also normalises and reports "
             "rows): %s." % "; ".join(faster)) if faster
            else "None is faster per document than the file's `Tagger.entities`.",
            ("Faster than the native scan alone: %s." % "; ".join(native_slower)) if native_slower
            else "The native scan alone is faster than every peer at every size both ran."),
        peers,
        "Measured by `python3 benchmarks/run.py gazetteer-file` in several runs, size by size and step "
        "by step (sources %s; last %s, %s); the machine: %s cores, %s, %s, shared with other work; "
        "every table in %s; written here by `python3 benchmarks/run.py publish` from %s.\n" % (
            ", ".join(sorted({s for _, f in _sizes(run) for s in (f.get("sources") or {}).values()})),
            run["source"], run["updated"], run["machine"]["cores"], run["machine"]["CPU"],
            run["machine"]["Python"], page.link("benchmarks/results/gazetteer_file.md"),
            page.link("benchmarks/results/" + RESULTS)),
    ]
    return "\n".join(t.rstrip("\n") + "\n" for t in text)
