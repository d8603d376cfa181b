"""Child processes: anything that could crash a faulty build runs in one, so
that a crash is a failing test instead of a dead test run. Every other
command a test starts (a build, an install, a type checker, another
interpreter) goes through the same runner.

Child programs are modules of the tests.child package, run as
``python -m tests.child.<name> <group> [options]`` from the checkout's root;
a failure names the exact command, so a failing case can be replayed by hand.
Short snippets run with ``-c`` instead.

Every runner takes these keyword options:

- ``timeout``: seconds, 300 unless given;
- ``env``: variables set on top of the child's environment;
- ``pythonpath``: the child's PYTHONPATH entries; by default the checkout's
  root, then this interpreter's ``sys.path`` (where the module under test is);
- ``outside``: True for a user's shell instead, with nothing of this checkout
  importable (PYTHONPATH and the like unset; ``pythonpath`` still applies);
- ``stdin``: what the child reads; by default nothing (/dev/null);
- ``cwd``: the checkout's root unless given;
- ``merge_stderr``: True to send standard error into standard output;
- ``stderr``: where standard error goes instead of a pipe (a file, or the
  descriptor of a terminal);
- ``text``: False for bytes in and out.

Python runners also take ``python``, the interpreter (this one by default).
Arguments are strings, or bytes for names that are no valid text.

``start`` is for the test that must act on a child while it runs (a signal
sent, its output pipe closed, a terminal given): it returns the Popen, with
the same environment; ``finish`` waits for it and checks it as ``run``
does, or the caller checks what the child says.
"""
import os
import shlex
import signal
import subprocess
import sys
import textwrap

from tests.support.sanitizer_reports import assert_no_reports

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What points a child at this checkout instead of an installed module.
CHECKOUT_VARIABLES = ("PYTHONPATH", "PYTHONHOME", "MYPYPATH", "SKORVEL_WHEELS")

# For a child whose allocator hooks fill freed memory, so that a use after
# free fails even without a sanitizer.
DEBUG_MALLOC = {"PYTHONMALLOC": "debug"}

# The tail of a stream that a failure message shows.
_SHOWN = 10000


def _pythonpath(pythonpath, outside):
    """The PYTHONPATH value the child gets, or None to leave it unset."""
    if pythonpath is None:
        if outside:
            return None
        pythonpath = [ROOT] + [p for p in sys.path if p and p != ROOT]
    return os.pathsep.join(str(p) for p in pythonpath)


def child_env(env=None, pythonpath=None, outside=False):
    """This environment as a child gets it (see the options above)."""
    child = dict(os.environ)
    if outside:
        for name in CHECKOUT_VARIABLES:
            child.pop(name, None)
    path = _pythonpath(pythonpath, outside)
    if path is not None:
        child["PYTHONPATH"] = path
    if env:
        child.update(env)
    return child


def _argument(a):
    return a if isinstance(a, bytes) else str(a)


def _shown_argument(a):
    return os.fsdecode(a) if isinstance(a, bytes) else str(a)


def run(argv, timeout=300, env=None, pythonpath=None, outside=False, stdin=None, cwd=ROOT,
        merge_stderr=False, stderr=None, text=True):
    """Runs the command ``argv`` and returns the CompletedProcess; a negative
    return code means the child died from a signal."""
    feed = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    if merge_stderr:
        stderr = subprocess.STDOUT
    proc = subprocess.run(
        [_argument(a) for a in argv],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE if stderr is None else stderr,
        universal_newlines=text,
        timeout=timeout,
        env=child_env(env, pythonpath, outside),
        cwd=str(cwd),
        **feed)
    # A child's sanitizer report fails the test, whatever the child's status.
    said = proc.stdout if merge_stderr else proc.stderr
    if isinstance(said, bytes):
        said = said.decode("utf-8", "replace")
    if said is not None:
        assert_no_reports(said, "the output of %s" % " ".join(_shown_argument(a) for a in argv[:4]))
    return proc


