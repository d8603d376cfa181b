"""The generated corpus (corpus.py) and what its tables share: the filters
built once, the native floor's inputs, the machine and corpus tables."""
import collections
import json
import os

import corpus
import floor
import peers
import reference as ref
from common import OUT, dist_version, machine, source_revision, thousands

FLOOR = "native floor (C++)"

def probe(fn):
    """None when fn works; otherwise the reason (a feature that has not landed yet)."""
    try:
        fn()
        return None
    except (NotImplementedError, AttributeError, TypeError) as e:
        return "%s: %s" % (type(e).__name__, e)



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

