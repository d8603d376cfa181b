"""The real-data tables: find_all and every peer on Debian's English package
descriptions, with the place-name lists of realdata.py (46k names, 355k with
alternate names, 1M and optionally 3M combined).

Each peer runs in a child process of its own beside a skorvel built there
(study.timed_study): the child checks the peer's answer against find_all's
with the exact set, document by document and in one call, before it times
both, per document and in one call on all documents joined by LF."""
import collections

import realdata
import study
import study_tables
import workloads
from common import GB, thousands
from tools import PEER_ORDER
from report import mbps


def real_lists(args):
    if args.real_lists:
        lists = args.real_lists.split(",")
        unknown = [x for x in lists if x not in realdata.LISTS]
        if unknown:
            raise SystemExit("--lists: unknown %s (known: %s)"
                             % (", ".join(unknown), ", ".join(realdata.LISTS)))
        return lists
    lists = ["places", "alternates"] if args.quick else ["places", "alternates", "1M"]
    if args.real_3m:
        lists.append("3M")
    return lists


def run_lists(args, log):
    """({list name: merged study result}, every how many descriptions, rounds)."""
    every = args.real_every or (16 if args.quick else 1)
    rounds = 3 if args.quick else 5
    cap = int(args.mem_cap_gb * GB)
    # One child for each contender beside skorvel (a peer or a scanner row).
    names = [n for n in PEER_ORDER if not n.startswith("skorvel")]
    runs = collections.OrderedDict()
    for which in real_lists(args):
        recipe = {"kind": "real", "names": which, "every": every}
        log("real data: %s names, every %d. description" % (which, every))
        runs[which] = study.merge_children(
            study.timed_study(recipe, rounds, args.rate, cap, names, reference="skorvel", log=log))
    return runs, every, rounds


def write_data(rep, runs, every):
    docs, source = realdata.debian_descriptions()
    used = workloads.sampled_documents(every)
    rep.table(["data", ""], [
        ("documents", "Debian's English package descriptions (%s): %s of %s descriptions, %s bytes"
         % (", ".join(source), thousands(len(used)), thousands(len(docs)),
            thousands(sum(len(d.encode("utf-8")) for d in used)))),
    ] + [("%s names" % which, "%s entities, window %s words, digest %s"
          % (thousands(res["corpus"].get("entities", 0)), res["corpus"].get("window"),
             realdata.digest(realdata.names(which))))
         for which, res in runs.items()])


def summary(rep, runs, mode):
    names = [n for n in PEER_ORDER if any((n, mode) in study.times_of(r) for r in runs.values())]
    rows = []
    for which, res in runs.items():
        t = study.times_of(res)
        tb = res["corpus"].get("text_bytes", 1)
        rows.append(["%s names, window %s" % (which, res["corpus"].get("window"))] +
                    ["n/a" if (n, mode) not in t else "%.2f" % mbps(tb, t[(n, mode)]) for n in names])
    rep.table(["%s, MB/s" % mode] + names, rows)


def build_summary(rep, runs):
    rows = []
    for which, res in runs.items():
        b = res["builds"]
        rows.append(["%s names" % which] +
                    [("%.2f s, %.0f MB" % (b[n]["seconds"], b[n]["peak"] / 1e6)) if n in b else
                     ("over the cap" if n in res["over_cap"] else "failed" if n in res["failed"] else "n/a")
                     for n in PEER_ORDER])
    rep.table(["build: time, peak memory growth"] + PEER_ORDER, rows)


def real_report(rep, args):
    """Runs the real-data children and writes their tables."""
    runs, every, rounds = run_lists(args, lambda msg: print(msg, flush=True))
    rep.heading("Real data: Debian's package descriptions and real place names")
    write_data(rep, runs, every)
    rep.note("Every peer gets the text in the fastest exact form found (peers.prepared: bytes.translate of "
             "tab, LF and CR to spaces, then one re.sub of space runs), timed inside its figure. Its answer "
             "is checked equal to find_all's with the exact set, document by document and in one call, "
             "before it is timed (flashtext answers a different question and is only compared). Each peer "
             "ran in a child process of its own beside skorvel, interleaved, median of %d rounds." % rounds)
    summary(rep, runs, "per-document")
    summary(rep, runs, "one call")
    build_summary(rep, runs)
    for which, res in runs.items():
        rep.heading("Real data, %s names (%s)" % (which, study.describe_corpus(res["corpus"])))
        study_tables.write_checks(rep, res, against="find_all, exact set")
        study_tables.write_timings(rep, res, max(res["corpus"].get("entities", 1), 1), rounds)
    return runs, every, rounds
