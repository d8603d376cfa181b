"""The skorvel-scan command as the tests run it: `python -m skorvel_scan`
in a child process, and the JSON lines it writes."""
import json
import sys

from tests.support.processes import run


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
