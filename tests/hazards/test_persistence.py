"""The restore where a faulty build could crash: tampered sizes, the class
table's entry called as a native caller would (through ctypes), re-entry
while the fields are replaced, and memory over many restores
(tests/child/restore.py, tests/child/memory.py)."""
import pytest

from tests.support.filters import assert_restore_reported
from tests.support.processes import assert_program_ok, run_program


# Tampered values libbloom cannot size: reported, then the filter refuses to
# work instead of reaching libbloom.
@pytest.mark.parametrize("size,error,message", [
    (999, 0.01, "ValueError: size must be at least 1000"),
    (0, 0.0, "ValueError: size must be at least 1000"),
    (-5, 0.01, "ValueError: size must be at least 1000"),
    (1000, 0.0, "ValueError: error_rate must be greater than 0"),
    (1000, float("nan"), "ValueError: error_rate must be greater than 0"),
    (1000, 2.0, "ValueError: error_rate must be greater than 0"),
    (1000, -0.5, "ValueError: error_rate must be greater than 0"),
    (2 ** 31 - 1, 0.01, "ValueError: a Bloom filter for 2147483647 entries"),
    (300000000, 1e-300, "ValueError: a Bloom filter for 300000000 entries"),
])
def test_tampered_sizes_are_reported_and_leave_unusable_filter(size, error, message):
    proc = run_program("tests.child.restore", ["tampered_size", size, repr(error)])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert_restore_reported(proc.stderr, message, times=2)


@pytest.mark.parametrize("group", ["table_builtin", "table_override"])
def test_table_set_state(group):
    assert_program_ok("tests.child.restore", group)


def test_reentry_while_fields_are_replaced_stays_in_bounds():
    # Releasing the old set runs __del__, which rebuilds the same filter
    # larger and then smaller: the copy must use the array held at that moment.
    assert assert_program_ok("tests.child.restore", "reentry_fields_replaced") == "ok\n"


def test_restoring_a_live_filter_many_times_keeps_memory_flat():
    out = assert_program_ok("tests.child.memory", "restore_flat")
    # A leaked bit array would be 24 kB per restore, 2.4 GB in all.
    assert int(out) < 32 * 1024 * 1024
