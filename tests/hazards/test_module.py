"""The module's import and the filter's lifetime where a faulty build could
crash: re-import, a second interpreter, collector cycles and clear,
finalizers, deep chains and memory. The programs are in tests/child/lifetime.py."""
import pytest

from tests.support.processes import assert_program_ok

PROGRAM = "tests.child.lifetime"


def lifetime(group, *params):
    return assert_program_ok(PROGRAM, group, *params)


def test_repeated_import_and_reload_change_nothing():
    lifetime("reimport")


def test_failed_import_leaves_nothing_behind_and_can_be_retried():
    lifetime("failed_import")


def test_import_from_a_second_interpreter_is_refused():
    testcapi = pytest.importorskip(
        "_testcapi", reason="this interpreter has no _testcapi to start a subinterpreter")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is missing on this interpreter")
    out = lifetime("subinterpreter")
    assert out == ("ImportError: Interpreter change detected - this module can only be "
                   "loaded into one interpreter per process.")


def test_a_later_interpreter_is_refused_even_where_the_first_one_was():
    testcapi = pytest.importorskip(
        "_testcapi", reason="this interpreter has no _testcapi to start a subinterpreter")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is missing on this interpreter")
    # A low mmap threshold makes the allocator hand the second interpreter
    # the first one's memory.
    out = assert_program_ok(PROGRAM, "subinterpreters_in_turn",
                            env={"MALLOC_MMAP_THRESHOLD_": "65536"})
    assert out.splitlines() == [
        "imported SkorvelBloomFilter",
        "ImportError: Interpreter change detected - this module can only be loaded into "
        "one interpreter per process."]


# --- garbage collector ------------------------------------------------------

def test_self_cycles_through_each_field_are_collected():
    lifetime("self_cycles")


def test_clear_replaces_the_three_fields_with_none_and_keeps_the_bloom_filter():
    # The collector's clear runs only on unreachable objects, so it is called
    # here through the class's slot to look at the object afterwards.
    out = lifetime("tp_clear")
    if out.strip() == "unknown type layout":
        pytest.skip("this interpreter's type objects are not laid out as in release builds")


# --- destruction ------------------------------------------------------------

def test_subclass_finalizer_runs_once_with_the_fields_intact():
    lifetime("finalizer")


def test_resurrection_in_finalizer_keeps_the_filter_alive_and_usable():
    lifetime("resurrection")


@pytest.mark.huge
def test_destroying_a_long_chain_of_filters_does_not_overflow_the_stack():
    # The host's own objects survive this depth on a small stack because their
    # deallocation defers deep nesting; a filter must do the same.
    out = lifetime("long_chain")
    assert out.split() == "host objects survived filters survived".split()


@pytest.mark.parametrize("loop", ["construct", "reinit"])
def test_memory_stays_flat(loop):
    # Destroying constructed filters, or repeating __init__ on one: a leaked
    # bit array (1199 bytes each at these values) would grow the process by
    # about 120 MB.
    out = lifetime("memory_flat", loop)
    assert int(out) < 20 * 1024 * 1024
