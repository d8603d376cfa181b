"""A document cut into pieces gives what the whole of it gives.

    python -m tests.child.pieces <group> [--seed N] [--cases N] FOLDER

Texts made of entity words with every kind of separator, cut into pieces
of every size from one byte up, so that entities straddle every cut, cuts
fall inside runs of whitespace and inside multi-byte characters, and the
window is larger than a piece.
"""
import io
import json
import os
import random

from skorvel import SkorvelBloomFilter

from skorvel_scan.answers import answer_of
from skorvel_scan.records import json_record

from tests.child import main

ENTITIES = ["new york city", "s\u00e3o paulo", "a b c d e f g", "x", "\u6771\u4eac \u99c5",
            "zo\u00eb", "\u00e9 \u00e9"]
SEPARATORS = [" ", "  ", "\t", "\n", "\r\n", " \t\r\n ", "\u00a0"]  # a no-break space is a word's


def filter_of(entities):
    bloom = SkorvelBloomFilter(1000, 0.001, True)
    for entity in entities:
        bloom.add(entity)
    return bloom


def texts(rng, cases):
    """Runs of whole entities (the 7-word one most) and single words, in
    any case, between separators of every kind."""
    words = sorted(set(" ".join(ENTITIES).split())) + ["ZO\u00cb", "NEW", "\u00c9", "q"]
    items = ENTITIES + [ENTITIES[2]] * 4 + words
    yield ""
    yield "   \t\n"
    yield "\ufeffnew york city"  # a byte-order mark opens only the first piece
    for _ in range(cases):
        parts = []
        for _ in range(rng.randint(1, 30)):
            item = rng.choice(items)
            parts.extend(rng.choice((str.upper, str.title, str))(w) for w in item.split())
        text = "".join(p + rng.choice(SEPARATORS) for p in parts)
        yield text[:rng.choice([None, -1])]


def whole_versus_pieces(options):
    """Every piece size, pieces in memory and read from a file (in the
    folder given) alike."""
    from skorvel_scan.pieces import join_pieces, pieces_of_data, pieces_of_file
    rng = random.Random(options.seed)
    bloom = filter_of(ENTITIES)
    assert bloom.sliding_window_max_size == 7
    path = os.path.join(options.params[0], "pieces.txt")
    for text in texts(rng, options.cases):
        data = text.encode("utf-8")
        expected = sorted(bloom.find_all(text.lstrip("\ufeff")))
        with io.open(path, "wb") as fh:
            fh.write(data)
        for piece_bytes in sorted(set([1, 2, 3, 5, 8, 13, rng.randint(1, 64), max(1, len(data))])):
            for pieces in (pieces_of_data("t", data, piece_bytes, bloom.sliding_window_max_size),
                           pieces_of_file("t", path, len(data), piece_bytes)):
                pieces = list(pieces)
                results = list(join_pieces(p.run(bloom) for p in pieces))
                assert len(results) == 1 and results[0].problems == [], results
                got = json.loads(results[0].output.decode("utf-8"))["entities"]
                assert got == expected, (text, piece_bytes, got, expected)
                assert results[0].size == len(data), (results[0].size, len(data))


def invalid_utf8_reported_once(options):
    """The first bad byte of the file is reported, once, at its offset in
    the file, whichever piece met it."""
    from skorvel_scan.pieces import join_pieces, pieces_of_data
    bloom = filter_of(ENTITIES)
    data = ("new york " * 50).encode("utf-8") + b"\xff city " + b"\xfe" * 3 + b" x" * 30
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        first = exc.start
    for piece_bytes in (1, 7, 64, 450, len(data)):
        results = list(join_pieces(p.run(bloom) for p in pieces_of_data("t", data, piece_bytes, 7)))
        assert len(results) == 1 and results[0].output == b"", results
        assert results[0].problems == [
            "t: not valid UTF-8 (byte 0xff at offset %d), skipped" % first], results


# Entities, and their occurrences in texts, whose words a cut may fall
# between, inside or next to, for finders that see words otherwise than the
# scan's delimiters cut them: blanked punctuation joins "Smith & Wesson"
# across words that are blanked whole. The longest entities fill the window.
CUT_ENTITIES = ["Smith & Wesson", "new york city", "b\u00e9la bart\u00f3k", "x"]
CUT_OCCURRENCES = [
    "smith & wesson", "Smith - & - Wesson", "smith \u2014 wesson", "smith & & & & wesson",
    "new york city", "new  york\tcity", "new -- york & city", "b\u00e9la - bart\u00f3k",
    "new york\ncity x", "x x x",
    # Runs of delimiters or of blanked words longer than a read step.
    "new" + " " * 5000 + "york city", "smith " + "& " * 3000 + "wesson",
]


def cut_finders():
    from skorvel_scan import Tagger
    from skorvel_scan.annotator import Annotator
    from skorvel_scan.finders import build_search
    yield "plain", build_search([e for e in CUT_ENTITIES if "&" not in e])
    for normalise in ("punctuation", "nfkc,casefold,accents,punctuation"):
        yield normalise, Annotator(Tagger.from_sources([(e, {}) for e in CUT_ENTITIES], normalise))


def cut_in_two(data, path, cut, window):
    """The two pieces of `data` (also the file at `path`) cut at byte `cut`:
    held in memory, and read by the worker."""
    from skorvel_scan.pieces import Piece, read_piece
    stream = io.BytesIO(data)
    held = []
    for start, end in ((0, cut), (cut, None)):
        offset, piece = read_piece(stream, start, end, window)
        held.append(Piece("t", None, start, len(data) if end is None else end, piece, offset,
                          end is None))
    return held, [Piece("t", path, 0, cut, None, None, False),
                  Piece("t", path, cut, None, None, None, True)]


def cuts_around_entities(options):
    """Every occurrence cut in two at every byte from before it to after it
    (before, inside each word, at each delimiter, after), by pieces in
    memory and read from a file: the pieces give what the whole gives."""
    from skorvel_scan.pieces import join_pieces
    path = os.path.join(options.params[0], "cut.txt")
    for label, finder in cut_finders():
        window = finder.sliding_window_max_size
        assert window == 3, window
        found = 0
        for occurrence in CUT_OCCURRENCES:
            text = "a " + occurrence + " z"
            data = text.encode("utf-8")
            expected = json.loads(finder.record("t", text) if hasattr(finder, "record")
                                  else json_record("t", answer_of(finder)(text)))
            found += bool(expected["entities"])
            with io.open(path, "wb") as fh:
                fh.write(data)
            # A long occurrence: every byte near its words, a sample between.
            cuts = set(range(1, min(len(data), 40) + 1)) | set(range(1, len(data), 97))
            cuts |= set(range(max(1, len(data) - 40), len(data) + 1))
            for cut in sorted(cuts):
                for pieces in cut_in_two(data, path, cut, window):
                    joined = list(join_pieces(p.run(finder) for p in pieces))
                    got = json.loads(joined[0].output.decode("utf-8"))
                    assert got == expected, (label, occurrence, cut, got, expected)
        assert found >= 4, (label, found)


GROUPS = dict((g.__name__, g) for g in (whole_versus_pieces, invalid_utf8_reported_once,
                                         cuts_around_entities))

if __name__ == "__main__":
    main(GROUPS, seed=22, cases=150)
