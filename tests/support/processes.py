"""Child processes: anything that could crash a faulty build runs in one, so
that a crash is a failing test instead of a dead test run.

Child programs are modules of the tests.child package, run as
``python -m tests.child.<name> <group> [options]`` from the checkout's root;
a failure names the exact command, so a failing case can be replayed by hand.
Short snippets run with ``-c`` instead.
"""
import os
import subprocess
import sys
import textwrap

from tests.support.sanitizer_reports import assert_no_reports

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def child_env(env=None):
    """This environment, with the checkout's root and this interpreter's
    ``sys.path`` (where the module under test is) on PYTHONPATH."""
    child = dict(os.environ)
    child["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p and p != ROOT])
    if env:
        child.update(env)
    return child


def _run(argv, timeout, env, stdin=None):
    proc = subprocess.run(
        argv,
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=timeout,
        env=child_env(env),
        cwd=ROOT,
    )
    # A child's sanitizer report fails the test, whatever the child's status.
    assert_no_reports(proc.stderr, "the standard error of %s" % " ".join(argv[:4]))
    return proc


def run_child(code, timeout=300, env=None):
    """Runs the snippet ``code`` in a fresh interpreter. Returns the
    CompletedProcess (text mode); a negative return code means the child died
    from a signal."""
    return _run([sys.executable, "-c", textwrap.dedent(code)], timeout, env)


def run_program(module, args=(), timeout=300, env=None, stdin=None):
    """Runs ``python -m module args...`` in a fresh interpreter."""
    return _run([sys.executable, "-m", module] + [str(a) for a in args], timeout, env, stdin)


def replay_command(module, args=(), env=None):
    """The shell command that runs a child program again by hand."""
    env = dict(env or {})
    env.setdefault("PYTHONPATH", child_env()["PYTHONPATH"])
    settings = ["%s=%s" % item for item in sorted(env.items())]
    return "cd %s && %s %s -m %s %s" % (ROOT, " ".join(settings), sys.executable, module,
                                         " ".join(str(a) for a in args))


def _failure(proc, what):
    return "%s exited with %d\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
        what, proc.returncode, proc.stdout, proc.stderr)


def assert_child_ok(code, timeout=300, env=None):
    """Runs the snippet ``code`` and fails unless it exits 0; returns its stdout."""
    proc = run_child(code, timeout=timeout, env=env)
    assert proc.returncode == 0, _failure(proc, "child")
    return proc.stdout


def assert_program_ok(module, *args, **options):
    """Runs a child program and fails unless it exits 0; returns its stdout.

    Keyword options: timeout, env, stdin."""
    env = options.get("env")
    proc = run_program(module, args, timeout=options.get("timeout", 300), env=env,
                       stdin=options.get("stdin"))
    assert proc.returncode == 0, _failure(
        proc, "child program (replay: %s)" % replay_command(module, args, env))
    return proc.stdout
