#!/usr/bin/env python3
"""skorvel benchmark: real data, find_all, loading, memory, false positives,
scaling, and the peers by gazetteer size.

    python3 benchmarks/run.py                # everything
    python3 benchmarks/run.py --quick        # small corpora, fewer rounds (a few minutes)
    python3 benchmarks/run.py --real-only    # only the real-data tables (real.md)
    python3 benchmarks/run.py --study-only   # only the peers by gazetteer size (study.md, sizes.png)
    python3 benchmarks/run.py --profile      # perf profile of find_all instead

From a clean clone it makes the virtual environment .venv/bench, installs
benchmarks/requirements.txt into it, builds the module and the native floor
with the project's CMake into build/bench and re-runs itself there. It prints
every table and writes benchmarks/results.md and benchmarks/throughput.png
(a --quick run writes to benchmarks/out/ instead).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import environment  # noqa: E402
from common import BENCH_BUILD, BENCH_VENV, HERE, OUT  # noqa: E402
from report import Report  # noqa: E402


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="50,000 entities, 1 MB text, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None, help="round-robin repetitions of find_all")
    ap.add_argument("--rate", type=float, default=0.001, help="error rate for find_all and loading")
    ap.add_argument("--here", action="store_true",
                    help="use the current interpreter (the packages of requirements.txt installed)")
    ap.add_argument("--no-build", action="store_true", help="use build/bench as it is")
    ap.add_argument("--profile", action="store_true",
                    help="instead of the tables: perf profile of find_all (exact set on and off)")
    ap.add_argument("--no-study", action="store_true",
                    help="skip the gazetteer-size study and the realistic-gazetteer row")
    ap.add_argument("--study-only", action="store_true",
                    help="only the gazetteer-size study and the realistic-gazetteer row")
    ap.add_argument("--sizes", default=None,
                    help="timed gazetteer sizes, comma-separated (default 200000,1000000,3000000)")
    ap.add_argument("--build-sizes", default=None,
                    help="gazetteer sizes built only, for time and memory (default 10000000)")
    ap.add_argument("--mem-cap-gb", type=float, default=8.0,
                    help="a peer whose build grows its process by more than this is stopped (default 8)")
    ap.add_argument("--no-real", action="store_true", help="skip the real-data tables")
    ap.add_argument("--real-only", action="store_true", help="only the real-data tables")
    ap.add_argument("--real-3m", action="store_true", help="the real-data tables with the 3M list too")
    ap.add_argument("--real-lists", default=None,
                    help="real data: these lists, comma-separated, of places, alternates, 1M, 3M "
                         "(default places,alternates,1M; with --quick places,alternates)")
    ap.add_argument("--real-every", type=int, default=None,
                    help="real data: every N-th description only (default 1, 16 with --quick)")
    return ap.parse_args()


def outputs(quick, name, plot):
    """(report, plot) paths relative to benchmarks/: out/ for --quick."""
    if quick:
        return "out/%s-quick.md" % name, "out/%s-quick.png" % plot
    return "%s.md" % name, "%s.png" % plot


def finish(rep, args, started, md, title):
    rep.note("\nCommand: `%s` (%.0f s)." % (" ".join(["python3 benchmarks/run.py"] + sys.argv[1:]),
                                           time.time() - started))
    rep.write(os.path.join(HERE, md), title + (" (--quick)" if args.quick else ""))
    print("wrote benchmarks/%s" % md)


def study_only(args):
    import plots
    import study_tables
    rep, started = Report(), time.time()
    rep.heading("Machine")
    rep.table(["", ""], list(study_tables.study_machine().items()))
    tg, plot_rows = study_tables.study_report(rep, args)
    rep.targets(tg)
    md, png = outputs(args.quick, "study", "sizes")
    plots.plot_sizes(os.path.join(HERE, png), plot_rows)
    rep.note("Plot: benchmarks/%s." % png)
    finish(rep, args, started, md, "Benchmark results: gazetteer sizes and peers")


def real_only(args):
    import real_tables
    import study_tables
    rep, started = Report(), time.time()
    rep.heading("Machine")
    rep.table(["", ""], list(study_tables.study_machine().items()))
    real_tables.real_report(rep, args)
    md, _ = outputs(args.quick, "real", "unused")
    finish(rep, args, started, md, "Benchmark results: real data")


def everything(args):
    import generated
    import plots
    rep, started = Report(), time.time()
    b = generated.Bench(args.quick, args.rounds, args.rate)
    generated.machine_table(rep, b)
    if not args.no_real:
        import real_tables
        real_tables.real_report(rep, args)
    rep.note("The tables from here on use the generated corpus (benchmarks/corpus.py), not real data.")
    size_rows, size_names = generated.run_sections(rep, b)
    study_tg, size_plot_rows = [], None
    if not args.no_study:
        import study_tables
        study_tg, size_plot_rows = study_tables.study_report(rep, args)
    rep.targets(study_tg + generated.targets(b))
    if b.missing:
        rep.note("Not measured (not available in this build): " +
                 "; ".join("%s (%s)" % kv for kv in b.missing.items()))
    md, png = outputs(args.quick, "results", "throughput")
    if size_plot_rows:
        spng = outputs(args.quick, "study", "sizes")[1]
        plots.plot_sizes(os.path.join(HERE, spng), size_plot_rows)
        rep.note("Plot of the gazetteer-size study: benchmarks/%s." % spng)
    plots.plot(os.path.join(HERE, png), "find_all on %.0f MB of text, %s entities"
               % (b.text_bytes / 1e6, "{:,}".format(b.n_ent)),
               [(n, b.text_bytes / t / 1e6) for n, t in b.fa.items()], size_rows, size_names)
    rep.note("Plot: benchmarks/%s." % png)
    finish(rep, args, started, md, "Benchmark results")


def main():
    args = parse_args()
    if not args.here:
        environment.ensure(BENCH_VENV, "requirements.txt", __file__, sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)
    if args.no_build:
        environment.use_build(BENCH_BUILD)
    else:
        environment.build(BENCH_BUILD, ("-DSKORVEL_NATIVE_FLOOR=ON",))
    if args.profile:
        import perf_profile
        perf_profile.profile(30)
    elif args.study_only:
        study_only(args)
    elif args.real_only:
        real_only(args)
    else:
        everything(args)


if __name__ == "__main__":
    main()
