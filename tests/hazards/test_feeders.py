"""The feeding generator where a faulty build could crash or a fresh import
is needed: collector cycles through the generator, and a failed registration
with collections.abc.Generator at import (tests/child/lifetime.py)."""
from tests.support.processes import assert_program_ok, run_program

PROGRAM = "tests.child.lifetime"


def test_cycles_through_the_generator_are_collected():
    assert_program_ok(PROGRAM, "generator_cycles")


# Generator's structural hook already accepts the type, so a successful
# registration has no trace of its own; a failed one is reported.

def test_failed_registration_warns_and_import_goes_on():
    proc = run_program(PROGRAM, ["registration_fails"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "imported\n"
    assert "Exception ignored" in proc.stderr
    assert "collections.abc" in proc.stderr
    assert "RuntimeWarning" in proc.stderr


def test_failed_registration_with_warnings_as_errors_fails_the_import():
    assert assert_program_ok(PROGRAM, "registration_fails_as_error") == "import failed\n"
