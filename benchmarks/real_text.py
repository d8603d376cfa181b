"""Real text: what normalisation, spans with payloads and the spaCy
component cost and find, on Debian's package descriptions and the place
names (benchmarks/realdata.py's cached data).

    python3 benchmarks/run.py real-text [--rounds 3] [--sample 50] [--ruler-timeout 900]

spaCy must be installed for its part. Prints a Markdown report; writes the
sample of what normalisation adds to benchmarks/results/real_text_sample.md
and every figure to benchmarks/results/real_text.json (what `publish`
renders). Build time and peak memory are measured in a child process each.
"""
import argparse
import collections
import json
import os
import random
import resource
import subprocess
import sys
import time

import realdata
import results_json
from common import HERE, OUT, RESULTS, megabytes
from skorvel import SkorvelBloomFilter
from skorvel_scan.case import CASES, RowForm, letters
from skorvel_scan.normalise import Normaliser
from skorvel_scan.tagger import Tagger
from skorvel_scanner import Gazetteer


def sources_of(names):
    return [(n, {"id": i}) for i, n in enumerate(names)]


def scan_speeds(docs, names, rounds):
    """MB/s of the plain scan, the punctuation scan and spans with payloads,
    interleaved round by round; the best round of each."""
    size = megabytes(docs)
    plain = Gazetteer.from_entities(names, 0.001, True)
    tagger = Tagger.from_sources(sources_of(names), "punctuation")
    modes = [("plain scan", plain.scan), ("punctuation scan", tagger.keys),
             ("punctuation spans with payloads", tagger.spans)]
    best = dict((m, 0.0) for m, _ in modes)
    for _ in range(rounds):
        for mode, run in modes:
            started = time.perf_counter()
            for doc in docs:
                run(doc)
            best[mode] = max(best[mode], size / (time.perf_counter() - started))
    return size, [(m, best[m], best[m] / best["plain scan"]) for m, _ in modes]


def additions(docs, names, sample_size, path):
    """Occurrences (document, entity) the plain and the punctuation scans
    find, the reference check of spans against find_all, and a sample of
    what punctuation adds, written to `path`."""
    plain = Gazetteer.from_entities(names, 0.001, True)
    spelt = dict((n.lower(), n) for n in names)
    tagger = Tagger.from_sources(sources_of(names), "punctuation", case="ignore")
    normaliser = Normaliser("punctuation")
    reference = SkorvelBloomFilter(len(names), 0.001, True)
    for n in names:
        if normaliser.key(n):
            reference.add(normaliser.key(n))
    plain_pairs, norm_pairs, differences, added = 0, 0, 0, []
    for index, doc in enumerate(docs):
        found_plain = set(spelt[n.lower()] for n in plain.scan(doc))
        spans = tagger.spans(doc)
        found = set(s.entity for s in spans)
        if set(s.key.title() for s in spans) != reference.find_all(normaliser.normalise(doc)[0]):
            differences += 1
        plain_pairs += len(found_plain)
        norm_pairs += len(found)
        for entity in sorted(found - found_plain):
            first = next(s for s in spans if s.entity == entity)
            added.append((index, entity, first.start, first.end))
    rng = random.Random(21)
    sample = rng.sample(added, min(sample_size, len(added)))
    with open(path, "w", encoding="utf-8") as out:
        out.write("# What the punctuation scan adds: a sample of %d of %d\n\n" % (len(sample), len(added)))
        out.write("Document number, entity, and the occurrence in its context (`[...]`).\n\n")
        for number, (index, entity, start, end) in enumerate(sample, 1):
            doc = docs[index]
            context = (doc[max(0, start - 50):start] + "[" + doc[start:end] + "]"
                       + doc[end:end + 50]).replace("\n", " ")
            out.write("%d. doc %d, **%s**: %s\n" % (number, index, entity, context))
    return plain_pairs, norm_pairs, len(added), differences


