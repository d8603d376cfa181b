"""Taggers opened from gazetteer files against Tagger.from_sources of the
same entity file, where a faulty file reader could crash.

    python -m tests.child.gazetteer_files GROUP

Groups: agreement (a table of texts, every case policy, several
normalisations, the file cut into many runs), places (data/places.tsv
against the sample text), pickled (a Tagger pickled by its file's path;
one that cannot change). Prints what it checked and exits non-zero at the
first difference.
"""
import os
import pickle
import shutil
import tempfile

import skorvel_scanner

from skorvel_scan.case import CASES
from skorvel_scan.errors import ScanError
from skorvel_scan.gazetteer_file import build as building
from skorvel_scan.gazetteer_file import build_file, payloads
from skorvel_scan.gazetteer_file.meta import make_meta
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger

from tests.child import main
from tests.support.gazetteer_files import write_run
from tests.support.processes import ROOT

ENTITIES = ("name\tid\tlabel\n" "New York\t1\tcity\n" "new york\t2\tstate\n" "NEW YORK\t3\tcaps\n"
            "St. Louis\t4\tcity\n" "S\u00e3o Paulo\t5\tcity\n" "\u0130stanbul\t6\tcity\n"
            "Of\t7\tword\n" "McDonald's\t8\tfirm\n" "fine\t9\tword\n" "\ufb01ne\t10\tword\n"
            "Paris\t11\n" "New York City\t13\tcity\n" "York\t14\tcity\n" "...\t15\tnone\n"
            "Paris\t12\tcity\n")
TEXTS = ["From New York to new york and NEW YORK, via New York City.",
         "st louis, St. Louis and ST. LOUIS", "S\u00e3o Paulo / SAO PAULO / sao paulo",
         "\u0130stanbul is \u0130STANBUL, istanbul", "Of OF of", "McDonald's MCDONALD'S mcdonald s",
         "\ufb01ne \u2460 fine FINE", "", "Paris, France and (Paris)", "new-york-city york",
         "NEW YORK CITY\nYORK"]
NORMALISATIONS = ["none", "punctuation", "casefold,punctuation", "nfkc,casefold,accents,punctuation",
                  "accents"]


ANSWERS = ("keys", "spans", "longest spans", "entities", "longest entities", "annotate")


def answers(tagger, text):
    return (tagger.keys(text), tagger.spans(text), tagger.spans(text, "longest"),
            tagger.entities(text), tagger.entities(text, "longest"), tagger.annotate(text))


def check_same(opened, made, texts, what):
    assert (opened.normalisation, opened.case, opened.skipped) == (
        made.normalisation, made.case, made.skipped), what
    for text in texts:
        for name, got, want in zip(ANSWERS, answers(opened, text), answers(made, text)):
            assert got == want, "%s, %s of %r:\n%r\n%r" % (what, name, text, got, want)


def agreement(options):
    folder = tempfile.mkdtemp()
    try:
        source = os.path.join(folder, "entities.tsv")
        with open(source, "w", encoding="utf-8") as fh:
            fh.write(ENTITIES)
        building.PIECE_BYTES = 7
        # Fewer keys kept decoded than a text finds: the cache is emptied as scans go.
        payloads.CACHED_KEYS = 2
        checked = 0
        for number, normalise in enumerate(NORMALISATIONS):
            for case in CASES:
                path = os.path.join(folder, "%s-%s.skg" % (number, case))
                build_file(source, path, normalise=normalise, case=case,
                           workers=1 + checked % 2)
                made = Tagger.from_sources(read_sources(source), normalise, case=case)
                check_same(Tagger.open(path), made, TEXTS, "%s, %s" % (normalise, case))
                for wrong in ({"normalise": "casefold" if normalise == "none" else "none"},
                              {"case": "smart" if case == "exact" else "exact"}):
                    try:
                        Tagger.open(path, **wrong)
                    except ValueError as exc:
                        assert path in str(exc) and "built with" in str(exc), exc
                    else:
                        raise AssertionError("%s opened with %r" % (path, wrong))
                checked += 1
        print("agreed on %d builds" % checked)
    finally:
        shutil.rmtree(folder)


