"""--version: the package's version as pyproject.toml gives it, and what
the native parts say of themselves."""
import io
import os
import re

from tests.support.processes import ROOT, failure, run_program


def test_version_names_the_package_the_saved_forms_and_libbloom():
    with io.open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as fh:
        declared = re.search(r'(?m)^version = "([^"]+)"$', fh.read()).group(1)
    for flag in ("--version", "-V"):
        proc = run_program("skorvel_scan", [flag])
        assert proc.returncode == 0 and proc.stderr == "", failure(proc)
        lines = proc.stdout.splitlines()
        assert lines[0] == "skorvel-scan " + declared
        assert re.match(r"saved forms read and written: tagger \d+, gazetteer \d+$", lines[1])
        assert re.match(r"libbloom \d+(\.\d+)+$", lines[2]), failure(proc)
