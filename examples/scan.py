#!/usr/bin/env python3
"""Find known entities in text files.

    python examples/scan.py ENTITY_FILE TEXT_FILE [TEXT_FILE ...]

ENTITY_FILE holds one entity per line (UTF-8; blank lines are skipped). Each
TEXT_FILE (or "-" for standard input) is searched and the entities found in
it are printed, sorted, in the title case the filter reports them in.

The exact set is on by default, so nothing is reported that was not loaded;
--bloom-only turns it off and trades that guarantee for memory, letting Bloom
false positives through at about the --error-rate.
"""
import argparse
import io
import sys
from typing import List, Optional

import skorvel_scan
import skorvel_scan.entities
import skorvel_scan.signals


def read_entities(path: str) -> List[str]:
    with io.open(path, encoding="utf-8") as fh:
        return [line.rstrip("\r\n") for line in fh if line.strip()]


def read_text(path: str) -> str:
    if path == "-":
        return io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8").read()
    with io.open(path, encoding="utf-8") as fh:
        return fh.read()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Report which entities of ENTITY_FILE occur in each TEXT_FILE.")
    parser.add_argument("entity_file", metavar="ENTITY_FILE",
                        help="entities, one per line (UTF-8)")
    parser.add_argument("text_files", metavar="TEXT_FILE", nargs="+",
                        help='text to search (UTF-8); "-" reads standard input')
    parser.add_argument("--error-rate", type=float, default=0.001,
                        help="wanted Bloom false-positive rate (default: 0.001)")
    parser.add_argument("--bloom-only", action="store_true",
                        help="no exact set: less memory, but false positives "
                             "may be reported")
    args = parser.parse_args(argv)

    try:
        entities = read_entities(args.entity_file)
    except (OSError, UnicodeDecodeError) as exc:
        parser.error("cannot read %s: %s" % (args.entity_file, exc))

    try:
        bloom = skorvel_scan.entities.build_filter(entities, args.error_rate, not args.bloom_only)
    except ValueError as exc:  # a rate libbloom cannot size a filter for
        parser.error(str(exc))
    print("loaded %d entities from %s (longest: %s words; error rate %g; %s)"
          % (len(entities), args.entity_file, bloom.sliding_window_max_size,
             args.error_rate,
             "Bloom filter only" if args.bloom_only else "exact set on"))

    status = 0
    for path in args.text_files:
        try:
            text = read_text(path)
        except (OSError, UnicodeDecodeError) as exc:
            print("%s: cannot read: %s" % (path, exc), file=sys.stderr)
            status = 1
            continue
        found = sorted(bloom.find_all(text))
        print()
        print("%s: %d found" % (path, len(found)))
        for name in found:
            print("  " + name)
    return status


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:  # the reader went away (| head)
        skorvel_scan.signals.end_as_unix_filters_do()
    sys.exit(status)