def places(options):
    folder = tempfile.mkdtemp()
    try:
        source = os.path.join(ROOT, "data", "places.tsv")
        path = os.path.join(folder, "places.skg")
        build_file(source, path, workers=2)
        with open(os.path.join(ROOT, "data", "sample_text.txt"), encoding="utf-8") as fh:
            texts = fh.read().split("\n\n")
        made = Tagger.from_sources(read_sources(source))
        opened = Tagger.open(path)
        check_same(opened, made, texts, source)
        assert sum(len(made.spans(text)) for text in texts) > 20
        print("agreed on %d texts" % len(texts))
    finally:
        shutil.rmtree(folder)


def refused(call, what):
    try:
        call()
    except ValueError as exc:
        assert what in str(exc), exc
    else:
        raise AssertionError("not refused: %s" % what)


def pickled(options):
    folder = tempfile.mkdtemp()
    try:
        source = os.path.join(ROOT, "data", "places.tsv")
        path = os.path.join(folder, "places.skg")
        build_file(source, path, workers=1)
        opened = Tagger.open(path)
        data = pickle.dumps(opened, pickle.HIGHEST_PROTOCOL)
        # The path and the build's identity, not the 400 places.
        assert len(data) < 1000 and b"Abidjan" not in data, len(data)
        text = "From Paris to Lagos and A Coru\u00f1a."
        assert pickle.loads(data).spans(text) == opened.spans(text) != []
        for call in (lambda: opened.add("Oslo"), lambda: opened.add_all(["Oslo", "..."]),
                     lambda: opened.discard("Paris"), lambda: opened.remove("Paris")):
            refused(call, "read-only")
        refused(opened.to_bytes, "gazetteer file")
        assert opened.spans(text) == pickle.loads(data).spans(text)
        # Another build at the path is another file: a pickle of the first is refused.
        build_file(source, path, workers=1, case="exact")
        refused(lambda: pickle.loads(data), "")
        print("pickled in %d bytes" % len(data))
    finally:
        shutil.rmtree(folder)


def merged(options):
    """Halves of an entity file built apart and merged, as files and as
    entity files, answer as the whole file, their rows in file order."""
    folder = tempfile.mkdtemp()
    try:
        lines = ENTITIES.splitlines(True)
        half = len(lines) // 2
        paths = []
        for number, part in enumerate((lines[:half], lines[:1] + lines[half:], lines)):
            paths.append(os.path.join(folder, "part-%d.tsv" % number))
            with open(paths[-1], "w", encoding="utf-8") as fh:
                fh.write("".join(part))
        first, second, whole = paths
        built = os.path.join(folder, "part-0.skg")
        build_file(first, built, case="exact", workers=1)
        made = Tagger.from_sources(read_sources(whole), case="exact")
        for inputs in ([built, second], [first, second]):
            out = os.path.join(folder, "merged.skg")
            build_file(inputs, out, case="exact", workers=2)
            check_same(Tagger.open(out), made, TEXTS, "merged %r" % inputs)
        # Paris is on a row of each half: its rows come from both parts.
        assert [row[1]["id"] for row in made.spans("Paris")[0].rows] == ["11", "12"]
        try:
            build_file([built, second], out, workers=1)
        except ScanError as exc:
            assert str(exc).startswith(built + ": a gazetteer file built with case policy "
                                       "'exact' cannot be merged"), exc
        else:
            raise AssertionError("a part of another case policy merged")
        print("merged %d ways" % 2)
    finally:
        shutil.rmtree(folder)


def damaged_rows(options):
    """A file whose rows of one key are damaged: that key's lookup says
    so, naming the file; the others answer."""
    folder = tempfile.mkdtemp()
    try:
        run = write_run(os.path.join(folder, "one.run"),
                        [("paris", b"\x05\x01"), ("rome", b"\x01\x01")])
        path = os.path.join(folder, "damaged.skg")
        skorvel_scanner.write_gazetteer_file(
            path, [run], make_meta(columns=None, normalisation="punctuation", case="ignore",
                                   skipped=0), 0.01)
        opened = Tagger.open(path)
        assert len(opened.keys("Paris, Rome")) == 2
        assert [span.entity for span in opened.spans("Rome")] == ["Rome"]
        refused(lambda: opened.spans("Paris, Rome"), "%s: the rows of 'paris' are damaged" % path)
        print("refused the damaged rows")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main({"agreement": agreement, "places": places, "pickled": pickled, "merged": merged,
          "damaged_rows": damaged_rows})
