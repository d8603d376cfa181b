"""Reference and memory hygiene, in child processes (tests/child/refcounts.py),
since a miscounted reference can crash: every method, on its success and
failure paths, leaves the reference counts of its arguments and of the
filter's field objects as they were, and long loops leave memory flat.

SKORVEL_LOOP_SCALE=F scales every loop (the leak-checking and valgrind runs,
which see a single lost block anyway, use a fraction).
"""
import os

import pytest

from tests.support.processes import assert_program_ok

pytestmark = pytest.mark.sweep

SCALE = os.environ.get("SKORVEL_LOOP_SCALE", "1")


def clean(group):
    out = assert_program_ok("tests.child.refcounts", group, "--scale", SCALE)
    assert out.strip() == "clean", out


@pytest.mark.parametrize("group", ["add", "feeders", "find_all", "init", "persistence"])
def test_reference_counts_stay_unchanged(group):
    clean(group)


def test_python_memory_stays_flat_over_long_loops():
    # tracemalloc: a leaked object per call would add tens of bytes each time.
    clean("traced_loops")


def test_resident_memory_stays_flat_over_long_loops():
    # Bit arrays (about 240 kB each here) and native buffers, judged by the
    # resident size: a leak per call would add hundreds of MB.
    clean("resident_loops")


def test_deep_chain_of_subclass_instances_is_destroyed_like_plain_objects():
    # Deeper than the host's trashcan limit, where destruction is deferred:
    # a chain of filter-subclass instances must come apart exactly as a chain
    # of plain Python objects does, at once and after a collection (finalizers
    # run, class references returned). On 3.6 and 3.7 the host itself leaves
    # most of a deep chain undestroyed.
    clean("deep_chain")
