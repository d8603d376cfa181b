"""The gazetteer-file benchmark's child processes, one job each, started by
gzfile_runs.py (pinned to the benchmark's cores). Each prints its figures
as one JSON line last on standard output.

    build TSV OUT WORKERS RATE   build_file of the TSV, timed
    open PATH cold|warm          Tagger.open timed (cold: the file's cached pages dropped first)
    scan PATH ROUNDS             Tagger.entities and .spans per description, the best round
    agree TSV PATH               the in-memory Tagger (from_sources) against Tagger.open, every description
    today TSV SAVED              from_sources, then save, timed; the process's peak
    load SAVED                   Tagger.load timed; the process's peak
    hold PATH                    open, scan every description, say "ready", wait for a line, exit
    reference TSV OUT            Gazetteer.from_entities: the exact answers the peers must give
    peer NAME TSV ANSWERS ROUNDS a peer built, checked against the answers, timed per description
    dask PATH WORKERS            a local Dask cluster, then the file made ready on every worker:
                                 opened there, and as the Dask tool shares a Tagger (its pickle)
"""
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def documents():
    import realdata
    return realdata.debian_descriptions()[0]


def status():
    import timing
    return timing.proc_status()


def names_of(tsv):
    """The names column of the benchmark's TSV, in order."""
    out = []
    with open(tsv, encoding="utf-8") as fh:
        next(fh)
        for line in fh:
            out.append(line[:line.index("\t")])
    return out


def build(tsv, out, workers, rate):
    from skorvel_scan.gazetteer_file import build_file
    t0 = time.perf_counter()
    stats = build_file(tsv, out, workers=int(workers), error_rate=float(rate))
    say({"seconds": time.perf_counter() - t0, "stats": stats, "hwm": status().get("VmHWM", 0)})


def open_file(path, how):
    from skorvel_scan import Tagger
    if how == "cold":
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    t0 = time.perf_counter()
    tagger = Tagger.open(path)
    seconds = time.perf_counter() - t0
    say({"seconds": seconds, "rss": status().get("VmRSS", 0), "type": type(tagger).__name__})


def _per_document(fn, docs):
    gc.disable()
    try:
        t0 = time.perf_counter()
        for d in docs:
            fn(d)
        return time.perf_counter() - t0
    finally:
        gc.enable()


def scan(path, rounds):
    from skorvel_scan import Tagger
    docs = documents()
    tagger = Tagger.open(path)
    out = {}
    for what, fn in (("entities", tagger.entities), ("spans", tagger.spans),
                     ("native", tagger.gazetteer.scan)):
        fn("warm up")
        out[what] = min(_per_document(fn, docs) for _ in range(int(rounds)))
    out["rss"] = status().get("VmRSS", 0)
    say(out)


def agree(tsv, path):
    from skorvel_scan import Tagger
    from skorvel_scan.sources import read_sources
    docs = documents()
    memory = Tagger.from_sources(read_sources(tsv))
    mapped = Tagger.open(path)
    differ, spans, first = 0, 0, None
    for i, d in enumerate(docs):
        a, b = memory.spans(d), mapped.spans(d)
        spans += len(a)
        if a != b:
            differ += 1
            if first is None:
                first = {"document": i, "in memory": repr(a)[:300], "file": repr(b)[:300]}
    ent = sum(1 for d in docs if memory.entities(d) != mapped.entities(d))
    say({"documents": len(docs), "differ": differ, "differ_entities": ent, "spans": spans,
         "first": first, "memory_seconds": _per_document(memory.entities, docs),
         "file_seconds": _per_document(mapped.entities, docs),
         "memory_native": _per_document(memory.gazetteer.scan, docs),
         "file_native": _per_document(mapped.gazetteer.scan, docs)})


