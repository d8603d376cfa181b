"""The scanner's type stub lists exactly what the built module has."""
import os

import pytest

from tests.packaging.test_stub import STUBS, run_mypy_tool

pytest.importorskip(
    "mypy", reason="mypy is not installed for this interpreter (the test venv lacks it)")


def test_stub_matches_built_module(tmp_path):
    allowlist = os.path.join(STUBS, "stubtest-allowlist.txt")
    proc = run_mypy_tool("mypy.stubtest", ["skorvel_scanner", "--allowlist", allowlist], tmp_path)
    assert proc.returncode == 0, proc.stdout
