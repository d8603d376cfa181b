"""The peers' study as tables: which workloads run, then one section each
(checks, then times with build cost), the build-only sizes, and the targets.
Also used by the real-data tables, which share the per-workload sections."""
import collections
import os

import peers
import study
from common import GB, thousands
from tools import PEER_ORDER
from report import mbps, ms, short_count


def parse_sizes(text, default):
    return [int(x) for x in (text or default).split(",") if x]


def run_workloads(args, log):
    """Runs every timed and build-only workload; returns (runs, builds, rounds, cap)."""
    quick = args.quick
    sizes = parse_sizes(args.sizes, "20000,100000" if quick else "200000,1000000,3000000")
    build_sizes = parse_sizes(args.build_sizes, "300000" if quick else "10000000")
    rounds = 3 if quick else 5
    cap = int(args.mem_cap_gb * GB)
    peer_names = [p.name for p in peers.all_peers("")]
    runs = collections.OrderedDict()
    for n in sizes:
        log("study: synthetic gazetteer of %s entities" % thousands(n))
        runs[("synthetic", n)] = study.merge_children(
            study.timed_study({"kind": "synthetic", "size": n}, rounds, args.rate, cap, peer_names, log=log))
    n_gaz = 10000 if quick else 46000
    log("study: realistic gazetteer of %s place names, prose" % thousands(n_gaz))
    runs[("gazetteer", n_gaz)] = study.merge_children(
        study.timed_study({"kind": "gazetteer", "size": n_gaz}, rounds, args.rate, cap, peer_names, log=log))
    builds = collections.OrderedDict()
    for n in build_sizes:
        log("study: building only, %s entities" % thousands(n))
        builds[n] = study.build_only_study({"kind": "synthetic", "size": n}, args.rate, cap, PEER_ORDER,
                                           log=log)
    return runs, builds, rounds, sizes, cap


def write_intro(rep, rate, cap):
    rep.heading("Peers and gazetteer sizes")
    rep.note("Each peer is used as its documentation recommends for speed (benchmarks/peers.py):")
    rows = [("skorvel, exact set / Bloom only",
             "SkorvelBloomFilter(n, %g, True/False), add_from_iterator, find_all(text)" % rate)]
    rows += [(p.name, p.how) for p in peers.all_peers("")]
    rep.table(["contender", "how"], rows)
    rep.note("The Aho-Corasick and hyperscan peers search literal patterns ' key ' in the text lower-cased, "
             "encoded, its tabs, LFs and CRs translated to spaces and its space runs folded to one "
             "(bytes.translate, then one re.sub), padded at both ends; that preparation is inside their "
             "times. Documents are the text's paragraphs (split at blank lines). "
             "Every exact peer is checked against the plain-Python reference before timing, document by "
             "document and in one call; flashtext keeps its own word boundaries and longest "
             "match only, so it is timed on its own terms. Each workload runs in a child process that "
             "builds every contender; a peer whose build grows the process by more than %.1f GB is stopped "
             "and reported as over the cap." % (cap / GB))
    absent = collections.OrderedDict((n, w) for n, w in peers.probe_installed().items() if w is not None)
    if absent:
        rep.note("Absent peers: " + "; ".join("%s (%s)" % kv for kv in absent.items()))


def write_checks(rep, res, against="plain Python"):
    rows = []
    for name in PEER_ORDER:
        ch = res["checks"].get(name)
        if ch is None:
            continue
        if ch["one"] is None:
            rows.append((name, "own answer", "%s found, %s of them in the reference's %s"
                         % (thousands(ch["sizes"][0]), thousands(ch["in_ref"]), thousands(ch["sizes"][1]))))
        else:
            per = "same" if ch["per"] else "DIFFERENT in %s documents" % thousands(ch.get("differ", 0))
            rows.append((name, "PASS" if ch["one"] and ch["per"] else "FAIL",
                         "one call %s, per document %s; %s found" % (
                             "same" if ch["one"] else "DIFFERENT", per, thousands(ch["sizes"][0]))))
    rep.table(["check against %s" % against, "result", ""], rows)


