"""Saved finders as entity files: a saved tagger, a saved gazetteer or a
gazetteer file, known by its first bytes, loaded (a gazetteer file mapped)
in place of reading a list; --save, which writes the finder an entity
file and the options build; and --build, which builds a gazetteer file.

What is saved is what the scan would build: a bare gazetteer (its own
saved form) for a plain list scanned as find_all scans (--normalise none,
no spans, counts or payloads), else a tagger (normalisation, spellings and
payloads beside the gazetteer). Either then scans as the list it was built
from did, with the same scan options."""
import errno
import os
import argparse
import stat
from typing import Callable, Optional, Union

from skorvel_scanner import Gazetteer

from .annotator import Annotator
from .case import IGNORE
from .errors import ScanError
from .arguments import fill_list_defaults
from .finders import Search, load_finder
from .gazetteer_file import MAGIC as FILE_MAGIC
from .gazetteer_file import build_file
from .progress import Progress, plural
from .output import Output
from .tagger import MAGIC as TAGGER_MAGIC
from .tagger import Tagger

GAZETTEER_MAGIC = b"SKVGAZT\n"
_MAGIC_SIZE = max(len(TAGGER_MAGIC), len(GAZETTEER_MAGIC), len(FILE_MAGIC))
# What each kind is called in messages, and the option that builds it.
_KINDS = {"tagger": ("saved tagger", "--save"), "gazetteer": ("saved gazetteer", "--save"),
          "file": ("gazetteer file", "--build")}

# The options that decide how a finder is built, with their values when
# not given: a saved finder was built already, so each given is refused.
# --normalise is checked against the saved tagger's own instead.
BUILD_OPTIONS = (("collapse_whitespace", "--collapse-whitespace", False),
                 ("bloom_only", "--bloom-only", False),
                 ("error_rate", "--error-rate", None),
                 ("window", "--window", None),
                 ("names_column", "--names-column", None),
                 ("format", "--format", None),
                 ("payload_store", "--payload-store", None))


def saved_kind(path: str) -> Optional[str]:
    """"tagger", "gazetteer" or "file" (a gazetteer file) when the regular
    file at `path` starts as that saved form does, else None (a list to
    read)."""
    # Only a regular file is looked into: the first bytes of a FIFO or a
    # device, once read, are gone for the list's reader.
    try:
        if path == "-" or not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, "rb") as fh:
            start = fh.read(_MAGIC_SIZE)
    except OSError:
        return None  # reported by the list's reader, which names the file
    if start.startswith(TAGGER_MAGIC):
        return "tagger"
    if start.startswith(GAZETTEER_MAGIC):
        return "gazetteer"
    if start.startswith(FILE_MAGIC):
        return "file"
    return None


def open_finder(args: argparse.Namespace, warn: Callable[[str], None],
                progress: Optional[Progress] = None) -> Union[Annotator, Search]:
    """The finder of args.entity_file for the command and every tool: a
    saved one opened (load_saved), else the list read and built with the
    options' defaults filled in (load_finder)."""
    kind = saved_kind(args.entity_file)
    if kind is not None:
        return load_saved(args, kind)
    fill_list_defaults(args)
    return load_finder(args, warn, progress)


