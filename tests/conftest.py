"""Fixtures for every test, and the markers that follow the folders.

A test's folder says what it needs (see tests/README.md); the folder's marker
is set here, so scripts select groups by marker, never by test names.
"""
import os
import sys

import pytest

from skorvel import SkorvelBloomFilter
from tests.support.model import ModelFilter
from tests.support.processes import assert_child_ok
from tests.support.sanitizer_reports import reports_in

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = ("behaviour", "hazards", "packaging", "scale", "scanner")


# scripts/test.sh --all sets this for every interpreter but the default one.
ONCE_ELSEWHERE = os.environ.get("SKORVEL_ONCE") == "elsewhere"


def pytest_collection_modifyitems(config, items):
    for item in items:
        if ONCE_ELSEWHERE and item.get_closest_marker("once"):
            item.add_marker(pytest.mark.skip(
                reason="the same on every interpreter: checked in the default python3's run"))
        path = str(getattr(item, "path", None) or item.fspath)
        parts = os.path.relpath(path, HERE).split(os.sep)
        if len(parts) < 2 or parts[0] not in FOLDERS:
            raise pytest.UsageError(
                "%s: a test file belongs in one of tests/%s/" % (path, ", tests/".join(FOLDERS)))
        item.add_marker(getattr(pytest.mark, parts[0]))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # What the test process and the children that share its standard error
    # printed is captured per phase; a sanitizer report in it fails the test.
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        return
    found = [line for _, text in report.sections for line in reports_in(text)]
    if found:
        report.outcome = "failed"
        report.longrepr = "sanitizer report while the test ran:\n" + "\n".join(found)


@pytest.fixture
def child():
    """Runs a short snippet in a child process; see tests.support.processes."""
    return assert_child_ok


@pytest.fixture(params=[SkorvelBloomFilter, pytest.param(ModelFilter, marks=pytest.mark.model)],
                ids=["native", "model"])
def filter_class(request):
    """The native class and the pure-Python model, for tables of semantics."""
    return request.param


@pytest.fixture
def stderr_of(capsys):
    """Runs a call under the default error display and unraisable hook.

    Returns what they wrote to stderr. The hooks are replaced around the call
    itself: some pytest versions reinstall their own between test phases.
    """
    def run(call):
        saved_excepthook = sys.excepthook
        saved_unraisablehook = getattr(sys, "unraisablehook", None)
        sys.excepthook = sys.__excepthook__
        if saved_unraisablehook is not None:
            sys.unraisablehook = sys.__unraisablehook__
        capsys.readouterr()
        try:
            call()
        finally:
            sys.excepthook = saved_excepthook
            if saved_unraisablehook is not None:
                sys.unraisablehook = saved_unraisablehook
        return capsys.readouterr().err
    return run
