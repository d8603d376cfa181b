"""A text of more distinct wide characters than the scanner keeps answers
for (65,536, for their lower case and for a Blanks rule): the characters
met after that are looked up each time, and the answers stay find_all's.
The text is mostly Latin, so that the scanner lowers it itself."""
import pytest

from skorvel_scanner import Blanks, Gazetteer

# CJK ideographs of three blocks: 70,304 distinct characters whose lower
# case is themselves.
IDEOGRAPHS = [chr(c) for block in ((0x3400, 0x4DC0), (0x4E00, 0xA000), (0x20000, 0x2A6E0))
              for c in range(*block)]
LATE = IDEOGRAPHS[-3:]  # met after the answers kept are full
NAMES = ["%s %s" % (LATE[0], LATE[2]), "\u03b1\u03b8\u03b7\u03bd\u03b1 \u03c0\u03bf\u03bb\u03b7",
         IDEOGRAPHS[0]]
TEXT = " ".join("%s latin ok" % c for c in IDEOGRAPHS[:-3]) + (
    " %s%s%s \u0391\u0398\u0397\u039d\u0391 \u03a0\u039f\u039b\u0397 %s"
    % (LATE[0], LATE[1], LATE[2], IDEOGRAPHS[0]))


def blank_middle(ch):
    return ch == LATE[1]


@pytest.mark.parametrize("exact", [True, False])
@pytest.mark.parametrize("blanks", [None, blank_middle], ids=["plain", "blanked"])
def test_answers_past_the_kept_wide_characters(exact, blanks):
    g = Gazetteer.from_entities(NAMES, 0.001, exact)
    text = TEXT if blanks is None else "".join(" " if blanks(c) else c for c in TEXT)
    want = g.to_filter().find_all(text)
    # The Greek pair and the first ideograph; the late pair only once blanked apart.
    assert len(want) == (3 if blanks else 2)
    options = {} if blanks is None else {"blanks": Blanks(blanks)}
    got = g.scan(TEXT, **options)
    many = g.scan_many([TEXT, TEXT], threads=2, **options)
    if exact:
        assert got == want and many == [want, want]
    else:
        assert want <= got and all(want <= m for m in many)
