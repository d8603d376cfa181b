"""The scale-out benchmark's figures from its runs, and the Markdown report.

Every comparison with a target is made on the unrounded values; the tables
print three decimals."""
import statistics

TARGET_SCAN = 0.9   # efficiency / ceiling of skorvel-scan -j N
TARGET_TOOL = 0.6   # efficiency of a tool's scan


class Figures(object):
    """One scenario's runs, round by round."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.alone = []                 # Run of `-j 1` on the whole input, per round
        self.runs = {}                  # N -> [Run of `-j N`]
        self.ceilings = {}              # N -> [[Run of each -j 1 run together]]
        self.tools = {}                 # (tool, N) -> [(round, Run)]
        self.empty = {}                 # N -> [seconds of a run over an empty document]
        self.failures = {}              # (tool, N) -> [reason of each failed run]
        self.loads = []

    def scan_row(self, n):
        effs, ceils = [], []
        for i, run in enumerate(self.runs[n]):
            one = self.alone[i].rate
            effs.append(run.rate / (n * one))
        for i, together in enumerate(self.ceilings[n]):
            one = self.alone[i].rate
            ceils.append(sum(r.rate for r in together) / (n * one))
        eff, ceil = statistics.median(effs), statistics.median(ceils)
        ratio = eff / ceil
        return {"workers": n, "rate": statistics.median(r.rate for r in self.runs[n]),
                "efficiency": eff, "ceiling": ceil, "ratio": ratio, "met": ratio >= TARGET_SCAN,
                "spread": (min(effs), max(effs), min(ceils), max(ceils))}

    def tool_row(self, tool, n):
        """The medians of the runs that finished; a tool that failed in any
        round misses its target."""
        runs = self.tools.get((tool, n), [])
        failed = self.failures.get((tool, n), [])
        if not runs:
            return {"tool": tool, "workers": n, "failed": failed}
        effs = [run.scan_rate / (n * self.alone[i].scan_rate) for i, run in runs]
        eff = statistics.median(effs)
        runs = [run for _, run in runs]
        return {"tool": tool, "workers": n, "startup": statistics.median(r.startup for r in runs),
                "filter": statistics.median(r.filter_seconds for r in runs),
                "wall": statistics.median(r.wall for r in runs),
                "rate": statistics.median(r.scan_rate for r in runs),
                "efficiency": eff, "met": eff >= TARGET_TOOL and not failed,
                "spread": (min(effs), max(effs)), "failed": failed}


def verdict(met):
    return "met" if met else "MISSED"


def scenario_lines(fig, workers):
    s = fig.scenario
    alone = statistics.median(r.rate for r in fig.alone)
    alone_scan = statistics.median(r.scan_rate for r in fig.alone)
    lines = ["### %s: %s" % (s.name, DESCRIPTIONS[s.name]), "",
             "%.1f MB in %d %s; one process alone (`-j 1`, whole run): %.3f MB/s "
             "(its scan alone: %.3f MB/s); load average %.2f to %.2f before the runs."
             % (s.bytes / 1e6, len(s.units), "top folders" if s.name == "small" else "files",
                alone, alone_scan, min(fig.loads), max(fig.loads)), "",
             "| workers | MB/s | efficiency | ceiling | efficiency/ceiling | target | |",
             "|---:|---:|---:|---:|---:|---:|---|"]
    for n in workers:
        row = fig.scan_row(n)
        lines.append("| %d | %.3f | %.3f | %.3f | %.3f | %.1f | %s |"
                     % (n, row["rate"], row["efficiency"], row["ceiling"], row["ratio"],
                        TARGET_SCAN, verdict(row["met"])))
    spread = ["%d workers: efficiency %.3f to %.3f, ceiling %.3f to %.3f" % ((n,) + fig.scan_row(n)["spread"])
              for n in workers]
    lines += ["", "Over the rounds: " + "; ".join(spread) + "."]
    if fig.empty:
        lines += ["", "Before the first task (a whole run over one empty document, entity "
                  "loading and start-up): " + ", ".join(
                      "%.3f s at `-j %d`" % (statistics.median(v), n) for n, v in sorted(fig.empty.items()))
                  + "."]
    return lines


def tool_lines(figs):
    rows = [(fig, fig.tool_row(t, n)) for fig in figs
            for (t, n) in sorted(set(fig.tools) | set(fig.failures))]
    if not rows:
        return []
    lines = ["## The Dask and Spark tools", "",
             "From their command lines (`examples/dask_scan.py`, `examples/spark_scan.py`, "
             "`--workers N -o FILE`). Start-up is what the tool reports before its scan: the "
             "cluster or session started, then the filter pickled, sent to every worker and "
             "unpickled there (that part in its own column, as `-j 1`'s scan rate leaves out "
             "loading the entities); the scan (its tasks) is timed by the tool, efficiency = "
             "scan MB/s / (N x the scan rate of `-j 1` in the same round). Whole run: the "
             "command line's wall time, entity loading included.", "",
             "| scenario | tool | workers | start-up s | of it, the filter s | whole run s | scan MB/s "
             "| efficiency of the scan | target | |", "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    failures = []
    for fig, row in rows:
        for why in row["failed"]:
            failures.append("%s, %s at %d workers failed: %s"
                            % (fig.scenario.name, TOOL_NAMES[row["tool"]], row["workers"], why))
        if "efficiency" not in row:
            lines.append("| %s | %s | %d | - | - | - | - | - (failed in every round) | %.1f | MISSED |"
                         % (fig.scenario.name, TOOL_NAMES[row["tool"]], row["workers"], TARGET_TOOL))
            continue
        lines.append("| %s | %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f | %s |"
                     % (fig.scenario.name, TOOL_NAMES[row["tool"]], row["workers"], row["startup"],
                        row["filter"], row["wall"], row["rate"], row["efficiency"], TARGET_TOOL,
                        verdict(row["met"])))
    spreads = ["%s, %s: %.3f to %.3f" % (fig.scenario.name, TOOL_NAMES[row["tool"]], row["spread"][0],
                                         row["spread"][1])
               for fig, row in rows if "spread" in row]
    if spreads:
        lines += ["", "Efficiency of the scan over the rounds: " + "; ".join(spreads) + "."]
    if failures:
        lines += [""] + ["- " + f for f in failures]
    return lines


DESCRIPTIONS = {"small": "many small files (about 4 kB each, nested folders)",
                "big": "a few big files",
                "lines": "short lines (100 to 400 bytes), `--lines`"}
TOOL_NAMES = {"dask": "Dask", "spark": "Spark"}


def report(conditions, figs, workers, notes):
    lines = ["# Scale-out benchmark", "",
             "Generated by `python3 benchmarks/run.py scale-out`; not part of the test run.", ""]
    lines += ["- %s: %s" % kv for kv in conditions.items()]
    lines += ["", "## skorvel-scan", "",
              "The whole command (`python -m skorvel_scan -j N -o FILE ENTITIES DOCUMENTS`), "
              "timed from outside: interpreter start, entity loading and the output file "
              "included. Efficiency = MB/s at N / (N x MB/s of `-j 1` alone in the same "
              "round). Ceiling = N `-j 1` runs started at the same moment, each on a share of "
              "the input, their summed MB/s / (N x `-j 1` alone in the same round): what the "
              "machine gives N independent processes. Efficiency and ceiling are the medians "
              "over the rounds; efficiency/ceiling is their ratio, and the target applies to "
              "it. MB/s: the median.", ""]
    for fig in figs:
        lines += scenario_lines(fig, workers) + [""]
    lines += tool_lines(figs)
    if notes:
        lines += ["", "## Notes", ""] + ["- " + n for n in notes]
    return "\n".join(lines) + "\n"


def payload(figs, args, n_entities):
    """The figures `publish` renders: per scenario its `-j 1` rates, each
    worker count's row, the time before the first task and the tools' rows."""
    scenarios = []
    for fig in figs:
        s = fig.scenario
        tools = [fig.tool_row(t, n) for (t, n) in sorted(set(fig.tools) | set(fig.failures))]
        scenarios.append({
            "name": s.name, "bytes": s.bytes, "units": len(s.units),
            "alone": statistics.median(r.rate for r in fig.alone),
            "alone_scan": statistics.median(r.scan_rate for r in fig.alone),
            "runs": [fig.scan_row(n) for n in args.workers],
            "empty": dict((str(n), statistics.median(v)) for n, v in sorted(fig.empty.items())),
            "tools": tools, "load": [min(fig.loads), max(fig.loads)],
        })
    return {"megabytes": args.megabytes, "rounds": args.rounds, "workers": args.workers,
            "tool_workers": args.tool_workers, "entities": n_entities,
            "normalise": args.normalise, "targets": {"scan": TARGET_SCAN, "tool": TARGET_TOOL},
            "scenarios": scenarios}
