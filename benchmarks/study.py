"""The peers' study: find_all against the peers of peers.py on workloads of
workloads.py, per-document calls and one call on the whole text.

Each workload runs in child processes (`children.py study JOB`), one per
peer, each also building skorvel: the child checks every contender against
the reference, then times them all interleaved. The parent watches the
child's resident memory: a contender whose build grows it by more than the
cap is stopped (the child is killed and started again without it) and
reported as over the cap. Build-only sizes build each contender alone in a
child of its own and report build time and peak memory.
"""
import collections
import json
import os
import statistics
import subprocess
import sys
import threading
import time

from common import GB, HERE, SKORVEL_EXACT, thousands
from timing import proc_status

CHILDREN = os.path.join(HERE, "children.py")


def _empty_result():
    return {"builds": {}, "over_cap": {}, "failed": {}, "checks": {}, "times": [], "corpus": {}, "load": []}


def _read_events(proc, state, result, log, label):
    """Follows the child's events into `state` (what it builds now) and `result`."""
    for line in proc.stdout:
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        kind = ev.get("event")
        if kind == "building":
            state["building"], state["rss0"] = ev["name"], ev["rss"]
            log("  %s: building %s" % (label, ev["name"]))
        elif kind == "built":
            state["building"] = None
            result["builds"][ev["name"]] = ev
            log("  %s: %s built in %.1f s, peak +%.2f GB"
                % (label, ev["name"], ev["seconds"], ev["peak"] / GB))
        elif kind == "failed":
            state["building"] = None
            result["failed"][ev["name"]] = ev["reason"]
            log("  %s: %s failed: %s" % (label, ev["name"], ev["reason"]))
        elif kind == "checked":
            result["checks"], result["found"] = ev["checks"], ev["found"]
            log("  %s: checked" % label)
        elif kind == "times":
            result["times"], result["load"] = ev["times"], ev["load"]
        elif kind == "corpus":
            result["corpus"] = ev


def _watch(proc, state, cap):
    """Waits for the child; kills it when a build grows it past the cap.
    Returns the name of the contender stopped, or None."""
    while proc.poll() is None:
        name = state["building"]
        if name is not None and proc_status(proc.pid).get("VmRSS", 0) - state["rss0"] > cap:
            proc.kill()
            proc.wait()
            return name
        time.sleep(0.05)
    return None


def run_child(job, cap, log=print):
    """Runs a study child on `job` (see children.study), restarting it
    without any contender that breaks the cap or kills the process.

    Returns {"builds": {name: {...}}, "checks": ..., "times": ..., "over_cap": {...},
    "failed": {...}, "corpus": {...}, "load": [...]}."""
    import workloads
    label = workloads.label(job["workload"])
    skip = set(job.get("skip", ()))
    result = _empty_result()
    while True:
        child_job = dict(job, skip=sorted(skip))
        proc = subprocess.Popen([sys.executable, CHILDREN, "study", json.dumps(child_job)],
                                stdout=subprocess.PIPE, universal_newlines=True)
        state = {"building": None, "rss0": 0}
        th = threading.Thread(target=_read_events, args=(proc, state, result, log, label))
        th.daemon = True
        th.start()
        killed = _watch(proc, state, cap)
        th.join()
        if killed is not None:
            result["over_cap"][killed] = cap
            log("  %s: %s stopped: its build grew the process by more than %.1f GB"
                % (label, killed, cap / GB))
        elif proc.returncode != 0 and state["building"] is not None:
            # died while building (e.g. an allocation refused): that contender
            killed = state["building"]
            result["failed"][killed] = "build process died (exit %s)" % proc.returncode
        elif proc.returncode != 0:
            raise RuntimeError("study child failed (%s), exit %s" % (label, proc.returncode))
        else:
            return result
        if job.get("only"):
            return result
        skip.add(killed)


def timed_study(workload, rounds, rate, cap, names, reference="plain", log=print):
    """One child per peer, each also holding skorvel: every ratio comes from
    one process, interleaved, and no two peers' structures need to fit in
    memory together. Returns {peer name: run_child result}."""
    return dict((name, run_child({"workload": workload, "rounds": rounds, "rate": rate, "build_only": False,
                                  "only": name, "reference": reference}, cap, log=log))
                for name in names)


def build_only_study(workload, rate, cap, names, log=print):
    """Each contender built alone in its own child: build time and peak memory."""
    out = {"builds": {}, "over_cap": {}, "failed": {}}
    for name in names:
        r = run_child({"workload": workload, "rounds": 1, "rate": rate, "build_only": True, "only": name,
                       "reference": "plain"}, cap, log=log)
        for k in out:
            out[k].update(r[k])
    return out


def merge_children(by_peer):
    """One result from the per-peer children: each peer's times, and its ratio
    to the skorvel of its own child; skorvel's times are the median over the
    children."""
    out = dict(_empty_result(), ratios={})
    sk = collections.defaultdict(list)
    for peer, res in by_peer.items():
        for k in ("builds", "over_cap", "failed", "checks"):
            out[k].update(res[k])
        out["corpus"] = res["corpus"] or out["corpus"]
        out["load"] += res["load"]
        t = dict(((name, mode), med) for name, mode, med, lo, hi in res["times"])
        for (name, mode), med in t.items():
            if name.startswith("skorvel"):
                sk[(name, mode)].append(med)
            else:
                out["times"].append([name, mode, med, med, med])
                ref = t.get((SKORVEL_EXACT, mode))
                out["ratios"][(name, mode)] = med / ref if ref else None
    for (name, mode), v in sk.items():
        out["times"].append([name, mode, statistics.median(v), min(v), max(v)])
        ref = statistics.median(sk[(SKORVEL_EXACT, mode)])
        out["ratios"][(name, mode)] = statistics.median(v) / ref
    return out


def times_of(res):
    return collections.OrderedDict(((name, mode), med) for name, mode, med, lo, hi in res["times"])


def describe_corpus(c):
    return "text %s bytes, %s documents, window %s words" % (
        thousands(c.get("text_bytes", 0)), thousands(c.get("docs", 0)), c.get("window"))


if __name__ == "__main__":
    sys.exit("run through run.py (study, or all)")
