"""Which documents the command-line operands name.

A file operand is a document; "-" is standard input; a folder operand
stands for the files under it, walked recursively in sorted order. Inside
a folder, hidden entries (names starting with ".") are left out unless
asked for, and so is every symbolic link, to a file or to a folder alike:
a walk never leaves the tree it was given, nor meets a file twice. Nor
does a walk take what is not a regular file (a FIFO, a socket, a device):
reading one could wait for ever, so each is left out with a warning.
Include and exclude globs (Globs) choose among the files of a walk.
Operands themselves are taken as given, symbolic links included, and one
that is not a regular file is read as a stream, as standard input is.
"""
import fnmatch
import os
import stat
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence

# Told a message: what cannot be read, or what is left out.
Tell = Callable[[str], None]

STDIN = "-"


class Document(object):
    """A document to scan: its name in the output, the path to read (None
    for standard input) and its size when listed (None for a stream:
    standard input or another file that is not a regular one)."""
    __slots__ = ("name", "path", "size")

    def __init__(self, name: str, path: Optional[str], size: Optional[int]) -> None:
        self.name, self.path, self.size = name, path, size


class Globs(object):
    """Which entries of a folder walk are taken: a file when some include
    glob matches it (or none is given) and no exclude glob does; a folder
    unless an exclude glob matches it (its files are then never listed).

    A glob with no "/" is matched against the entry's name, at any depth;
    one with a "/" against its path from the walked folder ("a/b.txt"
    for TOP/a/b.txt). Matching is fnmatch's, case-sensitive: "*" and "?"
    match "/" too, so "src/*.txt" also takes src/x/y.txt."""

    def __init__(self, include: Iterable[str] = (), exclude: Iterable[str] = ()) -> None:
        self.include = list(include)
        self.exclude = list(exclude)

    def __bool__(self) -> bool:
        return bool(self.include or self.exclude)

    def takes_file(self, relative: str, name: str) -> bool:
        if self.include and not _matches(self.include, relative, name):
            return False
        return not _matches(self.exclude, relative, name)

    def takes_folder(self, relative: str, name: str) -> bool:
        return not _matches(self.exclude, relative, name)


def _matches(globs: Sequence[str], relative: str, name: str) -> bool:
    for glob in globs:
        if fnmatch.fnmatchcase(relative if "/" in glob else name, glob.strip("/")):
            return True
    return False


def list_documents(operands: Iterable[str], report: Tell, warn: Optional[Tell] = None,
                   hidden: bool = False, globs: Optional[Globs] = None) -> List[Document]:
    """Documents for the command-line operands, in order, as a list (see
    iter_documents)."""
    return list(iter_documents(operands, report, warn, hidden, globs))


def iter_documents(operands: Iterable[str], report: Tell, warn: Optional[Tell] = None,
                   hidden: bool = False, globs: Optional[Globs] = None) -> Iterator[Document]:
    """Documents for the command-line operands, in order, yielded as they
    are found: a folder is walked lazily, so the first documents can be
    scanned while the rest are still being listed. A path that cannot be
    read is passed to report(message) and left out; a folder that holds no
    document to warn(message). `globs` (Globs) chooses among the files of
    a folder; an operand is always taken."""
    for path in operands:
        if path == STDIN:
            yield Document(STDIN, None, None)
        elif os.path.isdir(path):
            left_out = {"hidden": 0, "link": 0, "glob": 0}
            empty = True
            for doc in walk_folder(path, report, hidden, left_out, warn, globs):
                empty = False
                yield doc
            if empty and warn is not None:
                warn("%s: no document in this folder%s" % (path, _left_out_note(left_out)))
        else:
            named = file_document(path, report)
            if named is not None:
                yield named


def document_sizes(operands: Iterable[str], hidden: bool = False,
                   globs: Optional[Globs] = None) -> Iterator[Optional[int]]:
    """The size of each document iter_documents lists (None for a
    stream), in its order, with nothing reported: for telling the total
    ahead of the listing the scan goes through."""
    for doc in iter_documents(operands, _unreported, None, hidden, globs):
        yield doc.size


def _unreported(message: str) -> None:
    pass


def walk_folder(top: str, report: Tell, hidden: bool = False,
                left_out: Optional[Dict[str, int]] = None, warn: Optional[Tell] = None,
                globs: Optional[Globs] = None) -> Iterator[Document]:
    """The Documents of the regular files under `top`, in sorted order by
    path component, yielded as each folder is read; hidden entries and
    symbolic links left out are counted in `left_out`, other files that
    are not regular ones passed to warn(message). Each folder's entries are
    sorted alone, files and folders by name together, a folder's files in
    its place: the order of all paths sorted by component, with only the
    open folders' entries held. A file costs one lstat, for its size; an
    entry's type needs none. Entries `globs` does not take are counted
    in left_out["glob"]."""
    if left_out is None:
        left_out = {"hidden": 0, "link": 0, "glob": 0}
    left_out.setdefault("glob", 0)
    if not globs:
        globs = None
    start = len(os.path.join(top, ""))  # where an entry's path from `top` begins
    open_folders = [_sorted_entries(top, report)]
    while open_folders:
        entry = next(open_folders[-1], None)
        if entry is None:
            open_folders.pop()
            continue
        if not hidden and entry.name.startswith("."):
            left_out["hidden"] += 1
            continue
        path = entry.path  # the folder's path joined with the name
        try:
            if entry.is_symlink():
                left_out["link"] += 1
                continue
            if entry.is_dir(follow_symlinks=False):
                if globs is not None and not globs.takes_folder(path[start:], entry.name):
                    left_out["glob"] += 1
                    continue
                open_folders.append(_sorted_entries(path, report))
                continue
            if globs is not None and not globs.takes_file(path[start:], entry.name):
                left_out["glob"] += 1
                continue
            info = entry.stat(follow_symlinks=False)
        except OSError as exc:
            report("%s: cannot read: %s, skipped" % (path, exc.strerror or exc))
            continue
        if not stat.S_ISREG(info.st_mode):
            if warn is not None:
                warn("%s: %s, not a regular file: left out" % (path, _kind(info.st_mode)))
            continue
        yield Document(path, path, info.st_size)


def _kind(mode: int) -> str:
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "of file type %o" % stat.S_IFMT(mode)


def _sorted_entries(folder: str, report: Tell) -> "Iterator[os.DirEntry[str]]":
    try:
        with os.scandir(folder) as listing:
            entries = sorted(listing, key=lambda e: e.name)
    except OSError as exc:
        # A folder that cannot be listed is reported, not silently empty.
        report("%s: cannot read: %s, skipped" % (exc.filename or folder, exc.strerror or exc))
        return iter(())
    return iter(entries)


def _left_out_note(left_out: Dict[str, int]) -> str:
    notes: List[str] = []
    if left_out["hidden"]:
        notes.append("hidden entries left out: %d, see --hidden" % left_out["hidden"])
    if left_out["link"]:
        notes.append("symbolic links left out: %d" % left_out["link"])
    if left_out.get("glob"):
        notes.append("left out by --include or --exclude: %d" % left_out["glob"])
    return " (%s)" % "; ".join(notes) if notes else ""


def file_document(path: str, report: Tell) -> Optional[Document]:
    """The Document of a file, or None (reported) when it cannot be read."""
    try:
        info = os.stat(path)
    except OSError as exc:
        report("%s: cannot read: %s, skipped" % (path, exc.strerror or exc))
        return None
    return Document(path, path, info.st_size if stat.S_ISREG(info.st_mode) else None)