def today(tsv, saved):
    import timing
    from skorvel_scan import Tagger
    from skorvel_scan.sources import read_sources
    t0 = time.perf_counter()
    sources = read_sources(tsv)
    read_s = time.perf_counter() - t0
    gc.collect()
    before = status().get("VmRSS", 0)
    timing.reset_peak()
    t0 = time.perf_counter()
    tagger = Tagger.from_sources(sources)
    built = time.perf_counter() - t0
    del sources
    held = timing.settled_rss()
    peak = status().get("VmHWM", 0)
    t0 = time.perf_counter()
    tagger.save(saved)
    save_s = time.perf_counter() - t0
    say({"read": read_s, "from_sources": built, "before": before, "held": held, "peak": peak,
         "save": save_s, "save_peak": status().get("VmHWM", 0), "bytes": os.path.getsize(saved)})


def load(saved):
    import timing
    from skorvel_scan import Tagger
    before = status().get("VmRSS", 0)
    timing.reset_peak()
    t0 = time.perf_counter()
    tagger = Tagger.load(saved)
    seconds = time.perf_counter() - t0
    say({"seconds": seconds, "before": before, "peak": status().get("VmHWM", 0),
         "held": timing.settled_rss(), "type": type(tagger).__name__})


def hold(path):
    from skorvel_scan import Tagger
    docs = documents()
    tagger = Tagger.open(path)
    for d in docs:
        tagger.entities(d)
    del docs
    gc.collect()
    say({"ready": True})
    sys.stdin.readline()


def _answers(find, docs):
    return [sorted(find(d)) for d in docs]


def reference(tsv, out):
    from skorvel_scanner import Gazetteer
    g = Gazetteer.from_entities(names_of(tsv), 0.001, True)
    answers = _answers(g.scan, documents())
    with open(out, "w", encoding="utf-8") as fh:
        json.dump(answers, fh)
    say({"documents": len(answers), "found": sum(len(a) for a in answers)})


def peer(name, tsv, answers_path, rounds):
    import peers
    import timing
    by_name = {p.name: p for p in peers.all_peers("")}
    tool = by_name[name]
    keys = [n.lower().encode("utf-8") for n in names_of(tsv)]
    docs = documents()
    gc.collect()
    say({"event": "building", "rss": status().get("VmRSS", 0)})
    _, figures = timing.measured_build(lambda: tool.build(keys))
    keys = None
    gc.collect()
    with open(answers_path, encoding="utf-8") as fh:
        want = json.load(fh)
    got = _answers(tool.find, docs)
    differ = sum(1 for a, b in zip(got, want) if a != b)
    del got, want
    times = [_per_document(tool.find, docs) for _ in range(int(rounds))]
    figures.update({"differ": differ, "scan": sorted(times)[len(times) // 2],
                    "hwm": status().get("VmHWM", 0), "version": tool.version()})
    say(figures)


def _open_here(path):
    from skorvel_scan import Tagger
    t0 = time.perf_counter()
    tagger = Tagger.open(path)
    seconds = time.perf_counter() - t0
    globals()["_held"] = tagger  # kept open on the worker
    return seconds


def dask(path, workers):
    import pickle

    from distributed import Client, LocalCluster

    import skorvel_scan
    from skorvel_scan import Tagger
    workers = int(workers)
    t0 = time.perf_counter()
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    client.wait_for_workers(workers)
    started = time.perf_counter() - t0
    t0 = time.perf_counter()
    each = client.run(_open_here, path)
    opened = time.perf_counter() - t0
    # The tool's way: the Tagger's pickle scattered to all, unpickled by each.
    t0 = time.perf_counter()
    data = pickle.dumps(Tagger.open(path), pickle.HIGHEST_PROTOCOL)
    shared = client.scatter(data, broadcast=True, hash=False)
    loads = [client.submit(skorvel_scan.load_filter, shared, workers=[w], allow_other_workers=False,
                           pure=False) for w in client.scheduler_info()["workers"]]
    client.gather(loads)
    shared_s = time.perf_counter() - t0
    client.close()
    cluster.close()
    say({"cluster": started, "opened": opened, "open_each": sorted(each.values()),
         "shared": shared_s, "pickle_bytes": len(data)})


JOBS = {"build": build, "open": open_file, "scan": scan, "agree": agree, "today": today,
        "load": load, "hold": hold, "reference": reference, "peer": peer,
        "dask": dask}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in JOBS:
        sys.exit(__doc__)
    JOBS[sys.argv[1]](*sys.argv[2:])