def timing_rows(res, n_entities):
    """Rows of the per-workload timing table, in PEER_ORDER."""
    t = study.times_of(res)
    tb = res["corpus"].get("text_bytes", 1)
    rows = []
    for name in PEER_ORDER:
        b = res["builds"].get(name)
        if name in res["over_cap"]:
            rows.append((name, "over the cap", "", "", "", "", "", ""))
        elif name in res["failed"]:
            rows.append((name, "failed: " + res["failed"][name][:60], "", "", "", "", "", ""))
        elif b is not None:
            pd, oc = t.get((name, "per-document")), t.get((name, "one call"))
            rp, ro = res["ratios"].get((name, "per-document")), res["ratios"].get((name, "one call"))
            rows.append((name, "%.2f" % b["seconds"], "%.0f" % (b["peak"] / n_entities),
                         "%.0f" % (max(b["retained"], 0) / n_entities),
                         "%s (%.1f MB/s)" % (ms(pd), mbps(tb, pd)), "%s (%.1f MB/s)" % (ms(oc), mbps(tb, oc)),
                         "n/a" if rp is None else "%.2fx" % rp, "n/a" if ro is None else "%.2fx" % ro))
    return rows


def write_timings(rep, res, n_entities, rounds):
    rep.table(["contender", "build s", "build peak B/entity", "retained B/entity", "per-document ms",
               "one call ms", "per-doc: its time / skorvel exact", "one call: its time / skorvel exact"],
              timing_rows(res, n_entities))
    load = res.get("load") or [0]
    rep.note("Each peer ran in a child process of its own beside a skorvel built there, the two "
             "interleaved, median of %d rounds; its ratio is its time over that skorvel's (exact set) in the "
             "same process. skorvel's rows are the medians over those children. Load average (1 min) during "
             "the rounds %.1f to %.1f on %d cores. A ratio above 1.00x means skorvel with the exact set is "
             "faster."
             % (rounds, min(load), max(load), os.cpu_count() or 0))


def synthetic_targets(res, n, sizes):
    """Whether skorvel (exact set) beat every exact peer at this size."""
    t = study.times_of(res)
    exact_peers = [nm for nm in PEER_ORDER if not nm.startswith("skorvel") and (nm, "one call") in t]
    out = []
    for mode, sizes_for in (("per-document", sizes), ("one call", [x for x in sizes if x >= 1000000])):
        if n not in sizes_for or not exact_peers:
            continue
        worst = min(exact_peers, key=lambda nm: res["ratios"][(nm, mode)])
        r = res["ratios"][(worst, mode)]
        out.append(("%s, %s entities: skorvel exact faster than every peer" % (mode, short_count(n)),
                    "%.2fx (closest: %s)" % (r, worst), r > 1))
    return out


def plot_row(res):
    t = study.times_of(res)
    tb = res["corpus"].get("text_bytes", 1)
    return {name: (mbps(tb, t.get((name, "per-document"))), mbps(tb, t.get((name, "one call"))))
            for name in PEER_ORDER if (name, "one call") in t}


def write_workload(rep, kind, n, res, rounds):
    c = res["corpus"]
    label = ("%s entities" % thousands(n)) if kind == "synthetic" else \
        "realistic gazetteer: {:,} place names of up to {} words, English-like prose".format(
            n, c.get("window"))
    rep.heading("%s (%s)" % (label, study.describe_corpus(c)))
    write_checks(rep, res)
    write_timings(rep, res, n, rounds)


def write_builds(rep, builds, cap):
    for n, b in builds.items():
        rep.heading("Building only: %s entities (each contender in a child process of its own)"
                    % thousands(n))
        rows = []
        for name in PEER_ORDER:
            if name in b["over_cap"]:
                rows.append((name, "stopped: build grew the process by more than %.1f GB" % (cap / GB),
                             "", ""))
            elif name in b["failed"]:
                rows.append((name, "failed: " + b["failed"][name][:80], "", ""))
            elif name in b["builds"]:
                x = b["builds"][name]
                rows.append((name, "%.1f" % x["seconds"], "%.0f" % (x["peak"] / n),
                             "%.0f" % (max(x["retained"], 0) / n)))
        rep.table(["contender", "build s", "build peak B/entity", "retained B/entity"], rows)
        rep.note("Peak: the process's resident high-water mark during the build, above its size before it "
                 "(the keys and entities are already loaded).")


def study_report(rep, args):
    """Runs the study children and writes their tables. Returns (target rows, plot rows)."""
    runs, builds, rounds, sizes, cap = run_workloads(args, lambda msg: print(msg, flush=True))
    write_intro(rep, args.rate, cap)
    targets, plot_rows = [], []
    for (kind, n), res in runs.items():
        write_workload(rep, kind, n, res, rounds)
        if kind == "synthetic":
            plot_rows.append((n, plot_row(res)))
            targets += synthetic_targets(res, n, sizes)
    write_builds(rep, builds, cap)
    return targets, plot_rows


def study_machine():
    from common import machine, source_revision
    info = machine()
    info.update(peers.versions())
    info["skorvel build"] = "build/bench (CMake Release), source " + source_revision()
    info["load average at start"] = "%.1f %.1f %.1f" % os.getloadavg()
    return info

