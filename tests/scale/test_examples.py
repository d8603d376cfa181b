"""The scaling-out examples: a process pool, a Dask cluster and Spark, each
sent the filter once, give the results of a scan in one process."""
import os
import pickle
import shutil
import sys

import pytest

from tests.support.processes import ROOT, assert_program_ok, run

pytestmark = pytest.mark.slow

EXAMPLES = os.path.join(ROOT, "examples")
ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def example_path():
    # Worker processes start afresh and import the example and the scanning
    # module by name (the latter from the build dir, or from its source).
    return [ROOT, EXAMPLES, os.path.join(ROOT, "python")] + [p for p in sys.path if p]


def run_example(argv, folder, text=True):
    """Runs `python <argv>` in `folder` with the examples importable."""
    return run([sys.executable] + argv, pythonpath=example_path(), cwd=folder, text=text, timeout=600)


def run_scaling(group, tmp_path, *params):
    assert_program_ok("tests.child.scaling", group, str(tmp_path), *params,
                      pythonpath=example_path(), timeout=600)


@pytest.mark.parametrize("found", [
    [],
    [set()],
    [set(), {"Paris"}, set()],
    [{""}],                      # a lone empty string is not an empty set
    [{"", "York"}, {"New York", "York"}],
    [{"Zo\u00eb", "S\u00e3o Paulo", "\u6771\u4eac"}],
])
def test_packed_results_round_trip(found):
    import skorvel_scan
    packed = skorvel_scan.cluster.pack_found(found)
    assert skorvel_scan.unpack_found(packed) == found


def test_a_search_packs_what_the_filter_finds():
    import skorvel_scan
    from skorvel_scan.finders import build_search
    search = build_search(["New York", "York", "S\u00e3o Paulo", "ssa", "\u00dfa"])
    texts = ["to new york", "", "s\u00e3o paulo, york", "\u00dfa ssa", "none"]
    filter_ = search.gazetteer.to_filter()
    want = [filter_.find_all(t) for t in texts]
    # A text's names come in no set order: compared as sets.
    for bloom in (search, pickle.dumps(search)):
        assert skorvel_scan.unpack_found(skorvel_scan.find_in_texts_packed(texts, bloom)) == want


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_process_pool_matches_single_process(tmp_path, start_method):
    run_scaling("process_pool", tmp_path, start_method)


def test_dask_matches_single_process(tmp_path):
    pytest.importorskip(
        "distributed",
        reason="dask.distributed is not installed for this interpreter (the test venv lacks it)")
    run_scaling("dask", tmp_path)


def java_version():
    """The major version of the java that Spark would start, or None."""
    java_home = os.environ.get("JAVA_HOME")
    java = os.path.join(java_home, "bin", "java") if java_home else shutil.which("java")
    if not java or not os.path.exists(java):
        return None
    proc = run([java, "-version"], merge_stderr=True, timeout=60)
    # 'openjdk version "17.0.15" ...' or, before 9, '"1.8.0_392"'.
    quoted = proc.stdout.split('"')
    if proc.returncode != 0 or len(quoted) < 2:
        return None
    parts = quoted[1].split(".")
    return int(parts[1] if parts[0] == "1" else parts[0])


def spark_missing():
    """What this interpreter or machine lacks to run Spark locally, or None."""
    missing = []
    try:
        import pyspark
    except ImportError:
        missing.append("PySpark (pip install pyspark; the test scripts install it "
                       "for the default python3 only)")
        pyspark = None
    java = java_version()
    # Spark 4 runs on Java 17 and newer; Spark 3.5 on Java 8 and newer.
    needed = 17 if pyspark is not None and int(pyspark.__version__.split(".")[0]) >= 4 else 8
    if java is None:
        missing.append("Java (no java in JAVA_HOME or on PATH)")
    elif java < needed:
        missing.append("Java %d or newer (found Java %d)" % (needed, java))
    return " and ".join(missing) or None


@pytest.mark.jvm
def test_spark_matches_single_process(tmp_path):
    missing = spark_missing()
    if missing:
        pytest.skip("Spark example not run: this interpreter lacks %s" % missing)
    run_scaling("spark", tmp_path)


