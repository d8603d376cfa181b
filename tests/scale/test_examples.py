"""The scaling-out examples: a process pool and a Dask cluster of worker
processes, each sent the filter once, give the results of a scan in one
process (tests/child/scaling.py)."""
import os
import subprocess
import sys

import pytest

from tests.support.processes import ROOT, assert_program_ok

pytestmark = pytest.mark.slow

EXAMPLES = os.path.join(ROOT, "examples")
ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def example_env():
    # Worker processes start afresh and import the example module by name.
    paths = [EXAMPLES, ROOT] + [p for p in sys.path if p]
    return {"PYTHONPATH": os.pathsep.join(paths)}


def test_process_pool_matches_single_process():
    assert_program_ok("tests.child.scaling", "process_pool", env=example_env())


def test_dask_matches_single_process(tmp_path):
    pytest.importorskip(
        "distributed",
        reason="dask.distributed is not installed for this interpreter (the test venv lacks it)")
    assert_program_ok("tests.child.scaling", "dask", str(tmp_path), env=example_env(),
                      timeout=600)


@pytest.mark.parametrize("script, needs", [
    ("process_pool.py", None),
    ("dask_scan.py", "distributed"),
])
def test_command_verifies_against_single_process(script, needs, tmp_path):
    if needs:
        pytest.importorskip(
            needs, reason="%s is not installed for this interpreter (the test venv lacks it)" % needs)
    args = [sys.executable, os.path.join(EXAMPLES, script), "--workers", "2", "--verify",
            ENTITIES, TEXT, TEXT]
    env = dict(os.environ)
    env.update(example_env())
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, cwd=str(tmp_path), timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("2 documents,") and "documents/s" in lines[0], lines[0]
    assert lines[1] == "same as a single-process scan: yes"
    assert len(lines) == 4 and lines[2] == lines[3]
    assert "New York City" in lines[2].split(": ", 1)[1].split(", ")
