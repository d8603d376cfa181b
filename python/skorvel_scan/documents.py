"""Which documents the command-line operands name.

A file operand is a document; "-" is standard input; a folder operand
stands for the files under it, walked recursively in sorted order. Inside
a folder, hidden entries (names starting with ".") are left out unless
asked for, and so is every symbolic link, to a file or to a folder alike:
a walk never leaves the tree it was given, nor meets a file twice. Operands
themselves are taken as given, symbolic links included.
"""
import os

STDIN = "-"


class Document(object):
    """A document to scan: its name in the output, the path to read (None
    for standard input) and its size when listed (None for standard input)."""
    __slots__ = ("name", "path", "size")

    def __init__(self, name, path, size):
        self.name, self.path, self.size = name, path, size


def list_documents(operands, report, warn=None, hidden=False):
    """Documents for the command-line operands, in order. A path that
    cannot be read is passed to report(message) and left out; a folder
    that holds no document to warn(message)."""
    docs = []
    for path in operands:
        if path == STDIN:
            docs.append(Document(STDIN, None, None))
        elif os.path.isdir(path):
            files, left_out = walk_folder(path, report, hidden)
            if not files and warn is not None:
                warn("%s: no document in this folder%s" % (path, _left_out_note(left_out)))
            docs.extend(file_document(p, report) for p in files)
        else:
            docs.append(file_document(path, report))
    return [d for d in docs if d is not None]


def walk_folder(top, report, hidden=False):
    """The files under `top` in sorted order (by path component), and how
    many hidden entries and symbolic links were left out."""
    found = []
    left_out = {"hidden": 0, "link": 0}

    def kept(folder, name):
        if not hidden and name.startswith("."):
            left_out["hidden"] += 1
            return False
        if os.path.islink(os.path.join(folder, name)):
            left_out["link"] += 1
            return False
        return True

    # A folder that cannot be listed is reported, not silently empty.
    for folder, dirs, files in os.walk(top, onerror=lambda e: report(
            "%s: cannot read: %s, skipped" % (e.filename, e.strerror))):
        dirs[:] = sorted(d for d in dirs if kept(folder, d))
        found.extend(os.path.join(folder, f) for f in files if kept(folder, f))
    found.sort(key=lambda p: p.split(os.sep))
    return found, left_out


def _left_out_note(left_out):
    notes = []
    if left_out["hidden"]:
        notes.append("hidden entries left out: %d, see --hidden" % left_out["hidden"])
    if left_out["link"]:
        notes.append("symbolic links left out: %d" % left_out["link"])
    return " (%s)" % "; ".join(notes) if notes else ""


def file_document(path, report):
    """The Document of a file, or None (reported) when it cannot be read."""
    try:
        size = os.stat(path).st_size
    except OSError as exc:
        report("%s: cannot read: %s, skipped" % (path, exc.strerror or exc))
        return None
    return Document(path, path, size)
