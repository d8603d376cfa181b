"""The generated corpus's search tables: the checks before timing, find_all
against the plain-Python reference, flashtext, pyahocorasick and the native
floor, where find_all's time goes, false positives, and time against text
size and against the window. Each takes the Bench (generated_bench.py)."""
import os
import statistics

import corpus
import floor
import reference as ref
from common import OUT, SKORVEL_BLOOM, SKORVEL_EXACT, thousands
from generated_bench import FLOOR, probe
from report import mbps, ms, ratio
from timing import interleaved, interleaved_grid, timed

ACCENTS_TO_ASCII = str.maketrans("\u00e5\u00e9\u00f6\u00fc\u00f1\u00c5\u00c9\u00d6\u00dc\u00d1", "aeounAEOUN")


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
