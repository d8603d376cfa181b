"""The scanner's type stub lists exactly what the built module has."""
import pytest

from tests.support.type_checks import ALLOWLIST, run_mypy_tool

pytest.importorskip(
    "mypy", reason="mypy is not installed for this interpreter (the test venv lacks it)")


def test_stub_matches_built_module(tmp_path):
    proc = run_mypy_tool("mypy.stubtest", ["skorvel_scanner", "--allowlist", ALLOWLIST], tmp_path)
    assert proc.returncode == 0, proc.stdout
