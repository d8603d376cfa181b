"""A sanitizer report fails the run wherever it is printed: by a child whose
output a test reads, or by the test process and the children that share its
standard error. Planted report lines stand in for a faulty build here."""
import textwrap

import pytest

from tests.support.processes import run_child, run_program

PLANTED = [
    "src/x.cpp:20:34: runtime error: reference binding to null pointer of type 'struct t'",
    "==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
]


@pytest.mark.parametrize("line", PLANTED)
def test_a_report_from_a_child_fails_even_when_it_exits_0(line):
    with pytest.raises(AssertionError, match="sanitizer report"):
        run_child("import sys; sys.stderr.write(%r + '\\n')" % line)


def test_python_errors_are_not_reports():
    proc = run_child("import sys; sys.stderr.write('RuntimeError: runtime error: no\\n')")
    assert proc.returncode == 0


TESTS = '''
import os, subprocess, sys

def test_in_process():
    os.write(2, {line!r}.encode() + b"\\n")

def test_in_a_child_sharing_stderr():
    subprocess.run([sys.executable, "-c", "import os; os.write(2, %r)" % ({line!r}.encode() + b"\\n")])

def test_clean():
    os.write(2, b"nothing to see\\n")
'''


@pytest.mark.parametrize("line", PLANTED)
def test_a_report_in_a_passing_tests_output_fails_it(tmp_path, line):
    (tmp_path / "conftest.py").write_text("from tests.conftest import pytest_runtest_makereport\n")
    (tmp_path / "test_planted.py").write_text(textwrap.dedent(TESTS.format(line=line)))
    proc = run_program("pytest", [str(tmp_path), "-q", "-p", "no:cacheprovider", "-rf"])
    assert proc.returncode == 1, proc.stdout
    assert "2 failed, 1 passed" in proc.stdout, proc.stdout
    assert "FAILED" in proc.stdout and "test_clean" not in proc.stdout.split("short test summary")[1]
