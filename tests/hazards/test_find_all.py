"""find_all() where a faulty build could crash: a never-constructed filter,
fields replaced or the filter re-initialised mid-search, memory exhaustion
(tests/child/reentry.py, tests/child/memory.py)."""
import pytest

from tests.support.processes import DEBUG_MALLOC, assert_program_ok


@pytest.mark.parametrize("group", [
    "find_uninitialised", "find_limit_reinit", "find_limit_replaces_fields", "find_store_reinit",
    "find_lower_reinit",
])
def test_reentry(group):
    assert_program_ok("tests.child.reentry", group, env=DEBUG_MALLOC)


@pytest.mark.address_space
def test_memory_exhaustion_raises_memory_error():
    assert_program_ok("tests.child.memory", "find_exhaustion")