def load_saved(args: argparse.Namespace, kind: str) -> Union[Annotator, Search]:
    """The finder of the saved `kind` at args.entity_file, for the scan
    options of `args`; ScanError (exit status 2) for a damaged file or an
    option it cannot take."""
    path = args.entity_file
    called, builder = _KINDS[kind]
    given = [flag for name, flag, unset in BUILD_OPTIONS if getattr(args, name) != unset]
    if given:
        raise ScanError("%s is a %s: %s %s how one is built and cannot change it; "
                        "give %s with %s, when it is built"
                        % (path, called, " ".join(given),
                           "decides" if len(given) == 1 else "decide",
                           "it" if len(given) == 1 else "them", builder))
    # A gazetteer file has no other saved form (--build merges it instead);
    # the tools have no --save.
    if kind == "file" and getattr(args, "save", None) is not None:
        raise ScanError("%s is a gazetteer file, built already: --save reads an entity file "
                        "(--build merges gazetteer files)" % path)
    if kind == "file":
        try:
            tagger = Tagger.open(path, args.normalise, args.case)
        except (ValueError, ScanError) as exc:
            # The file's own messages name it.
            raise ScanError(str(exc) if path in str(exc) else "%s: %s" % (path, exc))
        except OSError as exc:
            raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
        return Annotator(tagger, args.spans, args.overlap, args.counts)
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except OSError as exc:
        raise ScanError("%s: cannot read: %s" % (path, exc.strerror or exc))
    if kind == "tagger":
        try:
            tagger = Tagger.from_bytes(data, args.normalise, args.case)
        except (ValueError, ScanError) as exc:
            raise ScanError("%s: %s" % (path, exc))
        return Annotator(tagger, args.spans, args.overlap, args.counts)
    wanted = [flag for flag, on in (("--spans", args.spans), ("--counts", args.counts),
                                    ("--overlap longest", args.overlap != "all"))
              if on]
    if args.normalise is not None and args.normalise != "none":
        wanted.append("--normalise " + args.normalise)
    # A gazetteer keeps no spellings to hold a case policy to: it answers
    # as find_all does, case-blind.
    if args.case is not None and args.case != IGNORE:
        wanted.append("--case " + args.case)
    if wanted:
        raise ScanError("%s is a saved gazetteer, with no normalisation, spellings or payloads: "
                        "%s needs a saved tagger (build one with --save and %s)"
                        % (path, ", ".join(wanted), ", ".join(wanted)))
    try:
        return Search(Gazetteer.from_bytes(data))
    except ValueError as exc:
        raise ScanError("%s: %s" % (path, exc))


def build_from_arguments(args: argparse.Namespace) -> str:
    """--build: the gazetteer file of args.entity_file and the DOCUMENT
    operands (entity files and gazetteer files, merged in order) built at
    args.build with the options of `args`; the line that says what was built.
    ScanError naming the file for what cannot be read or written."""
    inputs = [args.entity_file] + list(args.documents)
    for path in inputs:
        kind = saved_kind(path)
        if kind in ("tagger", "gazetteer"):
            raise ScanError("%s is a %s: --build merges entity files and gazetteer files"
                            % (path, _KINDS[kind][0]))
    try:
        built = build_file(inputs, args.build, names_column=args.names_column,
                           fmt=args.format, normalise=args.normalise, case=args.case,
                           error_rate=args.error_rate, window=args.window, workers=args.jobs,
                           collapse=args.collapse_whitespace)
    except ValueError as exc:
        raise ScanError("%s: cannot build the gazetteer file: %s" % (args.build, exc))
    return ("%s: %s under %s, %s left out, %d bytes, in %.1f s"
            % (args.build, plural(built["rows"], "name", "names"),
               plural(built["keys"], "key", "keys"), plural(built["skipped"], "entity", "entities"),
               built["bytes"], built["seconds"]))


def saved_form(finder: Union[Annotator, Search]) -> bytes:
    """The bytes --save writes for `finder` (a Search or an Annotator)."""
    if isinstance(finder, Search):
        data: bytes = finder.gazetteer.to_bytes()
        return data
    tagger: Tagger = finder.tagger
    return tagger.to_bytes()


def save_finder(finder: Union[Annotator, Search], path: Optional[str]) -> None:
    """Writes the saved form of `finder` to `path` as the command's output
    is written (a file there replaced only once it is whole); ScanError
    naming the file when it cannot be."""
    data = memoryview(saved_form(finder))
    try:
        with Output(path) as fd:
            while data:
                data = data[os.write(fd, data):]
    except OSError as exc:
        if exc.errno == errno.EPIPE:
            raise
        raise ScanError("%s: cannot write: %s" % (path, exc.strerror or exc))
