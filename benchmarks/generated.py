"""The generated corpus's tables (corpus.py): find_all against the plain-Python
reference, flashtext, pyahocorasick and the native floor; where find_all's
time goes; loading; memory; false positives; time against text size and
against the window. One function a section, each taking the Bench that
holds the corpus and the filters built once."""
import collections
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import corpus
import floor
import peers
import reference as ref
from common import HERE, OUT, SKORVEL_BLOOM, SKORVEL_EXACT, dist_version, machine, source_revision, thousands
from report import mbps, ms, ratio
from timing import interleaved, interleaved_grid, timed

ACCENTS_TO_ASCII = str.maketrans("\u00e5\u00e9\u00f6\u00fc\u00f1\u00c5\u00c9\u00d6\u00dc\u00d1", "aeounAEOUN")
FLOOR = "native floor (C++)"


def probe(fn):
    """None when fn works; otherwise the reason (a feature that has not landed yet)."""
    try:
        fn()
        return None
    except (NotImplementedError, AttributeError, TypeError) as e:
        return "%s: %s" % (type(e).__name__, e)


def _prime_and_send(f):
    g = f.add_from_coroutine()
    next(g)
    g.send("b")


class Bench(object):
    """The generated corpus, its files for the floor, and the filters searched."""

    def __init__(self, quick, rounds, rate):
        self.quick, self.rate = quick, rate
        self.n_ent = 50000 if quick else 200000
        self.text_mb = 1.0 if quick else 5.0
        self.rounds = rounds or (3 if quick else 9)
        self.side_rounds = 2 if quick else 5
        c = self.corpus = corpus.make_corpus(n_entities=self.n_ent, text_bytes=int(self.text_mb * 1e6))
        self.entities, self.keys, self.text, self.N = c.entities, c.keys, c.text, c.max_words
        self.key_set = set(self.keys)
        self.key_strs = [k.decode("utf-8") for k in self.keys]
        self.text_bytes = len(self.text.encode("utf-8"))
        self.words = ref.text_words(self.text)
        corpus.write_keys(floor.KEYS, self.keys)
        with open(os.path.join(OUT, "entities.json"), "w") as f:
            json.dump(self.entities, f)
        self.main_lower = floor.write_lower(os.path.join(OUT, "text_main.bin"), self.text)
        self.cg_text, self.cg_expected = corpus.common_ground_text(
            c, text_bytes=int(min(self.text_mb, 1.0) * 1e6))
        self.floor_info = floor.run(self.main_lower, self.N, self.n_ent, rate, 0)
        self.missing = collections.OrderedDict()
        self._filters()
        self.kp = ref.build_flashtext(self.key_strs)
        self.aho = ref.build_aho(self.key_strs)

    def _filters(self):
        import skorvel
        self.f_on = self.f_off = None
        why = probe(lambda: skorvel.SkorvelBloomFilter(1000, 0.01, True).add("x"))
        if why:
            self.missing["add"] = why
        else:
            self.f_on, self.f_off = self.make_filter(True), self.make_filter(False)
            why = probe(lambda: self.f_on.find_all("x"))
            if why:
                self.missing["find_all"] = why
        self.search_ok = "add" not in self.missing and "find_all" not in self.missing

    def make_filter(self, exact, rate=None):
        import skorvel
        f = skorvel.SkorvelBloomFilter(self.n_ent, rate or self.rate, exact)
        for e in self.entities:
            f.add(e)
        return f

    def floor_task(self, path, n=None, rate=None):
        return floor.task(path, n or self.N, self.n_ent, rate or self.rate)

    def candidates(self, n=None):
        return ref.windows(self.words, n or self.N)


def machine_table(rep, b):
    import ahocorasick
    import flashtext
    info = machine()
    info["libbloom"] = b.floor_info.get("libbloom", "?")
    info["skorvel build"] = "build/bench (CMake Release), source " + source_revision()
    info["flashtext"] = flashtext.__version__ if hasattr(flashtext, "__version__") else "2.7"
    info["pyahocorasick"] = getattr(ahocorasick, "__version__", "") or dist_version("pyahocorasick")
    info["matplotlib"] = dist_version("matplotlib")
    info.update(peers.versions())
    rep.heading("Machine")
    rep.table(["", ""], list(info.items()))


