"""Classifies the reports of a memory checker run over the test suite.

    python3 scripts/classify_reports.py asan|valgrind REPORTS_DIR --module SO [--module SO ...]
        [--sources DIR ...]

asan: the files AddressSanitizer, LeakSanitizer and UBSan wrote (log_path),
and any saved output (*.out) of the processes, for reports that reached only
standard error;
valgrind: memcheck's log files (--log-file). Prints every memory error and
every leak that belongs to the module, then a summary line on stderr; exits
1 if there is any.

A leak belongs to the module when, walking its allocation stack from the
allocator outwards, a frame of the module comes before any frame of the
interpreter's evaluation loop or import machinery: the module allocated the
block, directly or through a C API call, and lost it. Objects leaked by Python
code that the module calls are the interpreter's (reference leaks are caught
by the reference-count tests), and the interpreter leaks by design at exit.

A frame is the module's when it names one of the module's own files: the
built shared object SO, a source file under a DIR (the folders of sources it was
built from), or the libbloom shared object SO links against.
"""
import argparse
import os
import re
import subprocess
import sys

INTERPRETER_FUNCTIONS = (
    r"(_PyEval_EvalFrame|_PyEval_Vector|PyEval_EvalCode|PyImport_|_PyImport_|PyRun_|_PyRun_"
    r"|Py_RunMain|pymain_|Py_InitializeFromConfig|Py_FinalizeEx"
    r"|tracemalloc_|traceback_new|raw_malloc)")
# A frame line, and where its function name starts, per tool.
FORMATS = {
    "asan": (re.compile(r"^\s+#\d+ "), re.compile(r" in " + INTERPRETER_FUNCTIONS)),
    "valgrind": (re.compile(r"^==\d+==\s+(at|by) "), re.compile(r": " + INTERPRETER_FUNCTIONS)),
}
SOURCE_FILE = re.compile(r"([^\s():]+\.(?:cpp|hpp|cc|hh|cxx|c|h)):\d+")
OBJECT_FILE = re.compile(r"(/[^\s():+]+\.so(?:\.[\d.]*\d)?)")
# A report line in a process's saved output (as tests/support/sanitizer_reports.py).
REPORT_LINE = re.compile(
    r"^(?:\S+:\d+(?::\d+)?|<unknown>|\(\S+\)): runtime error: .*$|^==\d+==ERROR: AddressSanitizer.*$",
    re.MULTILINE)
VALGRIND_ERRORS = ("Invalid ", "Conditional jump", "Use of uninitialised", "Syscall param",
                   "Mismatched free", "Source and destination overlap", "Argument ",
                   "Jump to the invalid")


class ModuleFiles(object):
    """The files whose frames are the module's."""

    def __init__(self, modules, sources):
        self.objects = set()
        for module in modules:
            self.objects.add(os.path.realpath(module))
            library = linked_libbloom(module)
            if library:
                self.objects.add(library)
        self.sources = set()
        relative = set()
        for folder in sources or ():
            above = os.path.dirname(os.path.realpath(folder))
            for top, _, files in os.walk(folder):
                for name in files:
                    path = os.path.realpath(os.path.join(top, name))
                    self.sources.add(path)
                    relative.add(os.path.relpath(path, above))
        self.relative = sorted(relative)

    def owns(self, frame):
        for path in SOURCE_FILE.findall(frame):
            if os.path.isabs(path):
                if os.path.realpath(path) in self.sources:
                    return True
            else:
                tail = os.path.normpath(path).lstrip("./")
                if any(rel == tail or rel.endswith("/" + tail) for rel in self.relative):
                    return True
        return any(os.path.realpath(p) in self.objects for p in OBJECT_FILE.findall(frame))


def linked_libbloom(module):
    """The libbloom shared object the module resolves to, by ldd."""
    try:
        out = subprocess.run(["ldd", module], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True).stdout
    except OSError:
        return None
    for line in out.splitlines():
        m = re.match(r"\s*libbloom\S*\s+=>\s+(\S+)", line)
        if m:
            return os.path.realpath(m.group(1))
    return None


def owned_by_module(lines, files, tool):
    frame, interpreter = FORMATS[tool]
    for line in lines:
        if not frame.match(line):
            continue
        if files.owns(line):
            return True
        if interpreter.search(line):
            return False
    return False


def read(path):
    with open(path, errors="replace") as fh:
        return fh.read()


def classify_asan(root, files):
    errors, leaks, ignored = [], [], 0
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            text = read(path)
            where = os.path.relpath(path, root)
            if name.endswith(".out"):
                # A process's saved output: only reports count, shown where they stand.
                found = REPORT_LINE.findall(text)
                if found:
                    errors.append((where, "\n".join(found)[:20000]))
                continue
            if "ERROR: AddressSanitizer" in text or "runtime error:" in text or (
                    name.startswith("ubsan") and text.strip()):
                errors.append((where, text[:20000]))
                continue
            for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
                if not re.match(r"\s*(Direct|Indirect) leak of ", block):
                    continue
                if owned_by_module(block.splitlines(), files, "asan"):
                    leaks.append((where, block[:6000]))
                else:
                    ignored += 1
            if "ERROR: LeakSanitizer" not in text and "leak of" not in text and text.strip():
                # Anything else the runtime had to say (warnings) is shown, not counted.
                print("note from %s:\n%s" % (where, text[:2000]))
    return errors, leaks, ignored, None


def classify_valgrind(root, files):
    errors, leaks, ignored, processes = [], [], 0, 0
    for name in sorted(os.listdir(root)):
        text = read(os.path.join(root, name))
        processes += 1
        # Records are separated by a line holding only the pid prefix.
        for record in re.split(r"\n==\d+== *\n", text):
            lines = record.strip("\n").splitlines()
            if not lines:
                continue
            head = re.sub(r"^==\d+== *", "", lines[0])
            if "are definitely lost" in head:
                if owned_by_module(lines[1:], files, "valgrind"):
                    leaks.append((name, record[:6000]))
                else:
                    ignored += 1
            elif head.startswith(VALGRIND_ERRORS) or "fishy" in head:
                errors.append((name, record[:8000]))
        m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
        if m and int(m.group(1)) and not any(n == name for n, _ in errors):
            errors.append((name, "ERROR SUMMARY with %s errors:\n%s" % (m.group(1), text[-4000:])))
    return errors, leaks, ignored, processes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool", choices=sorted(FORMATS))
    parser.add_argument("reports", help="the folder of report files")
    parser.add_argument("--module", required=True, action="append",
                        help="a built shared object of the modules (repeatable)")
    parser.add_argument("--sources", action="append",
                        help="a folder of the sources it was built from (repeatable)")
    options = parser.parse_args()
    files = ModuleFiles(options.module, options.sources)
    classify = classify_asan if options.tool == "asan" else classify_valgrind
    errors, leaks, ignored, processes = classify(options.reports, files)
    for where, text in errors:
        print("=== memory error in %s\n%s" % (where, text))
    for where, text in leaks:
        print("=== leak from the module in %s\n%s" % (where, text))
    counted = "" if processes is None else "%d processes, " % processes
    print("[skorvel] %s: %s%d errors, %d leaks from the module, %d interpreter leaks ignored"
          % (options.tool, counted, len(errors), len(leaks), ignored), file=sys.stderr)
    return 1 if errors or leaks else 0


if __name__ == "__main__":
    sys.exit(main())
