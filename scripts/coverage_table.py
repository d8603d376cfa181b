"""Prints the coverage tables of scripts/coverage.sh: per file, then per
group (each native top folder, and the Python package), the lines, the
branches, and the branches left once throw and unreachable branches are
taken out, from two gcovr JSON summaries and a coverage.py JSON report.

    python3 scripts/coverage_table.py NATIVE-summary.json NATIVE_NO_THROW.json PYTHON.json [GAPS]

With GAPS (a file name), also writes there each file's five longest runs
of uncovered lines, from the gcovr JSON report beside the first summary
(its name without "-summary") and from PYTHON.json.
"""
import json
import os
import sys


def percent(covered, total):
    return "-" if not total else "%.1f" % (100.0 * covered / total)


class Counts(object):
    """Covered and total lines and branches of one file or group."""

    def __init__(self):
        self.lines = [0, 0]
        self.branches = [0, 0]
        self.kept = [0, 0]  # branches without throw and unreachable ones

    def add(self, other):
        for mine, theirs in ((self.lines, other.lines), (self.branches, other.branches),
                             (self.kept, other.kept)):
            mine[0] += theirs[0]
            mine[1] += theirs[1]

    def row(self, name, native):
        kept = percent(*self.kept) if native else "n/a"
        return "%-44s %7s %6s %8s %6s %9s" % (
            name, percent(*self.lines), self.lines[1], percent(*self.branches),
            self.branches[1], kept)


HEADER = "%-44s %7s %6s %8s %6s %9s" % ("", "lines %", "lines", "branch %", "brs", "no-throw %")


def native_counts(summary, no_throw):
    """{file: Counts} from the two gcovr summaries."""
    found = {}
    for entry in summary["files"]:
        counts = found.setdefault(entry["filename"], Counts())
        counts.lines = [entry["line_covered"], entry["line_total"]]
        counts.branches = [entry["branch_covered"], entry["branch_total"]]
    for entry in no_throw["files"]:
        found.setdefault(entry["filename"], Counts()).kept = [
            entry["branch_covered"], entry["branch_total"]]
    return found


def python_counts(report):
    found = {}
    for name, entry in report["files"].items():
        counts = found[name] = Counts()
        s = entry["summary"]
        counts.lines = [s["covered_lines"], s["num_statements"]]
        counts.branches = [s.get("covered_branches", 0), s.get("num_branches", 0)]
    return found


def group_of(name):
    """The top folder of a native source (src, scanner, ...)."""
    return name.replace(os.sep, "/").split("/", 1)[0]


def print_files(title, found, native):
    print(title)
    print(HEADER)
    for name in sorted(found):
        print(found[name].row(name, native))
    print()


def gaps(code, missing):
    """Runs of uncovered lines as (first, last), longest first: a run goes on
    over the lines between two uncovered ones that are no code (blank lines,
    comments)."""
    spans = []
    previous = None
    for n in sorted(code):
        if n in missing:
            if spans and previous == spans[-1][1]:
                spans[-1][1] = n
            else:
                spans.append([n, n])
        previous = n
    return sorted((tuple(s) for s in spans), key=lambda s: (s[0] - s[1], s[0]))


def native_lines(detail):
    """{file: (code lines, uncovered lines)} from a gcovr JSON report. A
    template's line comes once per instantiation: it is covered when any of
    them ran it."""
    found = {}
    for entry in detail["files"]:
        counts = {}
        for line in entry["lines"]:
            if line.get("gcovr/noncode") or line.get("gcovr/excluded"):
                continue
            number = line["line_number"]
            counts[number] = counts.get(number, 0) + line["count"]
        code, missing = found.setdefault(entry["file"], (set(), set()))
        code.update(counts)
        missing.update(n for n, count in counts.items() if count == 0)
    return found


def python_lines(report):
    """{file: (statement lines, uncovered lines)} from coverage.py's report."""
    return dict((name, (set(entry["executed_lines"]) | set(entry["missing_lines"]),
                        set(entry["missing_lines"])))
                for name, entry in report["files"].items())


def write_gaps(lines, out, count=5):
    out.write("Longest uncovered runs per file (first-last: lines)\n")
    for name in sorted(lines):
        spans = gaps(*lines[name])[:count]
        if spans:
            out.write("%-44s %s\n" % (name, ", ".join(
                "%d-%d: %d" % (a, b, b - a + 1) for a, b in spans)))


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit(__doc__)
    loaded = []
    for path in argv[1:4]:
        with open(path) as fh:
            loaded.append(json.load(fh))
    native = native_counts(loaded[0], loaded[1])
    python = python_counts(loaded[2])
    print_files("Native sources", native, True)
    print_files("Python package", python, False)

    groups = {}
    for name, counts in native.items():
        groups.setdefault(group_of(name), Counts()).add(counts)
    package = Counts()
    for counts in python.values():
        package.add(counts)
    print("Summary")
    print(HEADER)
    for name in sorted(groups):
        print(groups[name].row(name + "/ (C++)", True))
    print(package.row("python/skorvel_scan (Python)", False))

    if len(argv) == 5:
        with open(argv[1].replace("-summary", "")) as fh:
            lines = native_lines(json.load(fh))
        lines.update(python_lines(loaded[2]))
        with open(argv[4], "w") as out:
            write_gaps(lines, out)


if __name__ == "__main__":
    main(sys.argv)
