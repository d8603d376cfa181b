"""The skorvel-scan command as the tests run it: `python -m skorvel_scan`
in a child process, and the JSON lines it writes."""
import json
import sys

from tests.support.processes import run, run_program


def scan(args, stdin=None, stderr=None, timeout=300, plain=True):
    """The command's run, its output as bytes. The tests of the command check
    its answers against find_all's, the answers of --normalise none and
    --case ignore, each given unless `plain` is false or the arguments name
    one."""
    if plain and "--normalise" not in args:
        args = ["--normalise", "none"] + list(args)
    if plain and "--case" not in args:
        args = ["--case", "ignore"] + list(args)
    return run([sys.executable, "-m", "skorvel_scan"] + list(args), stdin=stdin, stderr=stderr,
               timeout=timeout, text=False)


def json_lines(data):
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def make_tree(top, files, docs):
    """`files` ({name: text}) written in the folder `top`, and `docs` the
    same in its folder docs/: a tree for a command to scan. Returns `top`."""
    for name, text in files.items():
        (top / name).write_text(text, encoding="utf-8")
    (top / "docs").mkdir()
    for name, text in docs.items():
        (top / "docs" / name).write_text(text, encoding="utf-8")
    return top


def quiet_command(top, *args, **options):
    """The command run quietly in the folder `top`, its output as bytes."""
    return run_program("skorvel_scan", ["-q"] + list(args), cwd=top, text=False, **options)