def start(argv, env=None, pythonpath=None, outside=False, cwd=ROOT, text=True, new_group=False,
          **streams):
    """Starts the command ``argv`` and returns its Popen; ``streams`` are
    Popen's stdin, stdout and stderr (nothing to read, and pipes, unless
    given). ``new_group``: the child leads a process group of its own (for
    a signal to the group, os.killpg). End it with ``finish``, or check
    what it says where the test holds its streams itself."""
    streams.setdefault("stdin", subprocess.DEVNULL)
    streams.setdefault("stdout", subprocess.PIPE)
    streams.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([_argument(a) for a in argv], universal_newlines=text,
                            env=child_env(env, pythonpath, outside), cwd=str(cwd),
                            start_new_session=new_group, **streams)


def finish(proc, timeout=300):
    """Waits for a child from ``start`` until its output streams have ended
    (every process holding them, its own children too, has gone) and
    returns its CompletedProcess; kills it after ``timeout`` seconds, which
    fails the test."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            leads = os.getpgid(proc.pid) == proc.pid  # started with new_group
        except OSError:
            leads = False
        if leads:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:  # its children still hold the streams
            err = ""
        raise AssertionError("%s did not end within %s s\n%s" % (
            " ".join(str(a) for a in proc.args[:4]), timeout, _shown(err)))
    done = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    said = err.decode("utf-8", "replace") if isinstance(err, bytes) else err
    assert_no_reports(said, "the output of %s" % " ".join(str(a) for a in proc.args[:4]))
    return done


def start_program(module, args=(), python=None, **options):
    """``start`` for ``python -m module args...``, its streams as bytes."""
    options.setdefault("text", False)
    return start([python or sys.executable, "-m", module] + list(args), **options)


def run_child(code, python=None, **options):
    """Runs the snippet ``code`` in a fresh interpreter."""
    return run([python or sys.executable, "-c", textwrap.dedent(code)], **options)


def run_program(module, args=(), python=None, **options):
    """Runs ``python -m module args...`` in a fresh interpreter."""
    return run([python or sys.executable, "-m", module] + list(args), **options)


def replay_command(argv, env=None, pythonpath=None, outside=False, cwd=ROOT, **_):
    """The shell command that runs ``argv`` again by hand, in the environment
    the runner gives it (only what differs from the caller's is spelled out)."""
    unset = ["-u %s" % name for name in CHECKOUT_VARIABLES if outside and name in os.environ]
    settings = {}
    path = _pythonpath(pythonpath, outside)
    if path is not None:
        settings["PYTHONPATH"] = path
    settings.update(env or {})
    words = ["env"] + unset + [shlex.quote("%s=%s" % item) for item in sorted(settings.items())]
    return "cd %s && %s" % (shlex.quote(str(cwd)),
                            " ".join(words + [shlex.quote(_shown_argument(a)) for a in argv]))


def _shown(stream):
    if stream is None:
        return "(in stdout)"
    if isinstance(stream, bytes):
        stream = stream.decode("utf-8", "backslashreplace")
    return stream if len(stream) <= _SHOWN else "..." + stream[-_SHOWN:]


def failure(proc, **options):
    """What a failing child said, with the command that replays it."""
    return "exited with %d (replay: %s)\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
        proc.returncode, replay_command(proc.args, **options), _shown(proc.stdout),
        _shown(proc.stderr))


def _checked(proc, options):
    assert proc.returncode == 0, failure(proc, **options)
    return proc.stdout


def assert_command_ok(argv, **options):
    """Runs ``argv`` and fails unless it exits 0; returns its stdout."""
    return _checked(run(argv, **options), options)


def assert_outside_ok(argv, **options):
    """Runs ``argv`` as from a user's shell (``outside``), its standard error
    in its output and 900 s unless told otherwise, as builds and installs
    want; fails unless it exits 0 and returns the output."""
    for name, value in (("outside", True), ("merge_stderr", True), ("timeout", 900)):
        options.setdefault(name, value)
    return assert_command_ok(argv, **options)


def assert_child_ok(code, **options):
    """Runs the snippet ``code`` and fails unless it exits 0; returns its stdout."""
    return _checked(run_child(code, **options), options)


def assert_program_ok(module, *args, **options):
    """Runs a child program and fails unless it exits 0; returns its stdout."""
    return _checked(run_program(module, args, **options), options)
