"""Shared test helpers.

Anything that could crash a faulty build runs through ``run_child`` so that a
crash shows up as a failing test instead of killing the whole run.
"""
import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code, timeout=300, env=None):
    """Runs ``code`` in a fresh interpreter with the same ``sys.path``.

    Returns the CompletedProcess (text mode). A negative return code means the
    child died from a signal.
    """
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        child_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=timeout,
        env=child_env,
    )


def assert_child_ok(code, timeout=300, env=None):
    """Runs ``code`` in a child and fails unless it exits 0; returns its stdout."""
    proc = run_child(code, timeout=timeout, env=env)
    assert proc.returncode == 0, (
        "child exited with %d\n--- stdout ---\n%s\n--- stderr ---\n%s"
        % (proc.returncode, proc.stdout, proc.stderr)
    )
    return proc.stdout


@pytest.fixture
def child():
    return assert_child_ok
