"""A document larger than a task is cut into pieces that overlap by the
window minus one words: joined, they give what the whole document gives."""
import pytest

from tests.support.processes import assert_program_ok

pytestmark = pytest.mark.slow


@pytest.mark.parametrize("group", ["whole_versus_pieces", "invalid_utf8_reported_once"])
def test_pieces_give_what_the_whole_gives(group, tmp_path):
    assert_program_ok("tests.child.pieces", group, str(tmp_path))
