"""A run's figures as JSON beside its Markdown report, with the source, the
machine and the command that made them: what `publish` rewrites the
README's and the docs' figures from."""
import json
import os
import sys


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
