"""Construction with values libbloom cannot size, and filters that were never
constructed. A faulty build could print from libbloom or die dividing by
zero, so these run in tests/child/construction.py, whose stdout must stay
empty."""
import pytest

from tests.support.processes import assert_program_ok

PROGRAM = "tests.child.construction"


@pytest.mark.parametrize("size, rate, named", [
    (5000, "0.0", "0.0"),
    (5000, "-1", "-1.0"),
    (5000, "2", "2.0"),
    (5000, "nan", "nan"),
    (5000, "inf", "inf"),
    (2147483647, "0.01", "2147483647"),
])
def test_unsizable_values_raise_value_error_and_change_nothing(size, rate, named):
    assert assert_program_ok(PROGRAM, "unsizable", size, rate, named) == ""


@pytest.mark.parametrize("rate", ["1", "1.0", "0.9999"])
def test_rates_at_or_near_one_give_a_saturated_filter(rate):
    assert assert_program_ok(PROGRAM, "saturated", rate) == ""


def test_filter_never_constructed_never_reaches_libbloom():
    assert assert_program_ok(PROGRAM, "never_constructed") == ""
