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

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = ("behaviour", "hazards", "packaging", "scale", "scanner")


def pytest_collection_modifyitems(config, items):
    for item in items:
        path = str(getattr(item, "path", None) or item.fspath)
        parts = os.path.relpath(path, HERE).split(os.sep)
        if len(parts) < 2 or parts[0] not in FOLDERS:
            raise pytest.UsageError(
                "%s: a test file belongs in one of tests/%s/" % (path, ", tests/".join(FOLDERS)))
        item.add_marker(getattr(pytest.mark, parts[0]))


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
