"""A candidate that repeats after Python code has changed the filter is
answered by the filter as it is then, not as it was at the first test
(tests/child/repeats.py)."""
import pytest

from tests.support.processes import assert_program_ok

PROGRAM = "tests.child.repeats"


@pytest.mark.parametrize("change", ["add", "construct", "restore", "setstate"])
def test_change_made_by_the_exact_set_at_a_hit(change):
    assert_program_ok(PROGRAM, "change_at_a_hit", change)


@pytest.mark.parametrize("group", [
    "change_by_the_limit",
    "key_put_into_the_exact_set",
    "other_filter_searched",
    "filters_where_others_were_freed",
])
def test_repeats_answered_by_the_filter_as_it_is(group):
    assert_program_ok(PROGRAM, group)
