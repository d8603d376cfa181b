"""Entities across the cuts between a document's pieces: the pieces find
what the whole document gives, at every cut, with words that a finder's
normalisation blanks whole ("Smith & Wesson") and entities as long as the
window."""
import json
import random

import pytest

from tests.support.processes import assert_program_ok, run_program

pytestmark = pytest.mark.slow


def test_cuts_at_every_byte_around_entities(tmp_path):
    assert_program_ok("tests.child.pieces", "cuts_around_entities", str(tmp_path))


def tag(number):
    """A word of letters naming `number`, so that every entity is its own."""
    letters = ""
    while True:
        number, digit = divmod(number, 26)
        letters += chr(ord("a") + digit)
        if not number:
            return letters


BLANKED = ["&", "-", "\u2014", "&&", "--", "\u00b7"]  # each a word that punctuation blanks


def planted_documents(folder, count, rng):
    """Documents over several tasks' size, each a run of its own entities,
    every one with two to four blanked words inside it; their paths and
    the entities each holds."""
    names, documents = [], []
    for number in range(count):
        planted, parts = set(), ["." * number]  # shifts every cut against the entities
        while sum(map(len, parts)) < 200000:
            word = tag(len(names))
            if rng.random() < 0.5:
                entity = "s%s & t%s" % (word, word)
                inside = [" ".join(rng.choice(BLANKED) for _ in range(rng.randint(2, 4)))]
                words = ["s" + word] + inside + ["t" + word]
            else:
                entity = "u%s v%s w%s" % (word, word, word)
                words = ["u" + word, rng.choice(BLANKED), rng.choice(BLANKED), "v" + word,
                         rng.choice(BLANKED), "w" + word]
            names.append(entity)
            planted.add(entity)
            parts.append(rng.choice([" ", "  ", "\n", "\t"]).join(words))
        path = folder / ("doc%d.txt" % number)
        path.write_text(" ".join(parts) + "\n", encoding="utf-8")
        documents.append((str(path), planted))
    return names, documents


def test_the_command_finds_entities_across_every_cut_at_every_job_count(tmp_path):
    names, documents = planted_documents(tmp_path, 5, random.Random(3))
    entities = tmp_path / "entities.txt"
    entities.write_text("\n".join(names) + "\n", encoding="utf-8")
    for jobs in (1, 2, 3, 4):
        proc = run_program("skorvel_scan", ["-j", jobs, "--normalise", "punctuation", entities]
                           + [path for path, _ in documents], timeout=300)
        assert proc.returncode == 0 and proc.stderr == "", proc.stderr
        lines = [json.loads(line) for line in proc.stdout.splitlines()]
        assert [line["name"] for line in lines] == [path for path, _ in documents]
        for line, (path, planted) in zip(lines, documents):
            missed = planted - set(line["entities"])
            assert not missed and len(line["entities"]) == len(planted), (jobs, path,
                                                                           sorted(missed)[:5])


def test_a_word_counted_in_the_overlap_stays_a_word_under_every_normalisation():
    """Pieces overlap by words that no normalisation can blank or drop:
    checked for every character under every combination of the
    normalisations, and with marks after it under all of them at once."""
    import itertools
    import sys

    from skorvel_scan.normalise import ORDER, Normaliser
    from skorvel_scan.pieces import _stays_a_word
    staying = [chr(c) for c in range(sys.maxunicode + 1)
               if not 0xd800 <= c < 0xe000 and _stays_a_word(chr(c).encode("utf-8"))]
    assert len(staying) > 100000
    assert not _stays_a_word("\u037a".encode("utf-8"))  # folds to a space and a mark
    for size in range(1, len(ORDER) + 1):
        for modes in itertools.combinations(ORDER, size):
            key = Normaliser(",".join(modes)).key
            lost = [ch for ch in staying if not key(ch)]
            if modes == ORDER:
                lost += [ch for ch in staying if not key(ch + "\u0301\u0323")]
            assert not lost, (modes, [hex(ord(ch)) for ch in lost[:10]])
