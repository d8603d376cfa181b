"""The generated corpus's loading and memory tables: add and its feeders
against plain Python and the peers' builds, and the bytes each structure
holds (measured in child processes). Each takes the Bench (generated_bench.py)."""
import collections
import json
import os
import subprocess
import sys

import floor
import reference as ref
from common import HERE, thousands
from generated_bench import probe
from report import ms, ratio
from timing import interleaved, timed


def _prime_and_send(f):
    g = f.add_from_coroutine()
    next(g)
    g.send("b")


def _feed(f, entities, how):
    if how == "loop":
        for e in entities:
            f.add(e)
    elif how == "map":
        collections.deque(map(f.add, entities), 0)
    elif how == "iterator":
        f.add_from_iterator(entities)
    elif how.startswith("coroutine"):
        g = f.add_from_coroutine()
        next(g)
        if how == "coroutine-map":
            collections.deque(map(g.send, entities), 0)
        else:
            for e in entities:
                g.send(e)


def load_task(b, exact, how):
    """An interleaved task: a fresh filter fed all entities `how`."""
    def run():
        import skorvel
        f = skorvel.SkorvelBloomFilter(b.n_ent, b.rate, exact)
        return timed(_feed, f, b.entities, how)
    return run


def plain_work(entities):
    """The plain-Python loop that does add's work: key, word count, longest entity, set.add."""
    s = set()
    longest = 0
    for e in entities:
        k = e.lower().strip().encode("utf-8")
        n = len(e.split())
        if n > longest:
            longest = n
        s.add(k)
    return s, longest


def _skorvel_loaders(b):
    import skorvel
    load = [("skorvel add() loop, exact set", load_task(b, True, "loop")),
            ("skorvel add() loop, Bloom only", load_task(b, False, "loop")),
            ("skorvel map(f.add), exact set", load_task(b, True, "map"))]
    f_probe = skorvel.SkorvelBloomFilter(1000, 0.01, True)
    why = probe(lambda: f_probe.add_from_iterator(["a"]))
    if why:
        b.missing["add_from_iterator"] = why
    else:
        load += [("skorvel add_from_iterator, exact set", load_task(b, True, "iterator")),
                 ("skorvel add_from_iterator, Bloom only", load_task(b, False, "iterator"))]
    why = probe(lambda: _prime_and_send(f_probe))
    if why:
        b.missing["add_from_coroutine"] = why
    else:
        load += [("skorvel add_from_coroutine, for/send", load_task(b, True, "coroutine")),
                 ("skorvel add_from_coroutine, map(g.send)", load_task(b, True, "coroutine-map"))]
    return load


def loading(rep, b):
    rounds = b.side_rounds + 2
    rep.heading("Loading %s entities (median of %d interleaved rounds)" % (thousands(b.n_ent), rounds))
    empty = floor.empty_text()
    load = _skorvel_loaders(b) if "add" not in b.missing else []
    load += [("plain Python set comprehension",
              lambda: timed(lambda: {e.lower().strip().encode("utf-8") for e in b.entities})),
             ("plain Python loop, same work as add", lambda: timed(plain_work, b.entities)),
             ("flashtext KeywordProcessor", lambda: timed(ref.build_flashtext, b.key_strs)),
             ("pyahocorasick Automaton", lambda: timed(ref.build_aho, b.key_strs)),
             ("native floor bloom_add (C++)",
              lambda: floor.run(empty, b.N, b.n_ent, b.rate, 0)["build_seconds"])]
    b.lt = lt = interleaved(load, rounds)
    plain_ref = lt["plain Python loop, same work as add"]
    rep.table(["loader", "ms", "ns/entity", "plain loop / this"],
              [(n, ms(t), "%.0f" % (t * 1e9 / b.n_ent), ratio(plain_ref, t)) for n, t in lt.items()])


