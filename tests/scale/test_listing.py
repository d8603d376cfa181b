"""The command's listing streams into tasks: a folder is walked as it is
scanned, in the order of all its paths sorted by component, and the first
task is planned after only a few documents of an endless listing."""
import itertools
import os

import skorvel_scan
from skorvel_scan import documents
from skorvel_scan.plan import plan_tasks


def make_tree(top, names):
    for name in names:
        path = os.path.join(str(top), *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write("x" * len(name))


def test_walk_gives_the_sorted_order_of_all_paths(tmp_path):
    # Names that sort differently whole and by component: "a-b" < "a/x"
    # as strings, but the folder "a" comes first by component.
    make_tree(tmp_path, ["a-b", "a/x", "a/b/c", "a.txt", "ab/z", "A", "a b/1", "\u00e9/e", "b",
                         ".hidden/h", "a/.h"])
    every = []
    for folder, dirs, files in os.walk(str(tmp_path)):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        every.extend(os.path.join(folder, f) for f in files if not f.startswith("."))
    every.sort(key=lambda p: p.split(os.sep))
    reported = []
    docs = skorvel_scan.documents.list_documents([str(tmp_path)], reported.append)
    assert [d.name for d in docs] == every and reported == []
    assert [d.size for d in docs] == [os.path.getsize(p) for p in every]


def test_walk_yields_before_it_has_listed_the_whole_tree(tmp_path, monkeypatch):
    make_tree(tmp_path, ["a/1"] + ["b%d/%d" % (i, j) for i in range(20) for j in range(3)])
    listed = []
    real = os.scandir

    def scandir(path):
        listed.append(path)
        return real(path)

    monkeypatch.setattr(documents.os, "scandir", scandir)
    walk = skorvel_scan.documents.iter_documents([str(tmp_path)], lambda message: None)
    first = next(walk)
    assert first.name == os.path.join(str(tmp_path), "a", "1")
    assert len(listed) == 2  # the top and "a" only
    assert len(list(walk)) == 60 and len(listed) == 22


def test_first_task_is_planned_after_a_few_documents_of_an_endless_listing():
    taken = []

    def endless():
        for number in itertools.count():
            taken.append(number)
            yield skorvel_scan.documents.Document("d%d" % number, "d%d" % number, 1000)

    tasks = plan_tasks(endless(), False, None, 4, 8)
    first = next(tasks)
    # About one first-round task (64 kB) of documents was listed.
    assert len(first.documents) == 65 and len(taken) == 66
    sizes = [sum(1 for _ in next(tasks).documents) for _ in range(40)]
    # Tasks grow round by round (8 workers) to about a megabyte.
    assert sizes[6] == 65 and sizes[7] == 131 and sizes[-1] == 1048