def corpus_table(rep, b):
    rep.heading("Generated corpus")
    rep.table(["", ""], [
        ("seed / digest", "%d / %s" % (b.corpus.seed, b.corpus.digest)),
        ("entities (distinct keys)", thousands(len(b.keys))),
        ("longest entity (words)", b.N),
        ("text", "{:,} bytes, {:,} words".format(b.text_bytes, len(b.words))),
        ("candidates tested per search", thousands(b.candidates())),
        ("filter", "SkorvelBloomFilter({:,}, {}, use_in_memory_set)".format(b.n_ent, b.rate)),
    ])


def _floor_hits(b):
    dump = os.path.join(OUT, "floor_hits.txt")
    floor.run(b.main_lower, b.N, b.n_ent, b.rate, 0, dump=dump)
    with open(dump, "rb") as f:
        hits = [h for h in f.read().split(b"\n") if h]
    return ({h.decode("utf-8").title() for h in hits if h in b.key_set},
            {h.decode("utf-8").title() for h in hits})


def _check_rows(b, plain_res):
    floor_exact, floor_all = _floor_hits(b)
    aho_res = ref.aho_find(b.aho, b.text)
    cg_flash = ref.flashtext_find(b.kp, b.cg_text)
    if not b.search_ok:
        return [("pyahocorasick, word-boundary filter == plain Python", aho_res == plain_res,
                 "{:,} vs {:,}".format(len(aho_res), len(plain_res))),
                ("native floor, Bloom hits that are keys == plain Python", floor_exact == plain_res,
                 "{:,} vs {:,}".format(len(floor_exact), len(plain_res))),
                ("flashtext == inserted entities, on the common-ground text", cg_flash == b.cg_expected,
                 "{:,} vs {:,}".format(len(cg_flash), len(b.cg_expected)))]
    b.mod_on, b.mod_off = on, off = b.f_on.find_all(b.text), b.f_off.find_all(b.text)
    cg_mod = b.f_on.find_all(b.cg_text)
    return [("plain Python (loop) == skorvel, exact set", plain_res == on,
             "{:,} vs {:,}".format(len(plain_res), len(on))),
            ("pyahocorasick, word-boundary filter == skorvel, exact set", aho_res == on,
             "{:,} vs {:,}".format(len(aho_res), len(on))),
            ("native floor, Bloom hits == skorvel, Bloom only", floor_all == off,
             "{:,} vs {:,} (false positives included)".format(len(floor_all), len(off))),
            ("native floor, Bloom hits that are keys == skorvel, exact set", floor_exact == on,
             "{:,} vs {:,}".format(len(floor_exact), len(on))),
            ("flashtext == skorvel, exact set, on the common-ground text", cg_flash == cg_mod,
             "{:,} vs {:,} ({:,} inserted)".format(len(cg_flash), len(cg_mod), len(b.cg_expected)))]


def checks(rep, b):
    rep.heading("Checks before timing")
    plain_res = ref.plain_loop(b.text, b.key_set, b.N)
    rows = [("plain Python (set ops) == plain Python (loop)",
             ref.plain_setops(b.text, b.key_set, b.N) == plain_res,
             "{:,} entities found".format(len(plain_res)))]
    rows += _check_rows(b, plain_res)
    main_flash = ref.flashtext_find(b.kp, b.text)
    rep.table(["check", "result", "sizes"], [(n, "PASS" if ok else "FAIL", s) for n, ok, s in rows])
    rep.note("flashtext keeps only the longest match at each place, never overlapping or nested ones, "
             "and treats punctuation and non-ASCII letters as word boundaries, so it is checked on a "
             "common-ground text ({:,} bytes, generated beside the corpus): ASCII letters only, no "
             "punctuation, single spaces inside entity occurrences, a filler word between any two "
             "occurrences and no occurrence containing a shorter key. On the main text it reports "
             "{:,} entities, {:,} of them in the exact answer; it is timed there on its own terms."
             .format(len(b.cg_text), len(main_flash), len(main_flash & plain_res)))
    if b.missing:
        rep.note("Not measured yet: " + "; ".join("%s (%s)" % kv for kv in b.missing.items()))
    if not all(ok for _, ok, _ in rows):
        rep.note("**A check failed: the timings below compare different answers.**")