@pytest.mark.parametrize("script, needs", [
    ("process_pool.py", None),
    ("dask_scan.py", "distributed"),
])
def test_command_verifies_against_single_process(script, needs, tmp_path):
    if needs:
        pytest.importorskip(
            needs, reason="%s is not installed for this interpreter (the test venv lacks it)" % needs)
    proc = run_example([os.path.join(EXAMPLES, script), "--workers", "2", "--verify",
                        "--case", "ignore", ENTITIES, TEXT, TEXT], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("2 documents,") and "documents/s" in lines[0], lines[0]
    assert lines[1] == "same as a single-process scan: yes"
    assert len(lines) == 4 and lines[2] == lines[3]
    assert "New York City" in lines[2].split(": ", 1)[1].split(", ")


def test_process_pool_takes_folders_like_the_command(tmp_path):
    docs = tmp_path / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "sub" / "b.txt").write_text(u"New York City")
    (docs / "a.txt").write_text(u"Lisbon")
    (docs / ".hidden.txt").write_text(u"York")
    (docs / "latin-1.txt").write_bytes(u"S\u00e3o Paulo".encode("latin-1"))
    proc = run_example([os.path.join(EXAMPLES, "process_pool.py"), "--workers", "2", "--verify",
                        ENTITIES, docs, TEXT], tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr  # one file is not UTF-8
    assert proc.stderr == "process_pool.py: %s: not valid UTF-8, skipped (invalid continuation byte)\n" % (
        docs / "latin-1.txt")
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("3 documents,") and lines[1] == "same as a single-process scan: yes"
    assert [line.split(": ", 1)[0] for line in lines[2:]] == [
        str(docs / "a.txt"), str(docs / "sub" / "b.txt"), TEXT]
    assert lines[2:4] == ["%s: Lisbon" % (docs / "a.txt"),
                          "%s: New York, New York City, York" % (docs / "sub" / "b.txt")]


def tool_missing(tool):
    if tool == "dask_scan.py":
        try:
            import distributed  # noqa: F401
        except ImportError:
            return "dask.distributed is not installed for this interpreter (the test venv lacks it)"
        return None
    return spark_missing()


TOOLS = ["dask_scan.py", pytest.param("spark_scan.py", marks=pytest.mark.jvm)]


@pytest.mark.parametrize("tool", TOOLS)
def test_tools_write_the_commands_json_lines(tool, tmp_path):
    missing = tool_missing(tool)
    if missing:
        pytest.skip("%s not run: this interpreter lacks %s" % (tool, missing))
    with open(TEXT, "rb") as fh:
        text = fh.read()
    (tmp_path / "docs" / "sub").mkdir(parents=True)
    (tmp_path / "docs" / "sub" / "a.txt").write_bytes(text)
    (tmp_path / "docs" / ".hidden").write_bytes(text)
    (tmp_path / "docs" / "big.txt").write_bytes(b"\n".join([text] * 400))  # many tasks
    (tmp_path / "list.txt").write_text(u"docs/sub\n%s\n" % TEXT)
    (tmp_path / "lines.txt").write_bytes(text * 300)
    script = os.path.join(EXAMPLES, tool)
    # Options first, as Python 3.6 needs; the command is given what the list
    # names. The finder's options are the command's, each set of them tried
    # once: the default normalisation, none, and spans with counts.
    for options, operands, listed in (
            (["--from", "list.txt"], ["docs"], ["docs/sub", TEXT]),
            (["--lines", "--normalise", "none"], ["lines.txt", "docs/sub/a.txt"], []),
            (["--from", "list.txt", "--spans", "--counts", "--overlap", "longest",
              "--normalise", "punctuation,casefold"], ["docs"], ["docs/sub", TEXT])):
        proc = run_example([script, "--workers", "2", "-o", "tool.jsonl"] + options
                           + [ENTITIES] + operands, tmp_path, text=False)
        assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
        command_options = [o for o in options if o not in ("--from", "list.txt")]
        command = run_example(["-m", "skorvel_scan", "-j", "2", "-o", "command.jsonl"]
                              + command_options + [ENTITIES] + operands + listed, tmp_path, text=False)
        assert command.returncode == 0, command.stderr
        written = (tmp_path / "tool.jsonl").read_bytes()
        assert written == (tmp_path / "command.jsonl").read_bytes()
        assert written.startswith(b'{"name": "docs/' if listed else b'{"name": "lines.txt", "line": 1,')
        assert (b'"spans": [{"start": ' in written) == ("--spans" in options)


@pytest.mark.parametrize("tool", ["dask_scan.py", "spark_scan.py"])
@pytest.mark.parametrize("args, message", [
    ([ENTITIES, TEXT, "nowhere.txt"], "nowhere.txt: no such file or folder"),
    (["--from", "nowhere.lst", ENTITIES], "nowhere.lst: cannot read: No such file or directory"),
    ([ENTITIES], "no DOCUMENT named (give files or folders, or --from FILE)"),
    (["nowhere.ent", TEXT], "nowhere.ent: cannot read: No such file or directory"),
])
def test_tools_refuse_a_missing_path_before_any_cluster_starts(tool, args, message, tmp_path):
    # No cluster is needed to fail: the message comes alone, with no traceback.
    if tool == "dask_scan.py" and tool_missing(tool):
        pytest.skip("dask_scan.py not run: %s" % tool_missing(tool))
    proc = run_example([os.path.join(EXAMPLES, tool)] + args, tmp_path, text=False)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr.decode("utf-8") == "%s: %s\n" % (tool, message)


@pytest.mark.parametrize("tool", TOOLS)
def test_tools_take_saved_entity_files_as_the_command_does(tool, tmp_path):
    missing = tool_missing(tool)
    if missing:
        pytest.skip("%s not run: this interpreter lacks %s" % (tool, missing))
    shutil.copyfile(TEXT, str(tmp_path / "a.txt"))
    # Both forms on Dask; the file alone on Spark, whose session takes seconds.
    forms = [("--build", "entities.skg"), ("--save", "entities.skvtag")]
    for option, saved in forms if tool == "dask_scan.py" else forms[:1]:
        built = run_example(["-m", "skorvel_scan", option, saved, ENTITIES], tmp_path)
        assert built.returncode == 0, built.stderr
        for name, options in (("tool", ["--spans"]), ("command", ["-j", "2", "--spans"])):
            argv = ([os.path.join(EXAMPLES, tool), "--workers", "2"] if name == "tool"
                    else ["-m", "skorvel_scan"])
            proc = run_example(argv + ["-o", name + ".jsonl"] + options + [saved, "a.txt"],
                               tmp_path, text=False)
            assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
        written = (tmp_path / "tool.jsonl").read_bytes()
        assert written == (tmp_path / "command.jsonl").read_bytes()
        assert b'"spans": [{"start": ' in written
        # An option of how the list is built is refused, as by the command.
        proc = run_example([os.path.join(EXAMPLES, tool), "--error-rate", "0.01", saved, "a.txt"],
                           tmp_path)
        assert proc.returncode == 2 and "--error-rate" in proc.stderr and "Traceback" not in proc.stderr
