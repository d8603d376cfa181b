"""--build and gazetteer files as ENTITY_FILE: a file built once scans exactly
as its entity file does with the same options; what cannot be built or
opened is one line naming it, exit status 2, and nothing is left behind."""
import errno
import os
import signal
import time

import pytest

from tests.support.processes import finish, run_program, start_program

pytestmark = pytest.mark.slow

TSV = ("name\tid\tkind\nNew York\t1\tcity\nNew York\t2\tstate\nYork\t3\tcity\n"
       "St. Louis\t4\tcity\nParis\t5\nS\u00e3o Paulo\t6\tcity\nOF\t7\tword\n...\t8\tnone\n"
       "New York City\t9\tcity\n")
JSONL = '{"name": "New York", "id": 1}\n{"name": "York", "tags": ["a"]}\n{"name": "Of"}\n'
TEXTS = {
    "a.txt": "From New York City to St.Louis, then (Paris) and york.\n",
    "b.txt": "S\u00e3o Paulo, SAO PAULO; of OF Of\n" * 3,
    "c.txt": "nothing here\n",
    "d.txt": "new york " * 400 + "\n",  # more than one task at -j 2
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    top = tmp_path_factory.mktemp("gazetteer_files")
    (top / "names.tsv").write_text(TSV, encoding="utf-8")
    (top / "names.jsonl").write_text(JSONL, encoding="utf-8")
    docs = top / "docs"
    docs.mkdir()
    for name, text in TEXTS.items():
        (docs / name).write_text(text, encoding="utf-8")
    return top


def command(top, *args, **options):
    return run_program("skorvel_scan", ["-q"] + list(args), cwd=top, text=False, **options)


def ok(proc):
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    return proc


@pytest.mark.parametrize("entities, build, jobs, scan", [
    ("names.tsv", [], "1", []),
    ("names.tsv", [], "1", ["--spans", "--counts"]),
    ("names.tsv", ["--case", "exact"], "2", ["--spans", "--overlap", "longest", "-j", "2"]),
    ("names.tsv", ["--normalise", "none", "--case", "ignore", "--window", "2"], "1", ["--spans"]),
    ("names.tsv", ["--normalise", "casefold,accents", "--collapse-whitespace"], "2", ["--lines"]),
    ("names.jsonl", ["--error-rate", "0.01"], "1", ["--spans"]),
])
def test_a_built_file_scans_as_its_entity_file(tree, entities, build, jobs, scan):
    said = ok(command(tree, "--build", "built.skg", "-j", jobs, *(build + [entities])))
    said = said.stderr.decode("utf-8")
    assert said.count("\n") == 1 and said.startswith("skorvel-scan: built.skg: ") and " names " in said
    options = build
    direct = ok(command(tree, *(options + scan + [entities, "docs"]))).stdout
    opened = ok(command(tree, *(scan + ["built.skg", "docs"]))).stdout
    assert opened == direct and b'"entities": ["' in direct


def test_a_built_file_read_from_standard_input(tree):
    ok(command(tree, "--build", "stdin.skg", "--format", "tsv", "-", stdin=TSV.encode("utf-8")))
    assert (ok(command(tree, "--spans", "stdin.skg", "docs")).stdout
            == ok(command(tree, "--spans", "names.tsv", "docs")).stdout)


def test_parts_built_apart_merge_into_the_file_of_the_whole(tree):
    lines = TSV.splitlines(True)
    (tree / "part-1.tsv").write_text("".join(lines[:4]), encoding="utf-8")
    (tree / "part-2.tsv").write_text(lines[0] + "".join(lines[4:]) + "New York\t10\tlast\n",
                                     encoding="utf-8")
    (tree / "whole.tsv").write_text(TSV + "New York\t10\tlast\n", encoding="utf-8")
    ok(command(tree, "--build", "part-1.skg", "part-1.tsv"))
    ok(command(tree, "--build", "part-2.skg", "-j", "2", "part-2.tsv"))
    whole = ok(command(tree, "--spans", "whole.tsv", "docs")).stdout
    for parts in (["part-1.skg", "part-2.skg"], ["part-1.skg", "part-2.tsv"],
                  ["part-1.tsv", "part-2.skg"]):
        said = ok(command(tree, "--build", "merged.skg", *parts)).stderr.decode("utf-8")
        assert " 9 names under 7 keys, 1 entity left out" in said, said
        assert ok(command(tree, "--spans", "merged.skg", "docs")).stdout == whole, parts
    assert b'"payload": {"id": "10", "kind": "last"}' in whole


def one_line_refusal(proc, *said):
    err = proc.stderr.decode("utf-8", "replace")
    assert proc.returncode == 2 and proc.stdout == b"", err
    assert "Traceback" not in err and err.count("\n") == 1 or err.startswith("usage:"), err
    for part in said:
        assert part in err, err


@pytest.mark.parametrize("args, said", [
    (["--build", "out.skg", "missing.tsv"], ["missing.tsv: cannot read"]),
    (["--build", "out.skg", "bad.tsv"], ["bad.tsv: line 3 is not valid UTF-8"]),
    (["--build", "out.skg", "--names-column", "title", "names.tsv"], ["has no column 'title'"]),
    (["--build", "no/such/out.skg", "names.tsv"], ["skorvel-scan: no/such/out.skg: cannot write"]),
    (["--build", "docs", "names.tsv"], ["docs: cannot write: a gazetteer file is a regular file"]),
    (["--build", "out.skg", "-o", "x.jsonl", "names.tsv"], ["-o has nothing to write"]),
    (["--build", "out.skg", "--bloom-only", "names.tsv"], ["--bloom-only does not apply"]),
    (["--build", "out.skg", "--payload-store", "p.db", "names.tsv"], ["--payload-store"]),
    (["--build", "out.skg", "--save", "x.skv", "names.tsv"], ["--save writes another form"]),
    (["--save", "x.skv", "good.skg"], ["good.skg is a gazetteer file, built already: --save"]),
    (["--build", "out.skg", "good.skg", "saved.skv"], ["saved.skv is a saved tagger: --build "
                                                       "merges"]),
    (["--build", "out.skg", "--normalise", "none", "names.tsv", "good.skg"],
     ["good.skg: a gazetteer file built with normalisation 'punctuation' cannot be merged"]),
    (["--build", "out.skg", "names.tsv", "good.skg", "names.jsonl", "ids.tsv"],
     ["ids.tsv: its columns (code) are not those of names.tsv (id, kind)"]),
    (["--names-column", "id", "good.skg", "docs"], ["--names-column decides how one is built",
                                                    "with --build"]),
    (["--normalise", "none", "good.skg", "docs"], ["good.skg: this gazetteer file was built with "
                                                   "normalisation 'punctuation'"]),
    (["--case", "exact", "good.skg", "docs"], ["built with case policy 'smart'"]),
    (["cut.skg", "docs"], ["cut.skg"]),
])
def test_what_cannot_be_built_or_opened_is_one_line(tree, args, said):
    (tree / "bad.tsv").write_bytes(b"name\tid\nParis\t1\nRome\t\xff\n")
    (tree / "ids.tsv").write_bytes(b"name\tcode\nParis\t1\n")
    if not (tree / "good.skg").exists():
        ok(command(tree, "--build", "good.skg", "names.tsv"))
        ok(command(tree, "--save", "saved.skv", "names.tsv"))
        data = (tree / "good.skg").read_bytes()
        (tree / "cut.skg").write_bytes(data[:len(data) // 2])
    before = sorted(os.listdir(str(tree)))
    one_line_refusal(command(tree, *args), *said)
    assert sorted(os.listdir(str(tree))) == before


def waited(done, what, timeout=60):
    """Waits until done() holds, polling; fails naming `what` after `timeout` s."""
    deadline = time.time() + timeout
    while not done():
        assert time.time() < deadline, "no %s within %d s" % (what, timeout)
        time.sleep(0.05)


def open_writer(fifo, proc):
    """The FIFO's write end, once the command has opened it to read."""
    opened = []

    def reader_there():
        assert proc.poll() is None, finish(proc).stderr
        try:
            opened.append(os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK))
        except OSError as exc:
            if exc.errno != errno.ENXIO:
                raise
        return bool(opened)
    waited(reader_there, "reader of the FIFO")
    os.set_blocking(opened[0], True)
    return opened[0]


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_build_ended_by_a_signal_leaves_nothing_behind(tmp_path, jobs):
    fifo = tmp_path / "names.tsv"
    os.mkfifo(str(fifo))
    (tmp_path / "out.skg").write_bytes(b"earlier")
    proc = start_program("skorvel_scan", ["-q", "--build", "out.skg", "-j", jobs, "names.tsv"],
                         cwd=tmp_path, new_group=True)
    writer = open_writer(fifo, proc)
    try:
        # More rows than a batch: a run file is written while the rest is awaited.
        rows = "".join("Place %d\t%d\n" % (n, n) for n in range(300000))
        os.write(writer, ("name\tid\n" + rows).encode("ascii"))

        def a_run_written():
            return any(name.endswith(".runs") and os.listdir(str(tmp_path / name))
                       for name in os.listdir(str(tmp_path)))
        waited(a_run_written, "run file")
        proc.send_signal(signal.SIGTERM)
        done = finish(proc)
    finally:
        os.close(writer)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert (done.returncode, done.stderr) == (143, b"skorvel-scan: stopped by SIGTERM\n")
    assert sorted(os.listdir(str(tmp_path))) == ["names.tsv", "out.skg"]
    assert (tmp_path / "out.skg").read_bytes() == b"earlier"
