"""A saved tagger carries a check value over its whole form: a form cut
short or changed anywhere, one whose fields do not hold together, and one
saved by the first version are each refused with one clear error."""
import json
import struct
import zlib

import pytest

from skorvel_scan.tagger import MAGIC, Tagger
from tests.support.processes import assert_program_ok

SOURCES = [("New York", {"id": 1}), ("York", None), "Paris"]


@pytest.mark.parametrize("group", ["truncations", "bit_flips"])
def test_every_cut_and_every_bit_flip_is_refused(group):
    said = assert_program_ok("tests.child.tagger_damage", group).split()
    assert said[0] == "refused" and said[1] == said[3] and int(said[1]) > 3000, said


def sealed(header, gazetteer, version=2, size=None):
    """A saved form of these parts, its check value right."""
    if not isinstance(header, bytes):
        header = json.dumps(header).encode("utf-8")
    head = MAGIC + struct.pack("<II", version, len(header) if size is None else size) + header
    return head + gazetteer + struct.pack("<I", zlib.crc32(head + gazetteer))


TAGGER = Tagger.from_sources(SOURCES, "punctuation")
GAZETTEER = TAGGER.gazetteer.to_bytes()
HEADER = {"normalisation": "punctuation", "skipped": 0, "payloads": TAGGER.payloads.to_json()}


def header_with(**fields):
    header = dict(HEADER)
    header.update(fields)
    return dict((k, v) for k, v in header.items() if v is not None)


def test_the_parts_sealed_again_load_as_saved():
    again = Tagger.from_bytes(sealed(HEADER, GAZETTEER))
    assert again.spans("to New York") == TAGGER.spans("to New York")
    assert Tagger.from_bytes(TAGGER.to_bytes()).spans("Paris") == TAGGER.spans("Paris")


@pytest.mark.parametrize("form, message", [
    (sealed(b"{", GAZETTEER), "header is not JSON"),
    (sealed(b"\xff", GAZETTEER), "header is not JSON"),
    (sealed([1], GAZETTEER), "header's fields are not case, normalisation, payloads, skipped"),
    (sealed(header_with(skipped=None), GAZETTEER), "header's fields are not"),
    (sealed(header_with(version=1), GAZETTEER), "header's fields are not"),
    (sealed(header_with(normalisation="fancy"), GAZETTEER), "no normalisation is named 'fancy'"),
    (sealed(header_with(normalisation="punctuation, casefold"), GAZETTEER),
     "no normalisation is named"),
    (sealed(header_with(normalisation=3), GAZETTEER), "no normalisation is named 3"),
    (sealed(header_with(skipped=-1), GAZETTEER), "-1 entities left out"),
    (sealed(header_with(skipped=True), GAZETTEER), "True entities left out"),
    (sealed(header_with(skipped=1.5), GAZETTEER), "1.5 entities left out"),
    (sealed(header_with(payloads={}), GAZETTEER), "not one store"),
    (sealed(header_with(payloads={"memory": [], "sqlite": "/p"}), GAZETTEER), "not one store"),
    (sealed(header_with(payloads={"sqlite": "p.sqlite"}), GAZETTEER), "not an absolute path"),
    (sealed(header_with(payloads={"sqlite": 7}), GAZETTEER), "not an absolute path"),
    (sealed(header_with(payloads={"memory": {}}), GAZETTEER), "neither in memory nor"),
    (sealed(header_with(payloads={"memory": [["paris", [["Paris", 3]]]]}), GAZETTEER),
     "not \\[key, \\[\\[name, payload\\], ...\\]\\]"),
    (sealed(header_with(payloads={"memory": [["paris", []], ["paris", []]]}), GAZETTEER),
     "a key has two payload entries"),
    (sealed(header_with(payloads={"memory": [["new york city", [["NYC", {}]]]]}), GAZETTEER),
     "window \\(2\\) is not its longest key's \\(3\\)"),
    (sealed(HEADER, b"not a gazetteer"), "saved tagger: damaged \\(not a saved gazetteer"),
    (sealed(HEADER, GAZETTEER, version=3), "format version 3; this version reads 2"),
    (sealed(HEADER, GAZETTEER, size=1 << 20), "its header is longer than the form"),
    (MAGIC + bytes(4), "damaged \\(cut short: 12 bytes"),
    (b"SKVGAZT\n" + bytes(20), "not a saved tagger"),
])
def test_a_form_whose_fields_do_not_hold_together_is_refused(form, message):
    with pytest.raises(ValueError, match=message) as caught:
        Tagger.from_bytes(form)
    assert "saved tagger" in str(caught.value)


def test_a_form_of_the_first_version_is_refused_with_what_to_do(tmp_path):
    header = json.dumps({"version": 1, "normalisation": "punctuation", "skipped": 0,
                         "payloads": TAGGER.payloads.to_json()}).encode("utf-8")
    first = MAGIC + struct.pack("<I", len(header)) + header + GAZETTEER
    path = tmp_path / "old.skvtag"
    path.write_bytes(first)
    for cut in (len(first), 40):
        with pytest.raises(ValueError, match="^%s: saved tagger: saved by an older version, with no "
                                             "check value: build it again and save it again$"
                                             % path):
            path.write_bytes(first[:cut])
            Tagger.load(str(path))
    with pytest.raises(TypeError, match="a saved tagger is bytes, not str"):
        Tagger.from_bytes("SKVTAGR\n")
