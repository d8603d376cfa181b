"""The README's examples, run as a user runs them from a clone, print what
the README shows; its links and the docs' point at files that exist."""
import io
import os
import re
import shlex
import sys

import pytest

from tests.support.processes import ROOT, run, run_child

README = os.path.join(ROOT, "README.md")
# Workers and the examples import the package from its source when the build
# dir holds only the native modules.
PATH = [ROOT, os.path.join(ROOT, "python")] + [p for p in sys.path if p]


def blocks():
    """(language, body) of every fenced block of the README, in order."""
    with io.open(README, encoding="utf-8") as fh:
        return re.findall(r"^```(\w*)\n(.*?)^```", fh.read(), re.S | re.M)


def shown_after(index, found):
    """What the README shows a block prints: the block after it when that
    is `text` or `json`, else the block's own last line when a comment."""
    if index + 1 < len(found) and found[index + 1][0] in ("text", "json"):
        return found[index + 1][1]
    last = found[index][1].rstrip("\n").splitlines()[-1]
    return last[2:] + "\n" if last.startswith("# ") else None


def python_examples():
    found = blocks()
    return [pytest.param(body, shown_after(i, found), id="block%d" % i)
            for i, (lang, body) in enumerate(found) if lang == "python"]


@pytest.mark.parametrize("code, shown", python_examples())
def test_python_examples_print_what_the_readme_shows(code, shown):
    assert shown is not None, "a Python example shows no output:\n" + code
    if "import spacy" in code:
        pytest.importorskip("spacy", reason="spaCy is not installed for this interpreter")
    proc = run_child(code, pythonpath=PATH)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == shown


def test_the_command_example_prints_the_json_line_shown():
    found = blocks()
    (index, body), = [(i, b) for i, (lang, b) in enumerate(found)
                      if lang == "sh" and "| skorvel-scan" in b]
    fed, command = body.strip().split(" | ", 1)
    words = shlex.split(command)
    assert words[0] == "skorvel-scan" and shlex.split(fed)[0] == "echo"
    stdin = " ".join(shlex.split(fed)[1:]) + "\n"
    proc = run([sys.executable, "-m", "skorvel_scan"] + words[1:], stdin=stdin, pythonpath=PATH)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == shown_after(index, found)


def test_the_demo_prints_the_spans_the_readme_shows():
    found = blocks()
    (shown,) = [b for lang, b in found if lang == "text" and b.startswith("data/sample_text.txt:")]
    lines = shown.splitlines()
    assert lines[-1].strip() == "..."
    proc = run([sys.executable, os.path.join("examples", "tag.py"), "data/places.tsv",
                "data/sample_text.txt"], pythonpath=PATH)
    assert proc.returncode == 0, proc.stderr
    printed = proc.stdout.splitlines()
    start = printed.index(lines[0])
    assert printed[start:start + len(lines) - 1] == lines[:-1]


CHECK_LINKS = os.path.join(ROOT, "scripts", "check_links.py")


def test_every_relative_link_of_the_readme_and_the_docs_resolves():
    proc = run([sys.executable, CHECK_LINKS, "README.md", "docs"])
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("line, broken", [
    ("[a](there.md)", []),
    ("[a](there.md#part) and ![b](sub/)", []),
    ("[a](missing.md)", ["missing.md"]),
    ("[a](missing.md#part)", ["missing.md#part"]),
    ('[a](missing.md "a title")', ["missing.md"]),
    ("[a](<missing.md>)", ["missing.md"]),
    ("[a](there.md) then [b](gone/x.md)", ["gone/x.md"]),
    ("[a](#anchor) [b](https://example.org/x.md) [c](mailto:x@example.org)", []),
    ("`[a](missing.md)` in code", []),
])
def test_the_link_check_reports_exactly_the_missing_targets(tmp_path, line, broken):
    (tmp_path / "there.md").write_text("x\n")
    (tmp_path / "sub").mkdir()
    page = tmp_path / "page.md"
    page.write_text("# Page\n\n```sh\n[fenced](missing.md)\n```\n\n" + line + "\n")
    proc = run([sys.executable, CHECK_LINKS, str(tmp_path)])
    assert proc.returncode == (1 if broken else 0), proc.stderr
    assert proc.stdout.splitlines() == ["%s:7: %s does not exist" % (page, target) for target in broken]
