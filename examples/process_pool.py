#!/usr/bin/env python3
"""Scan documents held in memory with a pool of worker processes.

    python examples/process_pool.py [--workers N] ENTITY_FILE DOCUMENT [DOCUMENT ...]

This uses the scanning core of the skorvel-scan command (the skorvel_scan
module, installed with skorvel): each worker receives the filter once (a
forked worker inherits it; a spawned one unpickles one pickle made here),
and texts go out in tasks of about a megabyte, not one by one, so that the
pool's messaging costs little beside the search. For documents in files,
run the command itself, whose workers read their own files:

    skorvel-scan -j 8 ENTITY_FILE docs/ > found.jsonl

--verify also scans in this process and checks that both give the same
results. ENTITY_FILE and the options of what is found (--normalise,
--names-column, ...) are the command's; each DOCUMENT is a
UTF-8 text file or a folder, taken as skorvel-scan takes it (every file
under it, in sorted order, hidden ones and symbolic links left out). A
document that cannot be read is reported and left out (exit status 1).
Prints the throughput, then one line per document.
"""
import argparse
import io
import multiprocessing
import sys
import time
from typing import Any, List, Optional, Set, Tuple

import skorvel_scan
import skorvel_scan.answers
import skorvel_scan.clustertool
import skorvel_scan.decode
import skorvel_scan.documents
import skorvel_scan.saved
import skorvel_scan.signals


def scan_documents(bloom: Any, documents: List[str], workers: Optional[int] = None,
                   start_method: Optional[str] = None,
                   task_bytes: Optional[int] = None) -> List[Set[str]]:
    """The answer of `bloom` (see skorvel_scan.answers) for each text of `documents`, in order."""
    return skorvel_scan.scan_texts(bloom, documents, workers, start_method, task_bytes)


def read_documents(operands: List[str]) -> Tuple[List[str], List[str], bool]:
    """(names, texts) of the documents the operands name ("-": standard
    input), and whether any was left out; what cannot be read is reported
    on standard error."""
    left_out: List[str] = []

    def say(message: str) -> None:
        print("process_pool.py: %s" % message, file=sys.stderr)

    def report(message: str) -> None:
        left_out.append(message)
        say(message)

    names: List[str] = []
    texts: List[str] = []
    for doc in skorvel_scan.documents.list_documents(operands, report, say):
        try:
            if doc.path is None:
                data = sys.stdin.buffer.read()
            else:
                with io.open(doc.path, "rb") as fh:
                    data = fh.read()
            texts.append(skorvel_scan.decode.decode(data))
        except OSError as exc:
            report("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
            continue
        except UnicodeDecodeError as exc:
            report("%s: not valid UTF-8, skipped (%s)" % (doc.name, exc.reason))
            continue
        names.append(doc.name)
    return names, texts, bool(left_out)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("entity_file", metavar="ENTITY_FILE")
    parser.add_argument("documents", metavar="DOCUMENT", nargs="+")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes (default: one per CPU)")
    parser.add_argument("--start-method", default=None,
                        choices=multiprocessing.get_all_start_methods(),
                        help="default: fork where there is fork")
    parser.add_argument("--task-bytes", type=int, default=None,
                        help="text per task (default: about 1 MB, less for a small input)")
    skorvel_scan.clustertool.add_finder_arguments_and_verify(parser)
    args = parser.parse_args(argv)

    try:
        bloom = skorvel_scan.saved.open_finder(args, lambda message: print(
            "process_pool.py: warning: %s" % message, file=sys.stderr))
    except skorvel_scan.ScanError as exc:
        print("process_pool.py: %s" % exc, file=sys.stderr)
        return 2
    names, texts, left_out = read_documents(args.documents)
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6

    start = time.perf_counter()
    results = scan_documents(bloom, texts, args.workers, args.start_method, args.task_bytes)
    seconds = time.perf_counter() - start
    print("%d documents, %.1f MB in %.2f s: %.0f documents/s, %.1f MB/s (pool start included)"
          % (len(texts), megabytes, seconds, len(texts) / max(seconds, 1e-9),
             megabytes / max(seconds, 1e-9)))

    status = 1 if left_out else 0
    if args.verify:
        answer = skorvel_scan.answers.answer_of(bloom)
        same = results == [answer(t) for t in texts]
        print("same as a single-process scan: %s" % ("yes" if same else "NO"))
        status = status if same else 1
    for path, found in zip(names, results):
        print("%s: %s" % (path, ", ".join(sorted(found))))
    return status


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:  # the reader went away (| head)
        skorvel_scan.signals.end_as_unix_filters_do()
    sys.exit(status)
