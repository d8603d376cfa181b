"""The sub-commands that time skorvel against its peers: `real`, `generated`,
`study`, `all` and `profile`. Each makes the virtual environment .venv/bench
(benchmarks/requirements.txt), builds the module and the native floor into
build/bench, prints every table and writes its report and plots to
benchmarks/results/ (with --quick to benchmarks/out/, which is not
committed)."""
import argparse
import os
import sys
import time

import environment
import results_json
from common import BENCH_BUILD, BENCH_VENV, OUT, RESULTS, ROOT
from report import Report


def _common(ap, rounds=False):
    ap.add_argument("--quick", action="store_true", help="small inputs, fewer rounds (minutes)")
    if rounds:
        ap.add_argument("--rounds", type=int, default=None,
                        help="round-robin repetitions of find_all (default 9, 3 with --quick)")
    ap.add_argument("--rate", type=float, default=0.001, help="error rate of the filters (default 0.001)")


def _setup(ap):
    ap.add_argument("--here", action="store_true",
                    help="use the current interpreter (the packages of requirements.txt installed)")
    ap.add_argument("--no-build", action="store_true", help="use build/bench as it is")


def _real_options(ap):
    ap.add_argument("--lists", dest="real_lists", default=None,
                    help="these lists, comma-separated, of places, alternates, 1M, 3M "
                         "(default places,alternates,1M; with --quick places,alternates)")
    ap.add_argument("--with-3m", dest="real_3m", action="store_true", help="the 3M list too")
    ap.add_argument("--every", dest="real_every", type=int, default=None,
                    help="every N-th description only (default 1, 16 with --quick)")


def _study_options(ap):
    ap.add_argument("--sizes", default=None,
                    help="timed gazetteer sizes, comma-separated (default 200000,1000000,3000000)")
    ap.add_argument("--build-sizes", default=None,
                    help="gazetteer sizes built only, for time and memory (default 10000000)")


def parse(command, argv):
    ap = argparse.ArgumentParser(prog="run.py " + command, description=DESCRIPTIONS[command])
    if command != "profile":
        _common(ap, rounds=command in ("generated", "all"))
    _setup(ap)
    if command in ("real", "study", "all"):
        ap.add_argument("--mem-cap-gb", type=float, default=8.0,
                        help="a contender whose build grows its process by more than this is stopped "
                             "(default 8)")
    if command in ("real", "all"):
        _real_options(ap)
    if command in ("study", "all"):
        _study_options(ap)
    return ap.parse_args(argv)


def outputs(quick, name, plot):
    """(report, plot) paths: results/, or out/ for --quick."""
    if quick:
        return os.path.join(OUT, "%s-quick.md" % name), os.path.join(OUT, "%s-quick.png" % plot)
    return os.path.join(RESULTS, "%s.md" % name), os.path.join(RESULTS, "%s.png" % plot)


def shown(path):
    return os.path.relpath(path, ROOT)


def finish(rep, args, started, md, title, run=None):
    """Writes the report; with `run` (a results_json.Run), its tables as JSON beside it."""
    rep.note("\nCommand: `%s` (%.0f s)." % (" ".join(["python3 benchmarks/run.py"] + sys.argv[1:]),
                                           time.time() - started))
    rep.write(md, title + (" (--quick)" if args.quick else ""))
    print("wrote %s" % shown(md))
    if run is not None:
        data = os.path.splitext(md)[0] + ".json"
        results_json.write(data, run.envelope(rep.figures()))
        print("wrote %s" % shown(data))


def _machine(rep):
    import study_tables
    info = study_tables.study_machine()
    rep.heading("Machine")
    rep.table(["", ""], list(info.items()))
    return info


def study(args):
    import plots
    import study_tables
    rep, started, run = Report(), time.time(), results_json.Run("study")
    _machine(rep)
    tg, plot_rows = study_tables.study_report(rep, args)
    rep.targets(tg)
    md, png = outputs(args.quick, "study", "sizes")
    plots.plot_sizes(png, plot_rows)
    rep.note("Plot: %s." % shown(png))
    finish(rep, args, started, md, "Benchmark results: gazetteer sizes and peers", run)


def real(args):
    import real_tables
    import results_json
    from common import source_revision
    rep, started = Report(), time.time()
    source = source_revision()  # before the run: what it measures, whatever is committed meanwhile
    info = _machine(rep)
    runs, every, rounds = real_tables.real_report(rep, args)
    md = outputs(args.quick, "real", "unused")[0]
    finish(rep, args, started, md, "Benchmark results: real data")
    # Written last, so a run stopped half-way leaves the last whole run's figures.
    data = os.path.splitext(md)[0] + ".json"
    results_json.write(data, results_json.real_payload(
        runs, every, rounds, info, source, time.time() - started, args.quick))
    print("wrote %s" % shown(data))


def generated(args):
    import generated as gen
    import generated_bench
    import plots
    rep, started, run = Report(), time.time(), results_json.Run("generated")
    b = generated_bench.Bench(args.quick, args.rounds, args.rate)
    generated_bench.machine_table(rep, b)
    rep.note("Every table here uses the generated corpus (benchmarks/corpus.py), not real data.")
    size_rows, size_names = gen.run_sections(rep, b)
    rep.targets(gen.targets(b))
    if b.missing:
        rep.note("Not measured (not available in this build): " +
                 "; ".join("%s (%s)" % kv for kv in b.missing.items()))
    md, png = outputs(args.quick, "generated", "throughput")
    plots.plot(png, "find_all on %.0f MB of generated text, %s entities"
               % (b.text_bytes / 1e6, "{:,}".format(b.n_ent)),
               [(n, b.text_bytes / t / 1e6) for n, t in b.fa.items()], size_rows, size_names)
    rep.note("Plot: %s." % shown(png))
    finish(rep, args, started, md, "Benchmark results: generated corpus", run)


def everything(args):
    for job in (real, generated, study):
        job(args)


def profile(args):
    import perf_profile
    perf_profile.profile(30)


JOBS = {"real": real, "generated": generated, "study": study, "all": everything, "profile": profile}
DESCRIPTIONS = {
    "real": "The peers against skorvel on Debian's package descriptions with real place names.",
    "generated": "find_all, loading, memory and false positives on the generated corpus.",
    "study": "The peers against skorvel by gazetteer size (generated names).",
    "all": "real, generated and study in turn, each writing its own report.",
    "profile": "A perf profile of find_all on the generated corpus, exact set on and off.",
}


def main(command, argv):
    args = parse(command, argv)
    if not args.here:
        environment.ensure(BENCH_VENV, "requirements.txt")
    os.makedirs(OUT, exist_ok=True)
    if args.no_build:
        environment.use_build(BENCH_BUILD)
    else:
        environment.build(BENCH_BUILD, ("-DSKORVEL_NATIVE_FLOOR=ON",))
    JOBS[command](args)
