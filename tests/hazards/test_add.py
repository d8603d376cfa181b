"""add() where a faulty build could crash: never-constructed filters,
re-initialisation mid-call, memory exhaustion and a 2 GiB key
(tests/child/reentry.py, tests/child/memory.py)."""
import resource

import pytest

from tests.support.filters import available_memory
from tests.support.processes import DEBUG_MALLOC, assert_program_ok


@pytest.mark.parametrize("group", ["add_uninitialised", "add_store_reinit", "add_lower_reinit"])
def test_reentry(group):
    assert_program_ok("tests.child.reentry", group, env=DEBUG_MALLOC)


@pytest.mark.address_space
def test_memory_exhaustion_raises_memory_error():
    assert_program_ok("tests.child.memory", "add_exhaustion")


@pytest.mark.huge
def test_key_of_2_31_bytes_is_refused_and_changes_nothing():
    # The item, its lowered copy, the encoded bytes and the key copy: up to
    # four 2 GiB buffers at once.
    need = 10 * 2 ** 30
    if available_memory() < need:
        pytest.skip("needs %d GiB of available memory" % (need // 2 ** 30))
    for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        soft = resource.getrlimit(limit)[0]
        if soft != resource.RLIM_INFINITY and soft < need:
            pytest.skip("address-space or data limit below %d GiB" % (need // 2 ** 30))
    assert_program_ok("tests.child.memory", "key_2_31", timeout=600)
