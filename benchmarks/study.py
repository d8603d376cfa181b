"""Gazetteer-size study and realistic-gazetteer row: find_all against the
peers of peers.py, per-document calls and one call on the whole text.

Each workload runs in a child process (`run.py --child-study ...`) that builds
skorvel and every peer, checks each against the plain-Python reference and
times them all interleaved. The parent watches the child's resident memory:
a peer whose build grows it by more than the cap is stopped (the child is
killed and started again without that peer) and reported as exceeding the
cap. Build-only sizes (10M) build each contender in a child of its own and
report build time and peak memory.
"""
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GB = 1 << 30


# ---------------------------------------------------------------- memory

def _status(pid="self"):
    out = {}
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    k, v = line.split(":", 1)
                    out[k] = int(v.split()[0]) * 1024
    except OSError:
        pass
    return out


def reset_peak():
    """Resets VmHWM to the current RSS (Linux 4.0 and later); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


EVENTS = os.path.join(HERE, "out", "study-events.jsonl")
_tag = {}


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
    # Kept as they come, so that a long run stopped half-way leaves what it measured.
    with open(EVENTS, "a") as f:
        f.write(json.dumps(dict(obj, **_tag)) + "\n")


# ---------------------------------------------------------------- workloads

def workload(kind, size, with_text=True):
    """(entities as added, distinct keys, text, documents, window, sample).

    Generated once per kind and size and kept in benchmarks/out (a 10M
    gazetteer takes minutes to make), so that restarts and build-only
    children do not make it again."""
    import pickle
    import corpus
    path = os.path.join(HERE, "out", "corpus-%s-%d-%s.pickle" % (kind, size, "text" if with_text else "keys"))
    if os.path.exists(path):
        with open(path, "rb") as f:
            entities, keys, text, window = pickle.load(f)
    else:
        if kind == "gazetteer":
            names, keys = corpus.gazetteer(n_names=size)
            text = corpus.prose_text(5000000, names) if with_text else ""
            entities, window = names, max(len(k.split(b" ")) for k in keys)
        else:
            c = corpus.make_corpus(n_entities=size, text_bytes=5000000 if with_text else 0)
            entities, keys, text, window = c.entities, c.keys, c.text, c.max_words
        with open(path + ".tmp", "wb") as f:
            pickle.dump((entities, keys, text, window), f, protocol=4)
        os.replace(path + ".tmp", path)
    docs = [d for d in text.split("\n\n") if d.strip()]
    return entities, keys, text, docs, window, text[:len(text) // 10]


def reference(text, keys, n):
    import run
    return run.plain_loop(text, keys, n)


# ---------------------------------------------------------------- child

def child(kind, size, skip, rounds, rate, build_only):
    _tag.update({"kind": kind, "size": size, "build_only": build_only, "pid": os.getpid()})
    import peers
    import skorvel
    entities, keys, text, docs, window, sample = workload(kind, size, not build_only)
    emit({"event": "corpus", "entities": len(keys), "text_bytes": len(text.encode("utf-8")),
          "docs": len(docs), "window": window})
    contenders = []  # (name, find, exact)

    def build_one(name, make):
        gc.collect()
        reset_peak()
        before = _status()
        emit({"event": "building", "name": name, "rss": before.get("VmRSS", 0)})
        t0 = time.perf_counter()
        obj = make()
        t = time.perf_counter() - t0
        gc.collect()
        after = _status()
        emit({"event": "built", "name": name, "seconds": t,
              "retained": after.get("VmRSS", 0) - before.get("VmRSS", 0),
              "peak": after.get("VmHWM", 0) - before.get("VmRSS", 0)})
        return obj

    for exact in (True, False):
        name = "skorvel, exact set" if exact else "skorvel, Bloom only"
        if name in skip:
            continue

        def make(exact=exact):
            f = skorvel.SkorvelBloomFilter(len(keys), rate, exact)
            f.add_from_iterator(entities)
            return f
        f = build_one(name, make)
        if build_only:
            del f
            continue
        contenders.append((name, f.find_all, exact))
    for p in peers.all_peers(sample):
        if p.name in skip:
            continue
        try:
            build_one(p.name, lambda p=p: p.build(keys) or p)
        except Exception as e:  # a peer that refuses this gazetteer
            emit({"event": "failed", "name": p.name, "reason": "%s: %s" % (type(e).__name__, str(e)[:200])})
            continue
        if build_only:
            p.__dict__.clear()
            gc.collect()
            continue
        contenders.append((p.name, p.find, getattr(p, "exact", True)))
    if build_only:
        emit({"event": "done"})
        return

    # Checks: every exact contender must give the reference's answer, per
    # document (the union) and in one call.
    emit({"event": "checking"})
    key_set = set(keys)
    ref_one = reference(text, key_set, window)
    ref_docs = set()
    for d in docs:
        ref_docs |= reference(d, key_set, window)
    checks = {}
    for name, find, exact in contenders:
        one = find(text)
        per = set()
        for d in docs:
            per |= find(d)
        if exact:
            checks[name] = {"one": one == ref_one, "per": per == ref_docs, "sizes": [len(one), len(ref_one)]}
        else:
            checks[name] = {"one": None, "per": None, "sizes": [len(one), len(ref_one)],
                            "in_ref": len(one & ref_one)}
    emit({"event": "checked", "checks": checks, "found": len(ref_one)})

    def per_doc(find):
        def run():
            gc.disable()
            t0 = time.perf_counter()
            for d in docs:
                find(d)
            t = time.perf_counter() - t0
            gc.enable()
            return t
        return run

    def one_call(find):
        def run():
            gc.disable()
            t0 = time.perf_counter()
            find(text)
            t = time.perf_counter() - t0
            gc.enable()
            return t
        return run

    tasks = []
    for name, find, _ in contenders:
        tasks.append(((name, "per-document"), per_doc(find)))
        tasks.append(((name, "one call"), one_call(find)))
    times = {k: [] for k, _ in tasks}
    load = []
    for r in range(rounds):
        k = (r * 3) % len(tasks)
        for key, fn in tasks[k:] + tasks[:k]:
            times[key].append(fn())
        load.append(os.getloadavg()[0])
    emit({"event": "times", "times": [[n, m, statistics.median(v), min(v), max(v)] for (n, m), v in times.items()],
          "load": load})
    emit({"event": "done"})


# ---------------------------------------------------------------- parent

def run_child(script, kind, size, rounds, rate, cap, build_only=False, only=None, log=print):
    """Runs the child, restarting it without any contender that breaks the cap.

    Returns {"builds": {name: {...}}, "checks": ..., "times": ..., "over_cap": {...},
    "failed": {...}, "corpus": {...}}."""
    skip = set()
    result = {"builds": {}, "over_cap": {}, "failed": {}, "checks": {}, "times": [], "corpus": {}, "load": []}
    while True:
        cmd = [sys.executable, script, "--child-study", kind, str(size), json.dumps(sorted(skip)),
               str(rounds), repr(rate), "1" if build_only else "0", json.dumps(only)]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, universal_newlines=True,
                                env=dict(os.environ))
        state = {"building": None, "rss0": 0, "peak": 0}
        lines = []

        def reader():
            for line in proc.stdout:
                lines.append(line)
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev.get("event") == "building":
                    state["building"], state["rss0"] = ev["name"], ev["rss"]
                    log("  %s %s: building %s" % (kind, "{:,}".format(size), ev["name"]))
                elif ev.get("event") == "built":
                    state["building"] = None
                    result["builds"][ev["name"]] = ev
                    log("  %s %s: %s built in %.1f s, peak +%.2f GB"
                        % (kind, "{:,}".format(size), ev["name"], ev["seconds"], ev["peak"] / GB))
                elif ev.get("event") == "failed":
                    state["building"] = None
                    result["failed"][ev["name"]] = ev["reason"]
                    log("  %s %s: %s failed: %s" % (kind, "{:,}".format(size), ev["name"], ev["reason"]))
                elif ev.get("event") == "checked":
                    result["checks"], result["found"] = ev["checks"], ev["found"]
                    log("  %s %s: checked" % (kind, "{:,}".format(size)))
                elif ev.get("event") == "times":
                    result["times"], result["load"] = ev["times"], ev["load"]
                elif ev.get("event") == "corpus":
                    result["corpus"] = ev
        th = threading.Thread(target=reader)
        th.daemon = True
        th.start()
        killed = None
        while proc.poll() is None:
            name = state["building"]
            if name is not None:
                rss = _status(proc.pid).get("VmRSS", 0)
                grown = rss - state["rss0"]
                state["peak"] = max(state["peak"], grown)
                if grown > cap:
                    killed = name
                    proc.kill()
                    proc.wait()
                    break
            time.sleep(0.05)
        th.join()
        if killed is None:
            if proc.returncode != 0 and state["building"] is not None:
                # died while building (e.g. an allocation refused): that peer
                result["failed"][state["building"]] = "build process died (exit %s)" % proc.returncode
                if only:
                    return result
                skip.add(state["building"])
                continue
            if proc.returncode != 0:
                raise RuntimeError("study child failed (%s %s), exit %s" % (kind, size, proc.returncode))
            return result
        result["over_cap"][killed] = cap
        log("  %s %s: %s stopped: its build grew the process by more than %.1f GB"
            % (kind, "{:,}".format(size), killed, cap / GB))
        skip.add(killed)
        if only:
            return result


def timed_study(script, kind, size, rounds, rate, cap, names, log=print):
    """One child per peer, each also holding skorvel: every ratio comes from
    one process, interleaved, and no two peers' structures need to fit in
    memory together. Returns {peer name: run_child result}."""
    return dict((name, run_child(script, kind, size, rounds, rate, cap, only=name, log=log)) for name in names)


def build_only_study(script, size, rate, cap, names, log=print):
    """Each contender built alone in its own child: build time and peak memory."""
    out = {"builds": {}, "over_cap": {}, "failed": {}}
    for name in names:
        r = run_child(script, "synthetic", size, 1, rate, cap, build_only=True, only=name, log=log)
        for k in out:
            out[k].update(r[k])
    return out


def child_main(argv):
    kind, size, skip, rounds, rate, build_only, only = argv
    skip = set(json.loads(skip))
    only = json.loads(only)
    if only is not None:
        import peers
        every = [p.name for p in peers.all_peers("")]
        if build_only == "1":
            every += ["skorvel, exact set", "skorvel, Bloom only"]
        skip |= {n for n in every if n != only}
    child(kind, int(size), skip, int(rounds), float(rate), build_only == "1")
