"""A small saved tagger damaged at every byte: each form cut short and each
single-bit flip is loaded, where a faulty reader could crash.

    python -m tests.child.tagger_damage GROUP

Groups: truncations, bit_flips. Prints "refused N of N" and exits non-zero
for a load that answers otherwise than the saved tagger or fails in any way
but the saved tagger's own ValueError.
"""
import sys

from skorvel_scan.tagger import Tagger

from tests.child import main

SOURCES = [("New York", {"id": 1}), ("York", None), ("St. Louis", {"id": [2, "x"]}), "Paris",
           ("S\u00e3o Paulo", {"label": "GPE"})]
TEXT = "From new-york to st louis, S\u00e3o Paulo and PARIS."


def answers(tagger):
    return (tagger.normalisation, tagger.skipped, tagger.spans(TEXT), tagger.spans(TEXT, "longest"))


def load_each(forms, expected):
    refused = loaded = 0
    for what, form in forms:
        try:
            tagger = Tagger.from_bytes(form)
        except ValueError as exc:
            if "saved tagger" not in str(exc):
                sys.exit("%s: an unclear error: %r" % (what, exc))
            refused += 1
            continue
        except Exception as exc:  # what this child is here to catch
            sys.exit("%s: %s: %s" % (what, type(exc).__name__, exc))
        if answers(tagger) != expected:
            sys.exit("%s: loaded, with other answers" % what)
        loaded += 1
    print("refused %d of %d" % (refused, refused + loaded))


def saved():
    tagger = Tagger.from_sources(SOURCES, "casefold,punctuation")
    return tagger.to_bytes(), answers(tagger)


def truncations(options):
    data, expected = saved()
    load_each((("cut to %d bytes" % n, data[:n]) for n in range(len(data))), expected)


def bit_flips(options):
    data, expected = saved()

    def flipped():
        for at in range(len(data)):
            for bit in range(8):
                form = bytearray(data)
                form[at] ^= 1 << bit
                yield "bit %d of byte %d flipped" % (bit, at), bytes(form)
    load_each(flipped(), expected)


if __name__ == "__main__":
    main({"truncations": truncations, "bit_flips": bit_flips})