CHILD_BUILD = r"""
import json, sys, time
which, size, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, %(bench)r)
import realdata
names = realdata.names(which)[:size]
def kib(field):
    # /proc, not ru_maxrss: that keeps the forking parent's peak across exec.
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
# The input and (for spaCy) a blank pipeline are made first: the timer and
# the memory figures cover the build alone, on the same names for both.
if kind in ("tagger", "tagger-sqlite"):
    from skorvel_scan.tagger import Tagger
    store = %(store)r if kind == "tagger-sqlite" else None
    sources = [(n, {"id": i}) for i, n in enumerate(names)]
else:
    import spacy
    nlp = spacy.blank("en")
    if kind == "component":
        import skorvel_scan.spacy_component
        sources = [(n, {"id": str(i)}) for i, n in enumerate(names)]
    else:
        sources = [{"label": "GPE", "pattern": n, "id": str(i)} for i, n in enumerate(names)]
before = kib("VmRSS")
started = time.perf_counter()
if kind in ("tagger", "tagger-sqlite"):
    keep = Tagger.from_sources(sources, "punctuation", store=store)
elif kind == "component":
    nlp.add_pipe("skorvel_entities").set_entities(sources)
    keep = nlp
else:
    nlp.add_pipe("entity_ruler", config={"phrase_matcher_attr": "LOWER"}).add_patterns(sources)
    keep = nlp
seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds, "mib": (kib("VmHWM") - before) / 1024.0,
                  "held": (kib("VmRSS") - before) / 1024.0}))
"""


def build_cost(which, size, kind, timeout):
    """(seconds, MiB of peak memory added) of building `kind` in a child."""
    code = CHILD_BUILD % {"bench": HERE,
                          "store": os.path.join(OUT, "real_text_payloads.sqlite")}
    try:
        done = subprocess.run([sys.executable, "-c", code, which, str(size), kind],
                              stdout=subprocess.PIPE, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout.decode().splitlines()[-1])


def agreement(docs, names):
    """Documents whose doc.ents differ between the component (no
    normalisation, case ignored) and the entity ruler (LOWER), on the same
    tokens."""
    import spacy
    import skorvel_scan.spacy_component  # noqa: F401
    ours = spacy.blank("en")
    # case "ignore": the entity ruler matches LOWER, whatever the text's capitals.
    ours.add_pipe("skorvel_entities", config={"write_ents": True, "normalise": "none",
                                              "case": "ignore", "tokenize_entities": True}).set_entities(
        [(n, {"id": str(i), "label": "GPE"}) for i, n in enumerate(names)])
    theirs = spacy.blank("en")
    theirs.add_pipe("entity_ruler", config={"phrase_matcher_attr": "LOWER"}).add_patterns(
        [{"label": "GPE", "pattern": n, "id": str(i)} for i, n in enumerate(names)])
    differ = 0
    for a, b in zip(ours.pipe(docs), theirs.pipe(docs)):
        if [(e.start, e.end) for e in a.ents] != [(e.start, e.end) for e in b.ents]:
            differ += 1
    return differ


def case_policies(docs, names, rounds):
    """Per case policy, the spans it keeps (`overlap="longest"`) over every
    document, what they are, and the MB/s of spans(doc) with either
    overlap (the best of `rounds` interleaved rounds); then how many of
    ignore's spans have the entity's capitals (smart's rule, checked here
    span by span) and how many of those smart and exact keep."""
    size = megabytes(docs)
    normaliser = Normaliser("punctuation")
    taggers = [(case, Tagger.from_sources(sources_of(names), "punctuation", case=case)) for case in CASES]
    best = {}
    for _ in range(rounds):
        for case, tagger in taggers:
            for overlap in ("all", "longest"):
                started = time.perf_counter()
                for doc in docs:
                    tagger.spans(doc, overlap)
                rate = size / (time.perf_counter() - started)
                best[case, overlap] = max(best.get((case, overlap), 0.0), rate)
    kept, out = {}, {}
    for case, tagger in taggers:
        spans = [(i, s) for i, doc in enumerate(docs) for s in tagger.spans(doc, "longest")]
        kept[case] = set((i, s.start, s.end, s.entity) for i, s in spans)
        keys = collections.Counter(s.key for _, s in spans)
        entities = collections.Counter(s.entity for _, s in spans)
        out[case] = {"spans": len(spans), "top_keys": keys.most_common(3),
                     "top_entities": entities.most_common(3),
                     "lower_for_capitalised": sum(
                         1 for _, s in spans if s.text == s.text.lower() and s.entity != s.entity.lower()),
                     "mbps": {"all": best[case, "all"], "longest": best[case, "longest"]}}
    capitals_match = set()
    for i, start, end, entity in kept["ignore"]:
        found = letters(normaliser.normalise(docs[i][start:end])[0])
        if RowForm(letters(normaliser.normalise(entity)[0])).keeps("smart", found):
            capitals_match.add((i, start, end, entity))
    return {"megabytes": size, "documents": len(docs), "names": len(names), "rounds": rounds,
            "normalise": "punctuation", "cases": out, "capitals_match": len(capitals_match),
            "kept_of_those": dict((c, len(capitals_match & kept[c])) for c in CASES)}


