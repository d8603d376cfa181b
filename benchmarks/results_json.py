"""A run's figures as JSON beside its Markdown report, with the source, the
machine and the command that made them: what `publish` rewrites the
README's and the docs' figures from."""
import json
import os
import sys
import time


def command_line():
    return " ".join(["python3 benchmarks/run.py"] + sys.argv[1:])


def write(path, payload):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(payload, f, indent=1, sort_keys=True, default=str)
        f.write("\n")
    os.replace(tmp, path)


def read(path):
    with open(path) as f:
        return json.load(f)


def machine():
    """The machine as every results file names it; `taskset` in effect, if any."""
    import common
    info = dict(common.machine())
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except AttributeError:
        cpus = []
    if cpus and len(cpus) < (os.cpu_count() or 0):
        info["pinned"] = "cores %s" % _ranges(cpus)
    return info


def _ranges(cpus):
    out, start = [], cpus[0]
    for a, b in zip(cpus, cpus[1:] + [None]):
        if b != a + 1:
            out.append("%d" % start if start == a else "%d-%d" % (start, a))
            start = b
    return ",".join(out)


def envelope(benchmark, source, seconds, date, loads, figures):
    """A run's figures with what made them: the benchmark, the command, the
    source (its git commit, read before the run), the machine, the date, the
    load average (1 min) seen during it."""
    return {"benchmark": benchmark, "command": command_line(), "source": source,
            "machine": machine(), "seconds": round(seconds), "date": date,
            "load": [round(min(loads or [0]), 2), round(max(loads or [0]), 2)],
            "figures": figures}


class Run(object):
    """What a results file says of its run: the source read before it
    starts, its date, its length and the load seen during it."""

    def __init__(self, benchmark):
        from common import source_revision
        from timing import LoadWatch
        self.benchmark, self.source, self.started = benchmark, source_revision(), time.time()
        self.date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        self.watch = LoadWatch()

    def envelope(self, figures):
        return envelope(self.benchmark, self.source, time.time() - self.started, self.date,
                                     self.watch.stop(), figures)


def real_payload(runs, every, rounds, machine, source, seconds, quick):
    """The real-data run: per list its corpus, every contender's median times
    (seconds, by mode), its builds and the load average during the rounds."""
    import realdata
    docs, files = realdata.debian_descriptions()
    lists = {}
    for which, res in runs.items():
        times = {}
        for name, mode, med, lo, hi in res["times"]:
            times.setdefault(name, {})[mode] = med
        lists[which] = {
            "corpus": res["corpus"], "times": times, "builds": res["builds"],
            "over_cap": sorted(res["over_cap"]), "failed": sorted(res["failed"]),
            "load": [min(res["load"] or [0]), max(res["load"] or [0])],
        }
    return {
        "benchmark": "real", "command": command_line(), "source": source, "machine": machine,
        "every": every, "rounds": rounds, "quick": quick, "seconds": round(seconds),
        "documents": len(docs), "document_files": list(files),
        "order": list(runs), "lists": lists,
    }
