#!/usr/bin/env python3
"""Tag text files with the entities of a gazetteer: every occurrence, where it
is, the entity as the file wrote it and its id.

    python examples/tag.py ENTITY_FILE TEXT_FILE [TEXT_FILE ...]

ENTITY_FILE is a plain list (one name per line) or a TSV, CSV or JSON Lines
file with a header, as skorvel-scan reads it (data/places.tsv is one). Each
TEXT_FILE (or "-" for standard input) gives one line per span:

    line:column  text in the file  ->  entity  id
"""
import argparse
import bisect
import io
import signal
import sys
from typing import List, Optional, Sequence

from skorvel_scan import ScanError, Span, Tagger, read_sources


def read_text(path: str) -> str:
    if path == "-":
        return io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8").read()
    with io.open(path, encoding="utf-8") as fh:
        return fh.read()


def line_starts(text: str) -> List[int]:
    starts = [0]
    for number, char in enumerate(text):
        if char == "\n":
            starts.append(number + 1)
    return starts


def show(path: str, text: str, spans: Sequence[Span]) -> None:
    starts = line_starts(text)
    print()
    print("%s: %d spans" % (path, len(spans)))
    for span in spans:
        line = bisect.bisect_right(starts, span.start)
        column = span.start - starts[line - 1] + 1
        where = "%d:%d" % (line, column)
        shown = " ".join(span.text.split())  # a span may cross a line break
        print("  %-7s %-28s -> %s  %s" % (where, shown, span.entity,
                                          (span.payload or {}).get("id", "")))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Show every occurrence of ENTITY_FILE's entities in each TEXT_FILE.")
    parser.add_argument("entity_file", metavar="ENTITY_FILE",
                        help="entities: one per line, or TSV, CSV or JSON Lines with a header")
    parser.add_argument("text_files", metavar="TEXT_FILE", nargs="+",
                        help='text to tag (UTF-8); "-" reads standard input')
    parser.add_argument("--normalise", default="punctuation",
                        help="normalisation of entities and texts alike (default: punctuation)")
    parser.add_argument("--overlap", choices=("all", "longest"), default="longest",
                        help="longest (the default): leftmost-longest spans that do not "
                             "overlap; all: nested and overlapping ones too")
    args = parser.parse_args(argv)

    try:
        tagger = Tagger.from_sources(read_sources(args.entity_file), args.normalise)
    except (ScanError, ValueError) as exc:
        parser.error(str(exc))
    print("loaded %s (normalisation %s)" % (args.entity_file, tagger.normalisation))

    status = 0
    for path in args.text_files:
        try:
            text = read_text(path)
        except (OSError, UnicodeDecodeError) as exc:
            print("%s: cannot read: %s" % (path, exc), file=sys.stderr)
            status = 1
            continue
        show(path, text, tagger.spans(text, args.overlap))
    return status


if __name__ == "__main__":
    # A closed reader (| head) ends the demo quietly, as it would cat.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
