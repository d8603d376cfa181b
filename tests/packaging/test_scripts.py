"""The shell scripts: no check that can fail at random.

Under ``set -o pipefail`` a pipeline whose reader stops early (``grep -q``,
``head``, ``sed q``) fails whenever the writer is still writing: it dies of
SIGPIPE and a good result counts as a failure, depending on scheduling.
"""
import os
import re

import pytest

from tests.support.processes import ROOT

EARLY_EXIT_READER = re.compile(
    r"\|\s*(grep\s+(-[a-zA-Z]*[qm]|--quiet|--max-count)|head\b|sed\s+(-n\s+)?'?\d*q)")


def shell_scripts():
    folder = os.path.join(ROOT, "scripts")
    paths = [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".sh")]
    return paths + [os.path.join(ROOT, ".ci", "run")]


@pytest.mark.parametrize("line, flagged", [
    ('unzip -Z1 "$whl" | grep -q "^skorvel"', True),
    ("dpkg -s x 2>/dev/null | grep -qs installed", True),
    ("ls a | head -n 1", True),
    ("ldconfig -p | sed 1q", True),
    ("grep -m1 x <<<\"$listing\"", False),
    ("grep -E x log | sed -n '1,40p'", False),
    ('listing="$(unzip -Z1 "$whl")"', False),
])
def test_the_pattern_is_recognised(line, flagged):
    assert bool(EARLY_EXIT_READER.search(line)) is flagged


@pytest.mark.parametrize("path", shell_scripts(), ids=os.path.basename)
def test_no_pipeline_into_an_early_exit_reader(path):
    with open(path) as fh:
        text = fh.read()
    code = [(n, line) for n, line in enumerate(text.splitlines(), 1)
            if not line.lstrip().startswith("#")]
    hits = ["%s:%d: %s" % (os.path.relpath(path, ROOT), n, line.strip())
            for n, line in code if EARLY_EXIT_READER.search(line)]
    assert not hits, "pipes into a reader that may exit early:\n" + "\n".join(hits)