def find_all_table(rep, b):
    rep.heading("find_all on the same text (median of %d interleaved rounds)" % b.rounds)
    text, keys, N = b.text, b.key_set, b.N
    tasks = []
    if b.search_ok:
        tasks += [(SKORVEL_EXACT, lambda: timed(b.f_on.find_all, text)),
                  (SKORVEL_BLOOM, lambda: timed(b.f_off.find_all, text))]
    tasks += [("plain Python (loop)", lambda: timed(ref.plain_loop, text, keys, N)),
              ("plain Python (set ops)", lambda: timed(ref.plain_setops, text, keys, N)),
              ("flashtext", lambda: timed(ref.flashtext_find, b.kp, text)),
              ("pyahocorasick", lambda: timed(ref.aho_find, b.aho, text)),
              (FLOOR, b.floor_task(b.main_lower))]
    b.fa = fa = interleaved(tasks, b.rounds)
    lower_cost = statistics.median(timed(lambda: text.lower().encode("utf-8")) for _ in range(5))
    base = fa.get(SKORVEL_EXACT)
    rep.table(["implementation", "ms", "MB/s", "ns/candidate", "time / skorvel exact"],
              [(n, ms(t), "%.1f" % mbps(b.text_bytes, t), "%.1f" % (t * 1e9 / b.candidates()), ratio(t, base))
               for n, t in fa.items()])
    rep.note("The native floor reads the text already lower-cased and encoded and times only the split "
             "and the Bloom tests; text.lower().encode('utf-8') itself takes %s ms here, inside "
             "find_all's time. pyahocorasick's time includes lower() and folding delimiter runs to one "
             "space; flashtext lowers the text itself." % ms(lower_cost))


def _split_tasks(b, ascii_text, miss_text, f_off01):
    text, on, off = b.text, b.f_on, b.f_off
    ascii_lower = floor.write_lower(os.path.join(OUT, "text_ascii.bin"), ascii_text)
    miss_lower = floor.write_lower(os.path.join(OUT, "text_miss.bin"), miss_text)
    return [
        ("text.lower().encode('utf-8') alone", lambda: timed(lambda: text.lower().encode("utf-8"))),
        (SKORVEL_EXACT, lambda: timed(on.find_all, text)),
        (SKORVEL_BLOOM, lambda: timed(off.find_all, text)),
        (FLOOR, b.floor_task(b.main_lower)),
        ("skorvel, exact set, ASCII text", lambda: timed(on.find_all, ascii_text)),
        ("skorvel, Bloom only, ASCII text", lambda: timed(off.find_all, ascii_text)),
        (FLOOR + ", ASCII text", b.floor_task(ascii_lower)),
        ("skorvel, Bloom only, text without hits", lambda: timed(off.find_all, miss_text)),
        (FLOOR + ", text without hits", b.floor_task(miss_lower)),
        ("skorvel, Bloom only, rate 0.01", lambda: timed(f_off01.find_all, text)),
        (FLOOR + ", rate 0.01", b.floor_task(b.main_lower, rate=0.01)),
    ]


def _own_floor(wt, name):
    for tag in (", ASCII text", ", text without hits", ", rate 0.01"):
        if name.endswith(tag):
            return wt[FLOOR + tag]
    return wt[FLOOR]


def time_split(rep, b):
    """Where find_all's time goes: against the floor on the same text, on an
    ASCII copy, on a text without hits and at rate 0.01."""
    if not b.search_ok:
        return
    rep.heading("Where find_all's time goes (median of %d interleaved rounds)" % b.rounds)
    ascii_text = b.text.translate(ACCENTS_TO_ASCII)
    # Distinct made-up words that no entity uses: (almost) no Bloom hit, so
    # what remains beyond the floor is the per-candidate cost alone.
    miss_text = corpus.cut_text(corpus.nonmember_text(len(b.words)), b.text_bytes)
    f_off01 = b.make_filter(False, 0.01)
    wt = interleaved(_split_tasks(b, ascii_text, miss_text, f_off01), b.rounds)
    del f_off01
    occurrences = int(floor.run(b.main_lower, b.N, b.n_ent, b.rate, 1)["hits"])
    rep.table(["run", "ms", "time / its floor"],
              [(n, ms(t), ratio(t, _own_floor(wt, n))) for n, t in wt.items()])
    _split_notes(rep, b, wt, occurrences, ascii_text, miss_text)


