"""The published figures: every block of them in README.md and docs/ is what
`benchmarks/run.py publish` makes of the committed results, and the check
catches a block that drifted or that no results describe. No benchmark
runs; only the committed JSON and the docs are read."""
import json
import os
import sys

import pytest

from tests.support.processes import ROOT, run

PUBLISH = [sys.executable, os.path.join(ROOT, "benchmarks", "run.py"), "publish"]


def test_published_figures_match_the_results():
    proc = run(PUBLISH + ["--check"], timeout=120)
    assert proc.returncode == 0, proc.stderr


def _readme_with(change):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("<!-- figures: real-readme -->")
    end = text.index("<!-- /figures -->", start)
    return text[:start] + change(text[start:end]) + text[end:]


@pytest.mark.parametrize("change, said", [
    # a figure edited by hand, the first row of the table
    (lambda b: b.replace("| native scanner, 1 thread | ", "| native scanner, 1 thread | 1"), "differ"),
    # the block's last line (its source) dropped
    (lambda b: b.rstrip("\n").rsplit("\n", 1)[0] + "\n", "differ"),
    # a block no results describe
    (lambda b: b.replace("figures: real-readme", "figures: real-readme-old"), "unknown block"),
], ids=["edited figure", "source line dropped", "unknown block"])
def test_check_catches_a_drifted_block(tmp_path, change, said):
    doc = tmp_path / "README.md"
    doc.write_text(_readme_with(change), encoding="utf-8")
    before = doc.read_text(encoding="utf-8")
    proc = run(PUBLISH + ["--check", "--docs", str(doc)], timeout=120)
    assert proc.returncode == 1, proc.stderr
    assert said in proc.stderr and "README.md" in proc.stderr, proc.stderr
    assert doc.read_text(encoding="utf-8") == before  # --check writes nothing


def test_publish_rewrites_a_drifted_block(tmp_path):
    doc = tmp_path / "README.md"
    row = "| native scanner, 1 thread | "
    edited = _readme_with(lambda b: b.replace(row, row + "1"))
    doc.write_text(edited, encoding="utf-8")
    assert run(PUBLISH + ["--docs", str(doc)], timeout=120).returncode == 0
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert doc.read_text(encoding="utf-8") == f.read()


def test_a_peer_faster_than_the_scanner_is_said_to_be(tmp_path):
    # hyperscan given half the scanner's time per document on the first list
    with open(os.path.join(ROOT, "benchmarks", "results", "real.json"), encoding="utf-8") as f:
        data = json.load(f)
    times = data["lists"][data["order"][0]]["times"]
    times["hyperscan"]["per-document"] = times["native scanner, 1 thread"]["per-document"] / 2
    results = tmp_path / "results"
    results.mkdir()
    (results / "real.json").write_text(json.dumps(data), encoding="utf-8")
    doc = tmp_path / "README.md"
    doc.write_text("<!-- figures: real-readme -->\n<!-- /figures -->\n", encoding="utf-8")
    proc = run(PUBLISH + ["--docs", str(doc), "--results", str(results)], timeout=120)
    assert proc.returncode == 0, proc.stderr
    per_document = doc.read_text(encoding="utf-8").split("per document it is ")[1].split(";")[0]
    assert "0.50 times the best one" in per_document and "hyperscan at 46k is faster" in per_document


def test_check_names_a_results_file_missing(tmp_path):
    doc = tmp_path / "README.md"
    doc.write_text(_readme_with(lambda b: b), encoding="utf-8")
    empty = tmp_path / "results"
    empty.mkdir()
    proc = run(PUBLISH + ["--check", "--docs", str(doc), "--results", str(empty)], timeout=120)
    assert proc.returncode == 1
    assert "no results file %s" % (empty / "real.json") in proc.stderr, proc.stderr
    assert "Traceback" not in proc.stderr
