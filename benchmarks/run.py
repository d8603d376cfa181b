#!/usr/bin/env python3
"""skorvel's benchmarks: one command, one sub-command per study.

    python3 benchmarks/run.py SUBCOMMAND [options]     # SUBCOMMAND --help: its options

Reports and plots go to benchmarks/results/ (a --quick run's to
benchmarks/out/, not committed); the scanner's checks print theirs.
Fetched data is cached in benchmarks/cache/ and never committed.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import BENCH_BUILD, BENCH_VENV  # noqa: E402

# (name, module, how it runs, one line for --help). How it runs: "suite"
# (.venv/bench, build/bench), "scanner" (this interpreter, the module from
# PYTHONPATH or else build/bench), "venv" (.venv/bench, no build), "own"
# (it sets itself up), "plain" (this interpreter, nothing built).
COMMANDS = (
    ("real", "suite", "suite", "real data: the peers against skorvel on Debian's package descriptions"),
    ("generated", "suite", "suite",
     "generated corpus: find_all, loading, memory, false positives against the floor"),
    ("study", "suite", "suite", "generated corpus: the peers against skorvel by gazetteer size"),
    ("all", "suite", "suite", "real, generated and study in turn, each writing its own report (hours)"),
    ("profile", "suite", "suite", "generated corpus: a perf profile of find_all"),
    ("scanner-check", "scanner_check", "scanner",
     "real data: the native scanner against find_all on every description"),
    ("scanner-quick", "scanner_quick", "scanner",
     "generated corpus: the scanner's tests per word, speed, threads, memory"),
    ("threads", "scanner_threads", "scanner", "real data: scan_many on k threads against k processes"),
    ("real-text", "real_text", "scanner",
     "real data: what normalisation, spans and the spaCy component cost and find"),
    ("pickle-sizes", "pickle_sizes", "scanner",
     "generated corpus: a filter's pickled size, Bloom only and with the exact set, and its (un)pickling"),
    ("scale-out", "scale_out", "own",
     "real data, repeated: skorvel-scan -j N, Dask and Spark against the ceiling"),
    ("gazetteer-file", "gazetteer_file", "own",
     "combined real names, 1M to 100M: the gazetteer file's build, open, scan, sharing, and the peers"),
    ("fetch", "realdata", "venv", "only fetch and cache the real data, and describe it"),
    ("publish", "publish", "plain",
     "rewrite the figures in README.md and docs/ from benchmarks/results/ (--check: only compare)"),
)


def usage():
    width = max(len(c[0]) for c in COMMANDS)
    lines = [__doc__.strip(), "", "sub-commands:"]
    lines += ["  %-*s  %s" % (width, name, line) for name, _, _, line in COMMANDS]
    lines += ["", "benchmarks/README.md says what each fetches, how long it takes and where it writes."]
    return "\n".join(lines) + "\n"


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write(usage())
        return 0
    found = [c for c in COMMANDS if c[0] == argv[0]]
    if not found:
        sys.stderr.write(usage())
        sys.stderr.write("run.py: unknown sub-command %r\n" % argv[0])
        return 2
    import importlib

    import environment
    command, module, kind, _ = found[0]
    if kind == "venv" and not set(argv[1:]) & {"-h", "--help"}:
        environment.ensure(BENCH_VENV, "requirements.txt")
    elif kind == "scanner":
        environment.importable(BENCH_BUILD)
    job = importlib.import_module(module)
    if kind == "suite":
        job.main(command, argv[1:])
    else:
        job.main(argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