def _split_notes(rep, b, wt, occurrences, ascii_text, miss_text):
    distinct = len(b.mod_on)
    miss_cands = ref.windows(ref.text_words(miss_text), b.N)
    ascii_cands = ref.windows(ref.text_words(ascii_text), b.N)
    ascii_hits = len(b.f_off.find_all(ascii_text))
    miss_hits = len(b.f_off.find_all(miss_text))
    rep.note("Main text: {:,} candidates, {:,} Bloom hits ({:,} distinct; {:,} of them keys). "
             "Python's lower() of this text takes the full-Unicode path, because a few words carry "
             "non-ASCII letters (the ASCII text is the same text with those letters unaccented)."
             .format(b.candidates(), occurrences, len(b.mod_off), distinct))
    rep.note("- exact set: %+.0f ns per distinct key found (the set lookup misses the cache: "
             "%s keys)" % ((wt[SKORVEL_EXACT] - wt[SKORVEL_BLOOM]) * 1e9 / max(distinct, 1),
                           thousands(b.n_ent)))
    rep.note("- lower() + encode on the non-ASCII text: %s ms of the %s ms gap to the floor"
             % (ms(wt["text.lower().encode('utf-8') alone"]), ms(wt[SKORVEL_BLOOM] - wt[FLOOR])))
    per_cand = (wt["skorvel, Bloom only, text without hits"] - wt[FLOOR + ", text without hits"]) / miss_cands
    rep.note("- per candidate, beyond the floor, on the text without hits ({:,} candidates, {:,} false "
             "positives): {:.1f} ns".format(miss_cands, miss_hits, per_cand * 1e9))
    rep.note("- per distinct Bloom hit (decode, title-case, add to the result), Bloom only on the ASCII "
             "text ({:,} distinct hits) once the per-candidate cost is taken off: {:.0f} ns".format(
                 ascii_hits, (wt["skorvel, Bloom only, ASCII text"] - wt[FLOOR + ", ASCII text"]
                              - per_cand * ascii_cands) * 1e9 / max(ascii_hits, 1)))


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
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        _feed(f, b.entities, how)
        t = time.perf_counter() - t0
        gc.enable()
        return t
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


def false_positives(rep, b):
    if not b.search_ok:
        return
    rep.heading("False-positive rate, exact set off")
    probe_text = corpus.nonmember_text(60000 if b.quick else 300000)
    tested = ref.windows(ref.text_words(probe_text), b.N)
    rows = []
    for r in (0.01, 0.001):
        f = b.make_filter(False, r)
        hits = len(f.find_all(probe_text))
        rows.append(("%g" % r, thousands(tested), thousands(hits), "%.5f" % (hits / tested),
                     "%.2f" % (hits / tested / r)))
        del f
    rep.table(["requested", "non-member candidates", "reported", "measured rate", "measured / requested"],
              rows)
    rep.note("Candidates are every run of 1 to %d words of distinct made-up words that no entity uses, "
             "searched with find_all on a filter loaded with all entities." % b.N)


def _size_contenders(b, t, path):
    st = [(SKORVEL_EXACT, lambda: timed(b.f_on.find_all, t))] if b.search_ok else []
    return st + [("plain Python (loop)", lambda: timed(ref.plain_loop, t, b.key_set, b.N)),
                 ("flashtext", lambda: timed(ref.flashtext_find, b.kp, t)),
                 ("pyahocorasick", lambda: timed(ref.aho_find, b.aho, t)),
                 (FLOOR, b.floor_task(path))]


