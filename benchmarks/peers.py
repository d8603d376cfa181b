"""The peers that find_all is compared with, each used the way its own
documentation recommends for speed, all answering find_all's question: which
keys occur in a text as runs of whole words (split at space, tab, LF and CR),
overlapping and nested ones included, reported title-cased.

The Aho-Corasick and hyperscan peers match literal patterns, so they get the
task in the form such tools are given it: every key padded with one space on
each side, searched in the text lower-cased and encoded, with single spaces
between the words and one at each end. A match is then exactly a key
occurring as a run of whole words. That preparation is part of each peer's
time, and it is the fastest exact one found (`prepared`): `bytes.translate`
of tab, LF and CR to spaces, then one `re.sub` of space runs: on Debian's
descriptions 3.5 times faster per document than splitting at delimiter runs
and joining, and 2 to 3 times in one call.

Every peer is a class with `build(keys)` (keys: distinct entity keys, UTF-8
bytes) and `find(text)` (a str, one call) returning a set of str. A peer whose
package is missing or refuses to build is reported as absent with the reason.
"""
import json
import os
import re

from common import ABSENT

_DELIMS_TO_SPACE = bytes.maketrans(b"\t\n\r", b"   ")
_SPACE_RUN = re.compile(rb"  +")


def prepared(text):
    """b' w1 w2 ... wn ': the words of the lower-cased text, padded."""
    spaced = text.lower().encode("utf-8").translate(_DELIMS_TO_SPACE)
    return b" " + _SPACE_RUN.sub(b" ", spaced).strip(b" ") + b" "


def padded(keys):
    return [b" " + k + b" " for k in keys]


def titles(keys):
    return [k.decode("utf-8").title() for k in keys]


class Peer(object):
    distribution = None  # the PyPI name, for the version reported

    @classmethod
    def version(cls):
        from importlib import metadata
        return metadata.version(cls.distribution)


class Hyperscan(Peer):
    distribution = "hyperscan"
    name = "hyperscan"
    how = ("literal database (Database.compile(literal=True), HS_FLAG_SINGLEMATCH: each pattern once "
           "per scan), block mode, one scratch reused, ids collected by the callback")

    def build(self, keys):
        import hyperscan
        self.titles = titles(keys)
        pats = padded(keys)
        self.db = hyperscan.Database(mode=hyperscan.HS_MODE_BLOCK)
        self.db.compile(expressions=pats, ids=list(range(len(pats))), elements=len(pats),
                        flags=hyperscan.HS_FLAG_SINGLEMATCH, literal=True)
        self.scratch = hyperscan.Scratch(self.db)

    def find(self, text):
        ids = []
        add = ids.append

        def on_match(i, start, end, flags, context):
            add(i)

        self.db.scan(prepared(text), match_event_handler=on_match, scratch=self.scratch)
        t = self.titles
        return {t[i] for i in ids}


class Daachorse(Peer):
    distribution = "daachorse"
    name = "daachorse"
    how = "DoubleArrayAhoCorasick over bytes, MATCH_KIND_STANDARD, find_overlapping"
    sample = None  # training text (bytes, prepared) for the trained variant

    def build(self, keys):
        import daachorse
        self.titles = titles(keys)
        kwargs = {"corpus": [self.sample]} if self.sample is not None else {}
        self.pma = daachorse.DoubleArrayAhoCorasick(padded(keys), daachorse.MATCH_KIND_STANDARD, **kwargs)

    def find(self, text):
        t = self.titles
        return {t[i] for _, _, i in self.pma.find_overlapping(prepared(text))}


class DaachorseTrained(Daachorse):
    name = "daachorse, trained"
    how = ("as daachorse, built with corpus= a sample of the text (its profile-guided layout; "
           "the sample is the first 10% of the searched text)")


class AhoCorasickRs(Peer):
    distribution = "ahocorasick_rs"
    name = "ahocorasick_rs"
    how = ("BytesAhoCorasick, Implementation.ContiguousNFA, MatchKind.Standard, "
           "find_matches_as_indexes(overlapping=True)")

    def build(self, keys):
        import ahocorasick_rs as ac
        self.titles = titles(keys)
        self.ac = ac.BytesAhoCorasick(padded(keys), matchkind=ac.MatchKind.Standard,
                                      implementation=ac.Implementation.ContiguousNFA)

    def find(self, text):
        t = self.titles
        return {t[i] for i, _, _ in self.ac.find_matches_as_indexes(prepared(text), overlapping=True)}


class PyAhoCorasick(Peer):
    distribution = "pyahocorasick"
    name = "pyahocorasick"
    how = ("Automaton over str keys (padded), value = the title-cased result, "
           "Automaton.iter on the prepared text decoded")

    def build(self, keys):
        import ahocorasick
        a = ahocorasick.Automaton()
        for k in keys:
            s = k.decode("utf-8")
            a.add_word(" " + s + " ", s.title())
        a.make_automaton()
        self.a = a

    def find(self, text):
        return {v for _, v in self.a.iter(prepared(text).decode("utf-8"))}


class Flashtext(Peer):
    distribution = "flashtext"
    name = "flashtext"
    how = ("KeywordProcessor(case_sensitive=False), add_keyword per key, extract_keywords: its own "
           "word boundaries and longest match only, so its answer differs (checked on a "
           "common-ground text instead)")
    exact = False

    def build(self, keys):
        from flashtext import KeywordProcessor
        kp = KeywordProcessor(case_sensitive=False)
        for k in keys:
            kp.add_keyword(k.decode("utf-8"))
        self.kp = kp

    def find(self, text):
        return {k.title() for k in self.kp.extract_keywords(text)}


def all_peers(sample):
    """Fresh, unbuilt instances of every peer. `sample`: the training text (str)."""
    trained = DaachorseTrained()
    trained.sample = prepared(sample)
    return [Hyperscan(), Daachorse(), trained, AhoCorasickRs(), PyAhoCorasick(), Flashtext()]


def probe_installed():
    """{peer name: None when importable, else the reason}."""
    pip_failed = {}
    if os.path.exists(ABSENT):
        with open(ABSENT) as f:
            pip_failed = json.load(f)
    out = {}
    for name, mod in (("hyperscan", "hyperscan"), ("daachorse", "daachorse"),
                      ("ahocorasick_rs", "ahocorasick_rs"), ("pyahocorasick", "ahocorasick"),
                      ("flashtext", "flashtext")):
        try:
            __import__(mod)
            out[name] = None
        except Exception as e:  # ImportError, or a binary that does not load here
            why = [v for k, v in pip_failed.items() if k.lower().replace("-", "_").startswith(name)]
            out[name] = why[0] if why else "%s: %s" % (type(e).__name__, e)
    return out


def versions():
    """{peer name: its version, or "absent: " and the reason}."""
    classes = {c.name: c for c in (Hyperscan, Daachorse, AhoCorasickRs, PyAhoCorasick, Flashtext)}
    return {name: ("absent: " + why) if why else classes[name].version()
            for name, why in probe_installed().items()}
