"""Input the command cannot read, as root meets it too (no permission bits
to lean on): a folder too deep to list and a file too deep to stat, a
standard input that is not open for reading, a socket named as a document.
Each is reported by name and skipped, the documents around it are scanned
and the status is 1; never a traceback."""
import gzip
import json
import os
import socket
import sys

import pytest

from tests.support.processes import failure, run

ENTITIES = b"Paris\n"
# Every mode the reading goes through: whole in this process, whole by
# workers, by lines here, by lines read again by the workers.
MODES = [["-j", "1"], ["-j", "2"], ["-j", "1", "--lines"], ["-j", "2", "--lines"]]


def scan(tmp_path, options, operands, stdin_redirect=None):
    """The command run in `tmp_path`; `stdin_redirect`: a shell redirection
    of its standard input (such as "0>file")."""
    argv = [sys.executable, "-m", "skorvel_scan", "-q", "--normalise", "none"] + options + [
        "entities.txt"] + operands
    if stdin_redirect is not None:
        argv = ["sh", "-c", 'r=$1; shift; eval "exec \\"\\$@\\" $r"', "sh", stdin_redirect] + argv
    return run(argv, cwd=tmp_path)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "entities.txt").write_bytes(ENTITIES)
    (tmp_path / "ok.txt").write_bytes(b"paris\n")
    return tmp_path


def names_of(proc):
    assert "Traceback" not in proc.stderr, failure(proc)
    return [json.loads(line)["name"] for line in proc.stdout.splitlines()]


def deep_tree(top):
    """Folders nested until a path under the last one is longer than the
    system takes, from `top`'s parent, where the command runs: the last one
    is listed, but its file cannot be stat'd nor its sub-folder listed.
    Returns the paths (from `top`'s parent) of the last folder, that file
    and that sub-folder."""
    name = "d" * 200
    os.mkdir(str(top))
    fd = os.open(str(top), os.O_RDONLY)
    relative = os.path.basename(str(top))
    try:
        while len(relative) + 1 + 250 < 4096:
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            relative += "/" + name
        for file_name in ("a.txt", "f" * 250):
            with open(os.open(file_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as fh:
                fh.write("paris")
        os.mkdir("g" * 250, dir_fd=fd)
    finally:
        os.close(fd)
    return relative, relative + "/" + "f" * 250, relative + "/" + "g" * 250


@pytest.mark.parametrize("options", MODES)
def test_a_file_and_a_folder_too_deep_to_read_are_reported_by_name(folder, options):
    last, deep_file, deep_folder = deep_tree(folder / "tree")
    proc = scan(folder, options, ["ok.txt", "tree", "ok.txt"])
    assert proc.returncode == 1, failure(proc)
    assert names_of(proc) == ["ok.txt", last + "/a.txt", "ok.txt"]
    assert proc.stderr.splitlines() == [
        "skorvel-scan: %s: cannot read: File name too long, skipped" % deep_file,
        "skorvel-scan: %s: cannot read: File name too long, skipped" % deep_folder,
        "skorvel-scan: 2 documents skipped"]


@pytest.mark.parametrize("options", MODES + [["-j", "2", "--spans"]])
def test_standard_input_open_only_for_writing_is_reported(folder, options):
    proc = scan(folder, options, ["ok.txt", "-", "ok.txt"], stdin_redirect="0>written")
    assert proc.returncode == 1, failure(proc)
    assert names_of(proc) == ["ok.txt", "ok.txt"]
    assert proc.stderr.splitlines() == ["skorvel-scan: -: cannot read: Bad file descriptor, skipped",
                                        "skorvel-scan: 1 document skipped"]
    assert (folder / "written").read_bytes() == b""


@pytest.mark.parametrize("options", MODES)
def test_a_socket_named_as_a_document_is_reported(folder, monkeypatch, options):
    listener = socket.socket(socket.AF_UNIX)
    monkeypatch.chdir(str(folder))  # a socket's path may be too long for it
    listener.bind("sock")
    monkeypatch.undo()
    try:
        proc = scan(folder, options, ["ok.txt", "sock", "ok.txt"])
    finally:
        listener.close()
    assert proc.returncode == 1, failure(proc)
    assert names_of(proc) == ["ok.txt", "ok.txt"]
    assert proc.stderr.splitlines() == [
        "skorvel-scan: sock: cannot read: No such device or address, skipped",
        "skorvel-scan: 1 document skipped"]


@pytest.mark.parametrize("options", MODES)
def test_damaged_compressed_data_on_standard_input_is_reported(folder, options):
    packed = gzip.compress(b"paris " * 50000)
    (folder / "cut.gz").write_bytes(packed[:len(packed) // 2])
    proc = scan(folder, options, ["ok.txt", "-", "ok.txt"], stdin_redirect="<cut.gz")
    assert proc.returncode == 1, failure(proc)
    assert names_of(proc)[0] == names_of(proc)[-1] == "ok.txt"
    assert proc.stderr.splitlines()[-1] == "skorvel-scan: 1 document skipped"
    [said] = [line for line in proc.stderr.splitlines() if line.startswith("skorvel-scan: -:")]
    assert said.startswith("skorvel-scan: -: damaged gzip data") and said.endswith(", skipped")
