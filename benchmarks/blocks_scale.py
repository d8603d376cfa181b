"""The blocks of the `scale-out` run (results/scale_out.json): the README's
one line and the docs' tables."""
from blocks_common import provenance, span, table, thousands

RESULTS = "scale_out.json"
SCENARIO = {"small": "small files", "big": "%d big files", "lines": "`--lines`"}
TOOL = {"dask": "Dask", "spark": "Spark"}


def _scenario(s):
    return SCENARIO[s["name"]] % s["units"] if "%d" in SCENARIO[s["name"]] else SCENARIO[s["name"]]


def _size(megabytes):
    return "%.1f GB" % (megabytes / 1000.0) if megabytes >= 1000 else "%d MB" % megabytes


def _met(ok):
    return "met" if ok else "MISSED"


def scale_out_summary(run, page):
    fig = run["figures"]
    n = max(fig["workers"])
    ratios = [r["ratio"] for s in fig["scenarios"] for r in s["runs"] if r["workers"] == n]
    return ("`skorvel-scan -j %d` reached %s of what %d independent processes reach on the same machine, "
            "on %s per scenario (%s).\n\n%s" % (
                n, span(ratios), n, _size(fig["megabytes"]),
                page.link("benchmarks/results/scale_out.md"), provenance(run, page, RESULTS)))


def scale_out(run, page):
    fig = run["figures"]
    scenarios, n_max = fig["scenarios"], max(fig["workers"])
    rows = []
    for s in scenarios:
        for i, r in enumerate(s["runs"]):
            rows.append([_scenario(s) if i == 0 else "", "%.1f" % s["alone"] if i == 0 else "",
                         str(r["workers"]), "%.1f" % r["rate"], "%.3f" % r["efficiency"],
                         "%.3f" % r["ceiling"],
                         "%.3f %s" % (r["ratio"], _met(r["met"]))])
    scan = table(["scenario", "`-j 1` MB/s", "workers", "MB/s", "efficiency", "ceiling",
                  "efficiency / ceiling (target %.1f)" % fig["targets"]["scan"]], rows, "lrrrrrr")
    spreads = ["at %s and %d workers efficiency was %.3f to %.3f" % (_scenario(s), r["workers"],
                                                                    r["spread"][0],
                                                                    r["spread"][1])
               for s in scenarios for r in s["runs"] if r["spread"][0] != r["spread"][1]]
    at_max = [(r["ceiling"], s) for s in scenarios for r in s["runs"] if r["workers"] == n_max]
    low_ceiling, low = min(at_max, key=lambda x: x[0])
    empty = [v for s in scenarios for v in s["empty"].values()]
    notes = ("The rounds differ (%s), and a ratio above 1 is within that noise. " % "; ".join(spreads[:2])
             if spreads else "")
    notes += ("The machine's ceiling is lowest on %s: %d independent processes reach only %.2f of %d times "
              "one alone (each pays its start-up on a share of %s MB, and holds its own copy of the "
              "%s names' "
              "filters and keys). A ceiling above 1 means that one run over the whole input went slower per "
              "byte than several over shares of it. The command spends %s s before its first task (Python, "
              "loading %s names), at `-j 1` and `-j %d` alike." % (
                  _scenario(low), n_max, low_ceiling, n_max, thousands(low["bytes"] / n_max / 1e6),
                  thousands(fig["entities"]), span(empty), thousands(fig["entities"]), n_max))
    tool_rows, failed, lowest = [], [], []
    for s in scenarios:
        for i, t in enumerate(s["tools"]):
            first = _scenario(s) if i == 0 else ""
            if "efficiency" not in t:
                tool_rows.append([first, TOOL[t["tool"]], "-", "-", "-", "-", "failed in every round"])
            else:
                tool_rows.append([first, TOOL[t["tool"]], "%.2f" % t["startup"], "%.2f" % t["filter"],
                                  "%.1f" % t["wall"], "%.1f" % t["rate"],
                                  "%.3f %s" % (t["efficiency"], _met(t["met"]))])
                lowest.append((t["spread"][0], "%s on %s" % (TOOL[t["tool"]], _scenario(s))))
            failed += ["%s on %s: %s" % (TOOL[t["tool"]], _scenario(s), why) for why in t["failed"]]
    tools = ""
    if tool_rows:
        target = fig["targets"]["tool"]
        worst = min(lowest) if lowest else None
        tools = (
            "\nThe tools at %d workers, from their command lines, with `-o`. Their start-up is the cluster "
            "(or session) started and then the filter put on every worker: pickled (while the cluster "
            "starts), sent, and unpickled there by one task per worker. The scan is their tasks, as `-j 1`'s "
            "scan rate, the measure of linear, leaves out loading the entities; the whole run is the command "
            "line's wall time:\n\n%s\n%s\n\n"
            "What the tools' figures rest on: the filter is on every worker before the tasks start, and "
            "timed as start-up; Dask's tasks go to the scheduler in runs that grow from two per worker to "
            "128, so that no worker waits while the scheduler takes in a thousand file names at once; "
            "Spark's session has a 4 GB driver, no cap on the results' total (they all come back to it, "
            "as to the command) and results of up to 64 MB sent directly.\n" % (
                fig["tool_workers"],
                table(["scenario", "tool", "start-up s", "of it, the filter s", "whole run s", "scan MB/s",
                       "efficiency of the scan (target %.1f)" % target], tool_rows, "llrrrrr"),
                (("%s round met %.1f (the lowest: %s, %.3f). " % (
                    "Every" if worst[0] >= target and not failed else "Not every", target, worst[1], worst[0])
                  if worst else "") + ("Failed: %s." % "; ".join(failed) if failed else "")).strip()))
    return (
        "From `python3 benchmarks/run.py scale-out` (how it runs: %s; its full output: %s): the whole "
        "command and the two tools, each started from its command line as a user starts it (start-up and "
        "loading included), on %s per scenario of Debian's package descriptions (real sentences, "
        "reshuffled and repeated to reach the size), with the %s place names and alternates and %s. The "
        "scenarios: many small files (about 4 kB), %d big files, and `--lines` (lines of 100 to 400 bytes). "
        "The machine's ceiling at N is N independent `skorvel-scan -j 1` runs on shares of the same input, "
        "started together: their total rate over N times one run alone. Efficiency is the rate at `-j N` "
        "over N times `-j 1` on the whole input in the same round; the target of %.1f is for efficiency "
        "over the ceiling. Every output is checked byte for byte against `-j 1`'s. %s:"
        "\n\n%s\n%s\n%s\n%s" % (
            page.link("benchmarks/README.md"), page.link("benchmarks/results/scale_out.md"),
            _size(fig["megabytes"]), thousands(fig["entities"]),
            "`--normalise %s`" % fig["normalise"] if fig["normalise"] else
            "the command's default `--normalise punctuation`",
            next((s["units"] for s in scenarios if s["name"] == "big"), 8), fig["targets"]["scan"],
            "One round" if fig["rounds"] == 1 else "Medians of %d rounds" % fig["rounds"],
            scan, notes, tools, provenance(run, page, RESULTS)))
