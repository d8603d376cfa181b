"""What the renderers of the published blocks share: number formats, a
Markdown table, the link to a results file from the page it is on, and the
line naming the run a block's figures come from."""
import os


def f1(x):
    return "n/a" if x is None else "%.1f" % x


def thousands(n):
    return "{:,}".format(int(round(n)))


def span(values, fmt="%.2f"):
    """"lo to hi" of the values in `fmt` ("%,d": whole thousands), or the one value."""
    lo, hi = [(thousands(x) if fmt == "%,d" else fmt % x) for x in (min(values), max(values))]
    return lo if lo == hi else "%s to %s" % (lo, hi)


def ordinal(n):
    return "%d%s" % (n, {1: "st", 2: "nd", 3: "rd"}.get(n % 10 if n % 100 not in (11, 12, 13) else 0, "th"))


def table(header, rows, align=None):
    """A Markdown table; `align`: one "l" or "r" per column (default: the
    first left, the others right)."""
    align = align or "l" + "r" * (len(header) - 1)
    rule = "|" + "".join("---|" if a == "l" else "---:|" for a in align)
    lines = ["| " + " | ".join(header) + " |", rule]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows]) + "\n"


class Page(object):
    """The Markdown file a block is on: links from it into the repository
    (README.md sits at the top, the docs one folder down, wherever the
    file given to `publish --docs` is)."""

    def __init__(self, path):
        self.up = "../" if os.path.basename(os.path.dirname(os.path.abspath(path))) == "docs" else ""

    def link(self, target, text=None):
        return "[%s](%s%s)" % (text or "`%s`" % target, self.up, target)


def machine(m):
    """"15 cores, AMD EPYC, CPython 3.11.7" and whether the run was pinned."""
    return "%s cores, %s, CPython %s, %s" % (
        m["cores"], m["CPU"], m["Python"].split()[0],
        "pinned to %s (taskset)" % m["pinned"] if m.get("pinned") else "not pinned")


def provenance(run, page, results, extra=""):
    """The line ending a block: the command, its length, the source, the
    date, the machine and the load seen during the run, and the file."""
    return ("Measured by `%s` (%d s) on source %s, %s: %s, the machine's load average %.1f to %.1f "
            "during the run%s; "
            "written here by `python3 benchmarks/run.py publish` from %s.\n"
            % (run["command"], run["seconds"], run["source"], run["date"], machine(run["machine"]),
               run["load"][0], run["load"][1], extra, page.link("benchmarks/results/" + results)))
