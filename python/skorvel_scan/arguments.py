"""The options the command and the example tools share, and their types."""
import argparse
from typing import List, Optional

from . import defaults
from .case import CASES

from .sources import FORMATS
from .spans import OVERLAPS


def positive_int(value: str) -> int:
    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % value)
    if number < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %r" % value)
    return number


def error_rate(value: str) -> float:
    try:
        rate = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % value)
    if not 0.0 < rate < 1.0:
        raise argparse.ArgumentTypeError("must be between 0 and 1 (exclusive): %r" % value)
    return rate


# The options of how a list is built whose defaults are not their unset
# values: parsed as None when not given, so that a saved ENTITY_FILE can
# refuse one that is given; fill_list_defaults sets them for a list.
LIST_DEFAULTS = {"normalise": defaults.NORMALISE, "error_rate": 0.001, "case": defaults.CASE}


def fill_list_defaults(args: argparse.Namespace) -> None:
    """The defaults of LIST_DEFAULTS, for those not given: ENTITY_FILE is a list."""
    for name, value in LIST_DEFAULTS.items():
        if getattr(args, name) is None:
            setattr(args, name, value)


def add_finder_arguments(parser: argparse.ArgumentParser) -> None:
    """The options that choose what is found and how, for the command and
    every tool: one list, so that they all read entity files alike (the
    options of LIST_DEFAULTS parse as None when not given)."""
    parser.add_argument("--collapse-whitespace", action="store_true",
                        help="turn every run of whitespace inside an entity into one space, "
                             "so that entities written with tabs or double spaces are found")
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: less memory and a smaller filter to send, but "
                             "Bloom false positives may be reported, at most at about the "
                             "error rate")
    parser.add_argument("--error-rate", type=error_rate, default=0.001, metavar="RATE",
                        help="wanted Bloom false-positive rate per tested run of words "
                             "(default: 0.001)")
    parser.add_argument("--window", type=positive_int, default=None, metavar="WORDS",
                        help="test runs of at most WORDS words (default: the window, the "
                             "longest entity's word count); faster, but longer entities are "
                             "not found")
    parser.add_argument("--normalise", "--normalize", default=defaults.NORMALISE, metavar="MODES",
                        help="normalisation of entities and documents alike, modes joined by "
                             "commas, from punctuation, casefold, nfkc, accents; or none "
                             "(default: %s, for prose)" % defaults.NORMALISE)
    parser.add_argument("--case", choices=CASES, default=defaults.CASE,
                        help="ignore: any case; exact: as the entity is written; smart: the "
                             "entity's capitals must be capitals, its small letters match "
                             "either (\"Of\" finds \"Of\" and \"OF\", not \"of\") "
                             "(default: %s)" % defaults.CASE)
    parser.add_argument("--names-column", metavar="COLUMN", default=None,
                        help='the column of the names in a TSV, CSV or JSON Lines entity file '
                             '(default: "name"); other columns are the payload')
    parser.add_argument("--format", choices=FORMATS, default=None,
                        help="the entity file's format (default: by its suffix)")
    parser.add_argument("--payload-store", metavar="FILE", default=None,
                        help="keep the payloads in an SQLite file built at FILE instead of "
                             "in memory (for very large lists)")
    parser.add_argument("--spans", action="store_true",
                        help="list every occurrence in each JSON line")
    parser.add_argument("--overlap", choices=OVERLAPS, default="all",
                        help="all: every occurrence, nested and overlapping ones too (the "
                             "default); longest: leftmost-longest ones that do not overlap")
    parser.add_argument("--counts", action="store_true",
                        help="add each entity's number of occurrences to each JSON line")
    parser.set_defaults(**dict.fromkeys(LIST_DEFAULTS))


def add_document_arguments(parser: argparse.ArgumentParser, documents_help: str) -> None:
    """The operands, and the options of which documents are scanned and
    where their lines go, for the command and the cluster tools."""
    # Optional here and checked in parse_arguments: argparse would otherwise
    # call the optional DOCUMENT required too when ENTITY_FILE is missing.
    parser.add_argument("entity_file", metavar="ENTITY_FILE", nargs="?",
                        help="entities, one per line (UTF-8), or a TSV, CSV or JSON Lines file")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="*", help=documents_help)
    parser.add_argument("-o", "--output", metavar="FILE",
                        help='write the JSON lines to FILE ("-": standard output); a file '
                             "there is written only once the scan has finished, keeping its "
                             "mode, owner and links; a device or a FIFO is written to straight")
    parser.add_argument("--lines", action="store_true",
                        help="every line of every input is a document of its own")
    parser.add_argument("--hidden", action="store_true",
                        help='also scan hidden files and folders (names starting with ".") '
                             "inside folders")


def parse_arguments(parser: argparse.ArgumentParser,
                    argv: Optional[List[str]] = None) -> argparse.Namespace:
    """The arguments of a parser given add_document_arguments."""
    # Options may follow the operands (Python 3.7 and newer).
    args: argparse.Namespace = getattr(parser, "parse_intermixed_args", parser.parse_args)(argv)
    if args.entity_file is None:
        parser.error("the following arguments are required: ENTITY_FILE")
    return args
