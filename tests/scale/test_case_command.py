"""skorvel-scan --case: the policy through the command, its default, a
list that gives a name on several rows, and a policy it does not know."""
import pytest

from tests.support.scan_command import json_lines, scan

PLACES = ("name\tid\nOf\tTR-of\nReading\tUK-rdg\nCambridge\tUK\nCambridge\tMA\nCambridge\tON\n"
          "Cambridge\tNZ\nParis\tFR\nParis\tTX\nclimate change\tQ125928\n")
TEXT = "Of course: of READING in Reading, of Cambridge and PARIS; Climate Change.\n"


@pytest.fixture
def files(tmp_path):
    entities = tmp_path / "places.tsv"
    entities.write_text(PLACES, encoding="utf-8")
    text = tmp_path / "doc.txt"
    text.write_text(TEXT, encoding="utf-8")
    return [str(entities), str(text)]


@pytest.mark.parametrize("options, found", [
    ([], ["Of", "READING", "Reading", "Cambridge", "PARIS", "Climate Change"]),
    (["--case", "smart"], ["Of", "READING", "Reading", "Cambridge", "PARIS", "Climate Change"]),
    (["--case", "exact"], ["Of", "Reading", "Cambridge"]),
    (["--case", "ignore"], ["Of", "of", "READING", "Reading", "of", "Cambridge", "PARIS",
                            "Climate Change"]),
    # No normalisation: the plain find_all scan cannot apply a policy.
    (["--case", "exact", "--normalise", "none"], ["Of", "Cambridge"]),
])
def test_the_policy_decides_the_spans(files, options, found):
    done = scan(options + ["--spans", "--counts"] + files, plain=False)
    assert done.returncode == 0, done.stderr
    (record,) = json_lines(done.stdout)
    spans = record["spans"]
    assert [s["text"] for s in spans] == found
    assert record["entities"] == sorted(set(s["entity"] for s in spans))
    assert record["counts"] == dict((e, sum(1 for s in spans if s["entity"] == e))
                                    for e in record["entities"])
    entities_only = scan(options + files, plain=False)
    assert json_lines(entities_only.stdout)[0]["entities"] == record["entities"]


def test_a_name_on_several_rows_is_one_span_holding_every_row(files):
    done = scan(["--spans", "--counts", "--overlap", "longest"] + files, plain=False)
    (record,) = json_lines(done.stdout)
    cambridge = [s for s in record["spans"] if s["entity"] == "Cambridge"]
    assert len(cambridge) == 1 and cambridge[0]["payload"] == {"id": "UK"}
    assert [row["payload"]["id"] for row in cambridge[0]["rows"]] == ["UK", "MA", "ON", "NZ"]
    assert record["counts"]["Cambridge"] == record["counts"]["Paris"] == 1
    assert "rows" not in [s for s in record["spans"] if s["entity"] == "Reading"][0]


def test_an_unknown_policy_is_a_usage_error(files):
    done = scan(["--case", "Smart"] + files, plain=False)
    assert done.returncode == 2 and done.stdout == b""
    assert b"--case: invalid choice: 'Smart'" in done.stderr and b"Traceback" not in done.stderr


def test_help_states_the_defaults():
    out = scan(["--help"], plain=False).stdout.decode("utf-8")
    assert "(default: smart)" in " ".join(out.split()) and "(default: punctuation" in out
