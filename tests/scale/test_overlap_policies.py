"""One table of overlapping entities, run through every way of asking for
an overlap policy: the Tagger, the command (--spans --overlap, one worker
and two) and the spaCy component's doc.ents. Each keeps the same spans."""
import json

import pytest

from skorvel_scan import Tagger
from tests.support.processes import run_program

# (entities, text, the spans "longest" keeps, as (start, end) pairs); "all"
# keeps every occurrence, checked against the Tagger's own answer.
CASES = [
    (["New York", "York City Hall"], "I saw New York City Hall", [(6, 14)]),
    (["New York", "New York City", "York"], "in New York City now", [(3, 16)]),
    (["York", "New York City"], "York New York City", [(0, 4), (5, 18)]),
    (["a b", "b c", "c d"], "a b c d", [(0, 3), (4, 7)]),
    (["b c d e", "a b"], "a b c d e", [(0, 3)]),
    (["Paris", "France"], "Paris France", [(0, 5), (6, 12)]),
    (["York"], "York York", [(0, 4), (5, 9)]),
    (["Smith & Wesson", "Wesson"], "by Smith & Wesson, Wesson", [(3, 17), (19, 25)]),
    (["A", "A B", "B C D"], "A B C D", [(0, 3)]),
]
IDS = [text for _, text, _ in CASES]


def tagger_of(entities):
    return Tagger.from_sources([(name, {"id": str(i)}) for i, name in enumerate(entities)],
                               normalise="punctuation")


@pytest.mark.parametrize("entities, text, longest", CASES, ids=IDS)
def test_tagger(entities, text, longest):
    tagger = tagger_of(entities)
    every = tagger.spans(text, "all")
    assert [(s.start, s.end) for s in tagger.spans(text, "longest")] == longest
    # "longest" keeps a subset of "all", and never two that overlap.
    assert set((s.start, s.end) for s in every) >= set(longest)
    assert all(a[1] <= b[0] for a, b in zip(longest, longest[1:]))


@pytest.mark.slow
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_command(tmp_path, jobs):
    for i, (entities, text, longest) in enumerate(CASES):
        names, doc = tmp_path / ("e%d.txt" % i), tmp_path / ("d%d.txt" % i)
        names.write_text("\n".join(entities) + "\n", encoding="utf-8")
        doc.write_text(text, encoding="utf-8")
        proc = run_program("skorvel_scan", ["-j", jobs, "--spans", "--overlap", "longest",
                                            names, doc])
        assert proc.returncode == 0, proc.stderr
        got = [(s["start"], s["end"]) for s in json.loads(proc.stdout)["spans"]]
        assert got == longest, text


@pytest.mark.parametrize("entities, text, longest", CASES, ids=IDS)
def test_spacy_component(entities, text, longest):
    spacy = pytest.importorskip("spacy", reason="spaCy is not installed here")
    import skorvel_scan.spacy_component  # noqa: F401  (registers the factory)
    nlp = spacy.blank("en")
    nlp.add_pipe("skorvel_entities", config={"write_ents": True}).set_entities(
        [(name, {"id": str(i)}) for i, name in enumerate(entities)])
    doc = nlp(text)
    assert [(e.start_char, e.end_char) for e in doc.ents] == longest