def text_size(rep, b):
    """Time against text size; returns (plot rows, contender names)."""
    sizes = (0.25, 0.5, 1.0) if b.quick else (0.5, 1.0, 2.0, 5.0)
    rep.heading("Time against text size (median of %d rounds)" % b.side_rounds)
    texts = {mb: corpus.cut_text(b.text, int(mb * 1e6)) for mb in sizes}
    size_bytes = {mb: len(t.encode("utf-8")) for mb, t in texts.items()}
    names, sr = interleaved_grid(sizes, lambda mb: _size_contenders(
        b, texts[mb], floor.write_lower(os.path.join(OUT, "text_%g.bin" % mb), texts[mb])), b.side_rounds)
    rows = [(size_bytes[mb] / 1e6, {n: mbps(size_bytes[mb], v) for n, v in res.items()}, res)
            for mb, res in sr.items()]
    rep.table(["MB"] + ["%s ms (MB/s)" % n for n in names],
              [["%.2f" % mb] + ["%s (%.0f)" % (ms(res[n]), thr[n]) for n in names] for mb, thr, res in rows])
    return [(mb, thr) for mb, thr, _ in rows], names


def _window_task(b, n):
    def run():
        b.f_on.sliding_window_max_size = n
        try:
            return timed(b.f_on.find_all, b.text)
        finally:
            b.f_on.sliding_window_max_size = b.N
    return run


def window(rep, b):
    """Time against the longest entity's word count (the window)."""
    rep.heading("Time against the longest entity's word count (%.0f MB text, median of %d rounds)"
                % (b.text_bytes / 1e6, b.side_rounds))
    settable = b.search_ok and probe(lambda: setattr(b.f_on, "sliding_window_max_size", b.N)) is None

    def tasks_at(n):
        st = [(SKORVEL_EXACT, _window_task(b, n))] if settable else []
        return st + [("plain Python (loop)", lambda: timed(ref.plain_loop, b.text, b.key_set, n)),
                     (FLOOR, b.floor_task(b.main_lower, n))]
    names, nr = interleaved_grid((1, 2, 4, 8), tasks_at, b.side_rounds)
    rows = [[n, thousands(b.candidates(n))] + [ms(res[x]) for x in names]
            + ([ratio(res[SKORVEL_EXACT], res[FLOOR])] if settable else []) for n, res in nr.items()]
    rep.table(["N", "candidates"] + ["%s ms" % x for x in names] + (["skorvel / floor"] if settable else []),
              rows)
    rep.note("N is the filter's sliding_window_max_size (set through the property on the same loaded "
             "filter), the plain loop's run limit and the floor's N.")


def targets(b):
    """(target, measured, met) rows of the generated corpus."""
    fa, lt, tg = b.fa, b.lt, []
    if b.search_ok:
        for name in (SKORVEL_EXACT, SKORVEL_BLOOM):
            r = fa[name] / fa[FLOOR]
            tg.append(("%s within 1.25x of the native floor" % name, "%.2fx" % r, r <= 1.25))
        t = fa[SKORVEL_EXACT]
        for peer in ("plain Python (loop)", "plain Python (set ops)"):
            tg.append(("at least 4x faster than %s" % peer, "%.2fx" % (fa[peer] / t), fa[peer] / t >= 4))
        for peer in ("flashtext", "pyahocorasick"):
            tg.append(("faster than %s" % peer, "%.2fx" % (fa[peer] / t), fa[peer] / t > 1))
    plain_ref = lt["plain Python loop, same work as add"]
    for name in ("skorvel add_from_iterator, exact set", "skorvel add() loop, exact set",
                 "skorvel add_from_coroutine, for/send"):
        if name in lt:
            tg.append(("%s at least 2x faster than the plain loop" % name,
                       "%.2fx" % (plain_ref / lt[name]), plain_ref / lt[name] >= 2))
    bpe = (b.snap if b.snap is not None and b.rate == 0.01 else b.bloom_bytes[0.01]) / b.n_ent
    tg.append(("Bloom filter alone at most 1.3 bytes/entity at 1%", "%.3f" % bpe, bpe <= 1.3))
    return tg


SECTIONS = (checks, find_all_table, time_split, loading, feeders, memory, false_positives)


def run_sections(rep, b):
    """Every table of the generated corpus, in order; returns (text-size plot rows, their names)."""
    corpus_table(rep, b)
    for section in SECTIONS:
        section(rep, b)
    size_rows = text_size(rep, b)
    window(rep, b)
    return size_rows

