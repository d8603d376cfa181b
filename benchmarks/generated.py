"""The generated corpus's tables (corpus.py), in order, and its targets.
The tables are in generated_search.py (find_all and its peers) and
generated_loading.py (loading and memory); the corpus and the filters they
share in generated_bench.py."""
from common import SKORVEL_BLOOM, SKORVEL_EXACT
from generated_bench import FLOOR, corpus_table
from generated_loading import feeders, loading, memory
from generated_search import checks, false_positives, find_all_table, text_size, time_split, window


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