def feeders(rep, b):
    """What each way of feeding adds to add() itself."""
    if "add" in b.missing:
        return
    feed = [("map(f.add)", load_task(b, False, "map")),
            ("for e in ents: f.add(e)", load_task(b, False, "loop"))]
    if "add_from_iterator" not in b.missing:
        feed.append(("f.add_from_iterator(ents)", load_task(b, False, "iterator")))
    if "add_from_coroutine" not in b.missing:
        feed += [("for e in ents: g.send(e)", load_task(b, False, "coroutine")),
                 ("map(g.send, ents)", load_task(b, False, "coroutine-map"))]
    feed_rounds = 5 if b.quick else 15
    ft = interleaved(feed, feed_rounds, pick=min)
    base = ft["map(f.add)"]
    rep.note("Cost around add() (Bloom only, so that no set grows; fastest of %d interleaved rounds): "
             "map(f.add) calls add() from C with no Python bytecode per item, so the last column is "
             "what each way of feeding adds to add() itself." % feed_rounds)
    rep.table(["feeding", "ns/entity", "ns/entity beyond map(f.add)"],
              [(n, "%.0f" % (t * 1e9 / b.n_ent), "%+.0f" % ((t - base) * 1e9 / b.n_ent))
               for n, t in ft.items()])


def measure_memory(kind, rate):
    """RSS growth and tracemalloc figures of one structure, each in a child process."""
    res = {}
    for mode in ("rss", "tracemalloc"):
        cmd = [sys.executable, os.path.join(HERE, "children.py"), "memory", kind, repr(rate), mode]
        out = subprocess.run(cmd,
                             stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
        res.update(json.loads(out.strip().splitlines()[-1]))
    return res


def _child_note(m):
    return "RSS +%.1f MB, traced %.1f MB" % (m["rss"] / 1e6, m["current"] / 1e6)


def _skorvel_memory_rows(b):
    rows = []
    snap = None
    if b.search_ok:
        why = probe(lambda: b.f_on._bf_to_bytes())
        if why is None:
            snap = len(b.f_on._bf_to_bytes())
            rows.append(("len(f._bf_to_bytes()), rate %g" % b.rate, thousands(snap),
                         "%.3f" % (snap / b.n_ent),
                         "snapshot", ""))
        else:
            b.missing["_bf_to_bytes"] = why
    b.snap = snap
    if "add" not in b.missing:
        exact = b.f_on.in_memory_set
        exact_bytes = sys.getsizeof(exact) + sum(sys.getsizeof(k) for k in exact)
        total = b.bloom_bytes[b.rate] + exact_bytes
        rows.append(("Bloom + exact set, rate %g" % b.rate, thousands(total), "%.1f" % (total / b.n_ent),
                     "bit array + getsizeof(set and its bytes)",
                     _child_note(measure_memory("bloom+set", b.rate))))
        rows.append(("Bloom only, whole filter built", "", "", "",
                     _child_note(measure_memory("bloom", b.rate))))
    return rows


def _plain_memory_rows(b):
    set_bytes = sys.getsizeof(b.key_set) + sum(sys.getsizeof(k) for k in b.key_set)
    rows = [("plain set of keys", thousands(set_bytes), "%.1f" % (set_bytes / b.n_ent),
             "getsizeof(set and its bytes)", _child_note(measure_memory("set", b.rate)))]
    for kind, label in (("flashtext", "flashtext KeywordProcessor"),
                        ("pyahocorasick", "pyahocorasick Automaton")):
        m = measure_memory(kind, b.rate)
        main_b = m["rss"] if kind == "pyahocorasick" else m["current"]
        rows.append((label, thousands(main_b), "%.1f" % (main_b / b.n_ent),
                     "RSS delta" if kind == "pyahocorasick" else "tracemalloc, retained",
                     _child_note(m) + " (peak %.1f MB)" % (m["peak"] / 1e6)))
    return rows


def memory(rep, b):
    rep.heading("Memory for %s entities" % thousands(b.n_ent))
    empty = floor.empty_text()
    b.bloom_bytes = {r: int(floor.run(empty, b.N, b.n_ent, r, 0)["bloom_bytes"]) for r in (0.01, 0.001)}
    rows = [("Bloom filter alone, rate %g" % r, thousands(b.bloom_bytes[r]),
             "%.3f" % (b.bloom_bytes[r] / b.n_ent),
             "bit array (bloom_init's size)", "") for r in (0.01, 0.001)]
    rows += _skorvel_memory_rows(b) + _plain_memory_rows(b)
    rep.table(["structure", "bytes", "bytes/entity", "measured as", "child process"], rows)
    rep.note("Child processes build each structure from the same entities after loading them; RSS is the "
             "resident growth, 'traced' what tracemalloc sees retained (Python allocations only: "
             "libbloom's bit array is not among them).")
