"""The child processes the benchmarks start, one mode each:

    children.py memory KIND RATE MODE   one structure built from out/entities.json;
                                        prints its RSS growth or tracemalloc figures
    children.py profile EXACT REPS      find_all on out/text.json, REPS times once
                                        told to go (for perf to attach first)
    children.py study JOB              a workload's contenders built, checked and
                                        timed; one JSON event a line (study.py reads them)

Each runs on the module in build/bench."""
import gc
import json
import os
import sys

from common import BENCH_BUILD, OUT, SKORVEL_EXACT
from environment import use_build

EVENTS = os.path.join(OUT, "study-events.jsonl")
_tag = {}


# ---------------------------------------------------------------- memory

def build_structure(kind, entities, rate):
    if kind in ("bloom", "bloom+set"):
        import skorvel
        f = skorvel.SkorvelBloomFilter(len(entities), rate, kind == "bloom+set")
        for e in entities:
            f.add(e)
        return f
    if kind == "set":
        return {e.lower().strip().encode("utf-8") for e in entities}
    import reference
    strs = [e.lower().strip() for e in entities]
    if kind == "flashtext":
        return reference.build_flashtext(strs)
    if kind == "pyahocorasick":
        return reference.build_aho(strs)
    raise ValueError(kind)


def memory(kind, rate, mode):
    import timing
    import tracemalloc
    with open(os.path.join(OUT, "entities.json")) as f:
        entities = json.load(f)
    gc.collect()
    if mode == "tracemalloc":
        tracemalloc.start()
        obj = build_structure(kind, entities, float(rate))
        gc.collect()
        current, peak = tracemalloc.get_traced_memory()
        print(json.dumps({"current": current, "peak": peak}))
    else:
        before = timing.rss_bytes()
        obj = build_structure(kind, entities, float(rate))
        gc.collect()
        print(json.dumps({"rss": timing.rss_bytes() - before}))
    del obj


# ---------------------------------------------------------------- profile

def profile(exact, reps):
    import skorvel
    with open(os.path.join(OUT, "entities.json")) as f:
        entities = json.load(f)
    with open(os.path.join(OUT, "text.json")) as f:
        text = json.load(f)
    flt = skorvel.SkorvelBloomFilter(len(entities), 0.001, exact == "on")
    flt.add_from_iterator(entities)
    flt.find_all(text)
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(int(reps)):
        flt.find_all(text)


# ---------------------------------------------------------------- study

def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
    # Kept as they come, so that a long run stopped half-way leaves what it measured.
    with open(EVENTS, "a") as f:
        f.write(json.dumps(dict(obj, **_tag)) + "\n")


def skipped(job):
    """The contenders this child leaves out: those named, and with `only`
    every other peer (and, building only, skorvel too)."""
    import tools
    skip = set(job["skip"])
    if job["only"] is not None:
        every = [n for n in tools.names() if job["build_only"] or not n.startswith("skorvel")]
        skip |= {n for n in every if n != job["only"]}
    return skip


def build_contenders(work, job):
    """[(name, contender)] of the ones built; each build's time and memory emitted."""
    import timing
    import tools
    skip, built = skipped(job), []
    for tool in tools.contenders(work.entities, job["rate"], work.sample):
        if tool.name in skip:
            continue
        try:
            obj, figures = timing.measured_build(lambda: tool.build(work.keys), emit, tool.name)
        except Exception as e:  # a peer that refuses this gazetteer
            why = "%s: %s" % (type(e).__name__, str(e)[:200])
            emit({"event": "failed", "name": tool.name, "reason": why})
            continue
        emit(dict(figures, event="built", name=tool.name))
        del obj
        if job["build_only"]:
            tool.__dict__.clear()
            gc.collect()
        else:
            built.append(tool)
    return built


def answers(tool, docs):
    batch = getattr(tool, "find_batch", None)
    return list(batch(docs)) if batch is not None else [tool.find(d) for d in docs]


def references(work, built, kind):
    """(one-call answer, per-document answers) that every exact contender
    must give: the plain-Python loop's, or find_all's with the exact set."""
    if kind == "skorvel":
        ref = [t for t in built if t.name == SKORVEL_EXACT][0]
        return ref.find(work.text), answers(ref, work.docs)
    import reference
    key_set = set(work.keys)
    return (reference.plain_loop(work.text, key_set, work.window),
            [reference.plain_loop(d, key_set, work.window) for d in work.docs])


def check(built, work, kind):
    ref_one, ref_docs = references(work, built, kind)
    checks = {}
    for tool in built:
        one, per = tool.find(work.text), answers(tool, work.docs)
        if getattr(tool, "exact", True):
            differ = sum(1 for a, b in zip(per, ref_docs) if a != b)
            checks[tool.name] = {"one": one == ref_one, "per": differ == 0, "differ": differ,
                                 "sizes": [len(one), len(ref_one)]}
        else:
            checks[tool.name] = {"one": None, "per": None, "sizes": [len(one), len(ref_one)],
                                 "in_ref": len(one & ref_one)}
    emit({"event": "checked", "checks": checks, "found": len(ref_one)})


def time_contenders(built, work, rounds):
    import statistics
    import timing
    tasks = []
    for tool in built:
        batch = getattr(tool, "find_batch", None)
        per = (lambda b=batch: timing.timed(b, work.docs)) if batch is not None else \
            timing.per_document(tool.find, work.docs)
        tasks.append(((tool.name, "per-document"), per))
        tasks.append(((tool.name, "one call"), timing.one_call(tool.find, work.text)))
    load = []
    samples = timing.interleaved_samples(tasks, rounds, step=3,
                                         after_round=lambda: load.append(os.getloadavg()[0]))
    emit({"event": "times", "load": load,
          "times": [[n, m, statistics.median(v), min(v), max(v)] for (n, m), v in samples.items()]})


def study(job):
    import workloads
    job = json.loads(job)
    _tag.update({"workload": job["workload"], "build_only": job["build_only"], "pid": os.getpid()})
    work = workloads.workload(job["workload"], not job["build_only"])
    emit({"event": "corpus", "entities": len(work.keys), "text_bytes": len(work.text.encode("utf-8")),
          "docs": len(work.docs), "window": work.window})
    built = build_contenders(work, job)
    if not job["build_only"]:
        emit({"event": "checking"})
        check(built, work, job["reference"])
        time_contenders(built, work, job["rounds"])
    emit({"event": "done"})


MODES = {"memory": memory, "profile": profile, "study": study}


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        sys.exit(__doc__)
    use_build(BENCH_BUILD)
    MODES[sys.argv[1]](*sys.argv[2:])