def main(argv):
    parser = argparse.ArgumentParser(prog="run.py real-text", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sample", type=int, default=50)
    parser.add_argument("--ruler-timeout", type=float, default=900.0)
    parser.add_argument("--agreement-docs", type=int, default=2000)
    parser.add_argument("--sizes", nargs="*", default=["places", "1M"], choices=["places", "1M"])
    parser.add_argument("--skip", nargs="*", default=[],
                        choices=["speed", "additions", "build", "spacy", "case"])
    args = parser.parse_args(argv)
    os.makedirs(OUT, exist_ok=True)
    run = results_json.Run("real-text")
    docs, _ = realdata.debian_descriptions()
    names = realdata.names("places")
    figures = {"documents": len(docs), "megabytes": megabytes(docs), "names": len(names),
               "rounds": args.rounds, "skipped": sorted(args.skip)}
    print("# Real text: %d documents, %d place names\n" % (len(docs), len(names)))
    if "speed" not in args.skip:
        size, speeds = scan_speeds(docs, names, args.rounds)
        figures["speed"] = [{"mode": m, "mbps": v, "of_plain": r} for m, v, r in speeds]
        print("## Scan speed (%.1f MB, best of %d interleaved rounds, one thread)\n" % (size, args.rounds))
        print("| mode | MB/s | of plain |\n| --- | ---: | ---: |")
        for mode, speed, ratio in speeds:
            print("| %s | %.1f | %.2f |" % (mode, speed, ratio))
        print()
    if "additions" not in args.skip:
        path = os.path.join(RESULTS, "real_text_sample.md")
        plain_pairs, norm_pairs, added, differences = additions(docs, names, args.sample, path)
        figures["additions"] = {"plain": plain_pairs, "punctuation": norm_pairs, "added": added,
                                "differences": differences, "sample": args.sample}
        print("## What punctuation finds\n")
        print("(document, entity) pairs: plain %d, punctuation %d; %d added by punctuation; "
              "documents whose spans differ from find_all on the normalised text: %d; sample: %s\n"
              % (plain_pairs, norm_pairs, added, differences, os.path.relpath(path)))
    if "build" not in args.skip:
        print("## Build time and peak memory (child processes)\n")
        print("| what | names | seconds | peak MiB | held MiB |\n| --- | ---: | ---: | ---: | ---: |")
        sizes = {"places": len(names), "1M": 1000000}
        rows = []
        for which in args.sizes:
            rows += [("tagger", which), ("tagger-sqlite", which)]
            if "spacy" not in args.skip:
                rows += [("component", which), ("entity_ruler", which)]
        rows = [(kind, which, sizes[which]) for kind, which in rows]
        figures["builds"] = []
        for kind, which, size in rows:
            cost = build_cost(which, size, kind, args.ruler_timeout)
            figures["builds"].append({"kind": kind, "names": size, "cost": cost,
                                      "timeout": args.ruler_timeout})
            if cost is None:
                print("| %s | %d | > %.0f (stopped) | - | - |" % (kind, size, args.ruler_timeout))
            else:
                print("| %s | %d | %.1f | %.0f | %.0f |"
                      % (kind, size, cost["seconds"], cost["mib"], cost["held"]))
            sys.stdout.flush()
        print()
    if "spacy" not in args.skip:
        subset = docs[:args.agreement_docs]
        print("## spaCy component against the entity ruler\n")
        differ = agreement(subset, names)
        figures["agreement"] = {"documents": len(subset), "differ": differ}
        print("documents of %d whose doc.ents differ: %d\n" % (len(subset), differ))
    if "case" not in args.skip:
        case = figures["case"] = case_policies(docs, names, args.rounds)
        print("## Case policies (spans, overlap longest; MB/s best of %d rounds)\n" % args.rounds)
        print("| case | spans | lower-case text for a capitalised entity | spans MB/s (all / longest) |")
        print("| --- | ---: | ---: | --- |")
        for c in CASES:
            r = case["cases"][c]
            print("| %s | %d | %d | %.0f / %.0f |" % (c, r["spans"], r["lower_for_capitalised"],
                                                      r["mbps"]["all"], r["mbps"]["longest"]))
        print("\nignore's spans with the entity's capitals: %d; kept of them: %s\n"
              % (case["capitals_match"], case["kept_of_those"]))
    print("max RSS of this process: %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
    path = os.path.join(RESULTS, "real_text.json")
    results_json.write(path, run.envelope(figures))
    print("wrote %s" % os.path.relpath(path))
