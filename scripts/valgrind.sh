#!/usr/bin/env bash
# Runs the module's behaviour tests under valgrind memcheck, for the default
# python3: zero invalid reads or writes (or other memory errors), and nothing
# definitely lost from the module.
#
#   bash scripts/valgrind.sh                 the representative part (below)
#   bash scripts/valgrind.sh -- tests/test_add.py -k surrogate
#                                            anything after -- replaces the pytest arguments
#
# The module is built as usual (with debug information) into build/valgrind.
# Python's allocator is switched to malloc (PYTHONMALLOC=malloc) so that every
# object is a block memcheck tracks; child processes that the tests start run
# under valgrind too.
#
# What runs: every test file about the module's behaviour (module, construction,
# add, find_all, feeders, persistence, pickling, properties, bad input,
# reference counts), with the random bad-input cases cut to 60 per child.
# Left out, because they exercise no module code that the rest does not, and
# would cost most of the time: test_packaging.py (pip builds wheels), the
# examples (process pools and Dask), test_stub.py (mypy and stubtest). Also
# deselected: the two memory-exhaustion tests, which cap the address space
# with RLIMIT_AS (the cap then applies to valgrind's own allocator), and two
# tests that only differ from others by size: the 2 GiB key and the chain of
# a million filters. Loops of the reference-count tests are cut to a tenth
# (SKORVEL_LOOP_SCALE: memcheck sees a single lost block), the property tests
# to 40 examples each (SKORVEL_PROPERTY_EXAMPLES).
#
# Memory errors make memcheck fail the process (--error-exitcode), so a test
# sees its child fail; the logs (build/valgrind/reports/vg.<pid>, one per
# process) are read afterwards for every error and for each "definitely lost"
# record, which counts when, walking its stack from the allocation outwards, a
# frame of the module or of libbloom comes before any frame of the
# interpreter's evaluation loop or import machinery (the interpreter leaks by
# design at exit). Exits non-zero on any of those, or if pytest fails.
set -uo pipefail

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; }

pytest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --) shift; pytest_args=("$@"); break ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if [ "${#pytest_args[@]}" -eq 0 ]; then
    pytest_args=(tests/test_module.py tests/test_construction.py tests/test_add.py
                 tests/test_find_all.py tests/test_feeders.py tests/test_persistence.py
                 tests/test_pickling.py tests/test_properties.py tests/test_bad_input.py
                 tests/test_refcounts.py
                 -k "not memory_exhaustion and not 2_31_bytes and not long_chain_of_filters")
fi

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$SK_ROOT" || exit 1
start=$SECONDS

sk_ensure_system_packages
sk_ensure_build_tools
if ! command -v valgrind >/dev/null 2>&1; then
    sk_apt_install valgrind valgrind
fi

sk_default_test_python

sk_say "building the module for Python $ver into build/valgrind"
bdir="$(sk_build "$py" valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo)" || sk_die "the build failed"

reports="$bdir/reports"
rm -rf "$reports"
mkdir -p "$reports"

# Child interpreters are started through the venv's python (a symlink), so
# every python path is traced; build tools never are.
vg=(valgrind --tool=memcheck --trace-children=yes
    --trace-children-skip='*/cc,*/c++,*/gcc,*/g++,*/cc1*,*/ld,*/as,*/collect2,*/cmake,*/ninja,*/git'
    --error-exitcode=97 --errors-for-leak-kinds=none
    --leak-check=full --show-leak-kinds=definite --num-callers=40
    --freelist-vol=4000000 --fullpath-after=
    --suppressions="$SK_ROOT/scripts/valgrind-python.supp"
    --log-file="$reports/vg.%p")

sk_say "running pytest under valgrind: ${pytest_args[*]}"
t0=$SECONDS
env PYTHONMALLOC=malloc PYTHONPATH="$bdir" SKORVEL_FUZZ_CASES="${SKORVEL_FUZZ_CASES:-60}" \
    SKORVEL_LOOP_SCALE="${SKORVEL_LOOP_SCALE:-0.1}" \
    SKORVEL_PROPERTY_EXAMPLES="${SKORVEL_PROPERTY_EXAMPLES:-40}" \
    "${vg[@]}" "$vpy" -m pytest -q -p no:cacheprovider "${pytest_args[@]}" </dev/null
rc=$?
sk_say "pytest exit $rc, $((SECONDS - t0)) s"
failed=0
[ "$rc" -eq 0 ] || failed=1

"$py" - "$reports" <<'EOF' || failed=1
import os
import re
import sys

MODULE = re.compile(r"skorvel|libbloom|\bbloom_(init|add|check|free)\b|/src/(shared|module|indexing|matching|persistence)/")
INTERPRETER = re.compile(
    r": (_PyEval_EvalFrame|_PyEval_Vector|PyEval_EvalCode|PyImport_|_PyImport_|PyRun_|_PyRun_"
    r"|Py_RunMain|pymain_|Py_InitializeFromConfig|Py_FinalizeEx"
    r"|tracemalloc_|traceback_new|raw_malloc)")
FRAME = re.compile(r"^==\d+==\s+(at|by) ")

root = sys.argv[1]
errors, leaks, ignored, processes = [], [], 0, 0
for name in sorted(os.listdir(root)):
    path = os.path.join(root, name)
    with open(path, errors="replace") as fh:
        text = fh.read()
    processes += 1
    # Records are separated by a line holding only the pid prefix.
    for record in re.split(r"\n==\d+== *\n", text):
        lines = record.strip("\n").splitlines()
        if not lines:
            continue
        head = re.sub(r"^==\d+== *", "", lines[0])
        if "are definitely lost" in head:
            ours = False
            for line in lines[1:]:
                if not FRAME.match(line):
                    continue
                if MODULE.search(line):
                    ours = True
                    break
                if INTERPRETER.search(line):
                    break
            if ours:
                leaks.append((name, record))
            else:
                ignored += 1
        elif (head.startswith(("Invalid ", "Conditional jump", "Use of uninitialised",
                               "Syscall param", "Mismatched free", "Source and destination overlap",
                               "Argument ", "Jump to the invalid"))
              or "fishy" in head):
            errors.append((name, record))
    m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    if m and int(m.group(1)) and not any(n == name for n, _ in errors):
        errors.append((name, "ERROR SUMMARY with %s errors:\n%s" % (m.group(1), text[-4000:])))

for name, record in errors:
    print("=== memory error in %s\n%s" % (name, record[:8000]))
for name, record in leaks:
    print("=== definitely lost from the module in %s\n%s" % (name, record[:6000]))
print("[skorvel] valgrind: %d processes, %d errors, %d leaks from the module, "
      "%d interpreter leaks ignored" % (processes, len(errors), len(leaks), ignored),
      file=sys.stderr)
sys.exit(1 if errors or leaks else 0)
EOF

sk_say "valgrind run: $([ "$failed" = 0 ] && echo clean || echo FAILED), $((SECONDS - start)) s"
exit "$failed"
