"""Finds the reports of AddressSanitizer and UBSan in a process's output.

A report can reach only standard error: one written by a thread that the
interpreter ends at exit is printed while the process exits, too late for the
runtime's report file or exit code. So the suite reads the standard error of
every child it starts (tests.support.processes) and what every test left on
its own (tests/conftest.py), and fails on any report.
"""
import re

# UBSan's "file:line:col: runtime error: ..." line (the place may also be
# "<unknown>" or "(object+offset)"), and the first line of an ASan report.
# LeakSanitizer is not here: the interpreter leaks by design, so its reports
# are written to files and attributed (scripts/classify_reports.py).
REPORT = re.compile(
    r"^(?:\S+:\d+(?::\d+)?|<unknown>|\(\S+\)): runtime error: .*$|^==\d+==ERROR: AddressSanitizer.*$",
    re.MULTILINE)


def reports_in(text):
    """The report lines in ``text``, in order (empty when there is none)."""
    return REPORT.findall(text or "")


def assert_no_reports(text, where):
    found = reports_in(text)
    assert not found, "sanitizer report in %s:\n%s\n--- full output ---\n%s" % (
        where, "\n".join(found), text)
