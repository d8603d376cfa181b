"""Random bad input to every method, in child processes (tests/child/fuzz.py).

Each child runs many seeded random cases; see the child program for what a
case may and may not do. SKORVEL_FUZZ_SEED=N (or "random") and
SKORVEL_FUZZ_CASES=N change the seed and the number of cases per child; a
failure prints the command that replays it.
"""
import os
import random

import pytest

from tests.support.processes import replay_command, run_program

pytestmark = pytest.mark.sweep

BASE_SEED = 20240611
CASES = int(os.environ.get("SKORVEL_FUZZ_CASES", "400"))
PROGRAM = "tests.child.fuzz"


def fuzz_seed(offset):
    value = os.environ.get("SKORVEL_FUZZ_SEED", "")
    if value == "random":
        return random.SystemRandom().randrange(2 ** 32)
    return int(value) if value else BASE_SEED + offset


def run_cases(group, offset):
    seed = fuzz_seed(offset)
    args = [group, "--seed", seed, "--cases", CASES]
    # The debug allocator hooks fill freed memory, so that a use after free
    # fails even without a sanitizer; under one (PYTHONMALLOC=malloc) the
    # plain allocator lets it see every block.
    env = {} if os.environ.get("PYTHONMALLOC") == "malloc" else {"PYTHONMALLOC": "malloc_debug"}
    proc = run_program(PROGRAM, args, timeout=600, env=env)
    tail = "\n".join(proc.stderr.splitlines()[-40:])
    where = "seed %d (replay: %s)" % (seed, replay_command(proc.args, env=env))
    assert proc.returncode == 0, "child exited with %d, %s\n%s" % (proc.returncode, where, tail)
    assert proc.stdout == "", "child printed to stdout, %s:\n%s" % (where, proc.stdout[:2000])
    assert "all cases done" in proc.stderr, where


def test_wrong_types_and_numbers_for_every_argument():
    run_cases("wrong_types", 0)


def test_tampered_states():
    run_cases("tampered_states", 1)


def test_objects_whose_methods_raise_or_return_the_wrong_type():
    run_cases("hostile_methods", 2)


def test_reentrant_callbacks_on_the_same_filter():
    # Every callback site re-enters the filter under test: re-initialising it,
    # restoring it (validly and not), deleting its fields, searching it.
    run_cases("reentrant_callbacks", 3)


def test_keyword_values_released_while_the_call_binds_or_converts():
    # Python code that runs during binding (a keyword's comparison) or a
    # conversion (__int__, __float__) can empty the keyword dictionary; the
    # values bound from it must stay alive until the call ends.
    run_cases("keyword_release", 4)


def test_other_threads_use_the_filter_while_a_call_waits_in_a_callback():
    # Callbacks that release the interpreter lock let other threads
    # re-initialise, restore and search the same filter mid-call.
    run_cases("threads", 5)
