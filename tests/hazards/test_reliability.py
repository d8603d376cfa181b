"""Hazards that end or corrupt the process on a faulty build: interpreter exit
during a call, deep chains released, states seen half-built, failing
allocations. Every case runs in its own interpreter (tests/child/reliability.py)."""
import os
import re

import pytest

from tests.support.processes import ROOT, assert_program_ok, run_program

PROGRAM = "tests.child.reliability"
SOURCES = os.path.join(ROOT, "src")


def run_case(*args):
    assert assert_program_ok(PROGRAM, *args) == ""


@pytest.mark.parametrize("site", [
    "add", "add_exact_set", "find_all", "find_all_exact_set", "find_all_limit",
    "send", "iterator",
])
def test_interpreter_exit_while_a_daemon_thread_is_inside_a_call(site):
    # The interpreter ends such a thread with a forced unwind; it must pass
    # through the module's frames. Exit timing varies, so a few runs.
    for _ in range(3):
        run_case("daemon_exit", site)


@pytest.mark.c_stack
@pytest.mark.parametrize("limit", [10000, 20000, 30000])
@pytest.mark.parametrize("path", ["iterator", "coroutine"])
def test_a_raised_recursion_limit_ends_in_recursion_error_where_the_hosts_would(path, limit):
    # Where the host's own map survives the limit, so must the feeders: each
    # level of an add that feeds again is counted and uses no more C stack.
    host = run_program(PROGRAM, ["deep_feeding", "map", limit])
    if host.returncode != 0 or host.stdout != "RecursionError\n":
        pytest.skip("the host's own map overflows the C stack at recursion limit %d" % limit)
    assert assert_program_ok(PROGRAM, "deep_feeding", path, limit) == "RecursionError\n"


def test_releasing_a_long_chain_of_feeding_generators():
    run_case("generator_chain", 10 ** 6)


@pytest.mark.parametrize("case", [
    "failed_init",                # a refused __init__ changes nothing
    "snapshot_during_init",       # a __del__ run by a release sees one whole state
    "snapshot_during_restore",
    "nested_restore",             # a restore inside a restore leaves one state whole
])
def test_no_torn_or_lost_state(case):
    run_case(case)


@pytest.mark.parametrize("case", ["throw_into_finished", "keyword_subclass"])
def test_host_conventions(case):
    run_case(case)


def test_every_method_raises_memory_error_or_succeeds_when_allocation_fails():
    try:
        import _testcapi
    except ImportError:
        pytest.skip("this interpreter has no _testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    run_case("allocation_sweep", 300)


# C API calls that answer "absent" when the lookup itself failed.
SWALLOWING = re.compile(
    r"\b(PyDict_GetItem|PyDict_GetItemString|PyObject_HasAttr|PyObject_HasAttrString"
    r"|PyMapping_HasKey|PyMapping_HasKeyString|PySys_GetObject)\s*\(")


def test_sources_use_no_error_swallowing_calls():
    if not os.path.isdir(SOURCES):
        pytest.skip("no source tree beside the tests")
    found = []
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if SWALLOWING.search(line):
                        found.append("%s:%d: %s" % (os.path.relpath(path, SOURCES), number,
                                                    line.strip()))
    assert not found, "\n".join(found)
