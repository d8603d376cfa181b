"""--include and --exclude in folder walks: a glob with no "/" matches a
name at any depth, one with a "/" the path from the walked folder; an
exclude wins and prunes a folder; an operand is always read."""
import pytest

from skorvel_scan.documents import Globs, iter_documents
from tests.support.processes import failure, run_program

FILES = ["a.txt", "b.md", "notes/c.txt", "notes/d.md", "notes/old/e.txt", "old/f.txt",
         "src/g.txt", "src/x/h.txt", "A.TXT"]


@pytest.fixture
def tree(tmp_path):
    for name in FILES:
        path = tmp_path / "top" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("Paris\n")
    return tmp_path


def walked(tree, include=(), exclude=()):
    reports = []
    docs = iter_documents([str(tree / "top")], reports.append, reports.append, False,
                          Globs(include, exclude))
    start = len(str(tree / "top")) + 1
    names = [doc.name[start:] for doc in docs]
    return names, reports


# (includes, excludes, the files walked)
CASES = [
    ([], [], ["A.TXT", "a.txt", "b.md", "notes/c.txt", "notes/d.md", "notes/old/e.txt",
              "old/f.txt", "src/g.txt", "src/x/h.txt"]),
    (["*.txt"], [], ["a.txt", "notes/c.txt", "notes/old/e.txt", "old/f.txt", "src/g.txt",
                     "src/x/h.txt"]),                                  # a name, at any depth
    (["*.md", "*.TXT"], [], ["A.TXT", "b.md", "notes/d.md"]),           # any include; case kept
    ([], ["*.txt"], ["A.TXT", "b.md", "notes/d.md"]),
    ([], ["old"], ["A.TXT", "a.txt", "b.md", "notes/c.txt", "notes/d.md", "src/g.txt",
                   "src/x/h.txt"]),                                    # a folder's name, at any depth
    ([], ["/old"], ["A.TXT", "a.txt", "b.md", "notes/c.txt", "notes/d.md", "notes/old/e.txt",
                    "src/g.txt", "src/x/h.txt"]),                      # a path: the top's folder only
    (["notes/*"], [], ["notes/c.txt", "notes/d.md", "notes/old/e.txt"]),  # "*" matches "/" too
    (["src/*.txt"], [], ["src/g.txt", "src/x/h.txt"]),
    (["src/**/*.txt"], [], ["src/x/h.txt"]),                            # "**" is fnmatch's "*"
    (["*.txt"], ["notes/*", "g.txt"], ["a.txt", "old/f.txt", "src/x/h.txt"]),  # exclude wins
    (["?.md"], [], ["b.md", "notes/d.md"]),
    (["[ab].*"], [], ["a.txt", "b.md"]),
    (["nothing"], [], []),
]


@pytest.mark.parametrize("include, exclude, expected", CASES)
def test_globs_choose_the_files_of_a_walk(tree, include, exclude, expected):
    names, _ = walked(tree, include, exclude)
    assert names == expected


@pytest.mark.parametrize("include, exclude, left_out", [
    (["*.pdf"], [], 9),              # includes leave folders to be entered: every file counts
    ([], ["notes", "old", "src", "*.*"], 6),  # three folders not entered, three files
])
def test_a_walk_left_empty_by_globs_says_how_many_were_left_out(tree, include, exclude, left_out):
    names, reports = walked(tree, include, exclude)
    assert names == []
    assert reports == ["%s: no document in this folder (left out by --include or --exclude: %d)"
                       % (tree / "top", left_out)]


def test_the_command_reads_operands_whatever_the_globs(tree):
    (tree / "e.txt").write_text("Paris\n")
    proc = run_program("skorvel_scan", ["-q", "-j", "1", "-g", "*.md", "--exclude", "notes",
                                        "--normalise", "none", "e.txt", "top", "top/a.txt",
                                        "top/notes/c.txt"], cwd=tree)
    assert proc.returncode == 0 and proc.stderr == "", failure(proc)
    names = [line.split('"')[3] for line in proc.stdout.splitlines()]
    assert names == ["top/b.md", "top/a.txt", "top/notes/c.txt"]
