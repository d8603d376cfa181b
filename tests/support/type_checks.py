"""mypy and stubtest against the type stubs in stubs/."""
import os
import sys

from tests.support.processes import ROOT, run_program

STUBS = os.path.join(ROOT, "stubs")
ALLOWLIST = os.path.join(STUBS, "stubtest-allowlist.txt")


def run_mypy_tool(module, args, cwd):
    """Runs `python -m <module> <args>` with the stubs on MYPYPATH and the
    built modules importable (this interpreter's sys.path)."""
    # Not the checkout's root (on sys.path for the tests package): older mypy
    # refuses a search path that holds the files it checks.
    path = [p for p in sys.path if p and os.path.realpath(p) != os.path.realpath(ROOT)]
    return run_program(module, args, pythonpath=path, env={"MYPYPATH": STUBS}, cwd=cwd,
                       merge_stderr=True, timeout=600)
