#!/usr/bin/env bash
# Line and branch coverage of the native sources and of the Python package
# by the test suite, for the default python3.
#
#   bash scripts/coverage.sh                 the suite without packaging (below)
#   bash scripts/coverage.sh -- -m hazards   anything after -- replaces the pytest arguments
#
# Native: both extensions are built with -DSKORVEL_COVERAGE=ON (gcov
# instrumentation with atomic counters, unoptimised) and the scanner's fault
# hook (-DSKORVEL_FAULT_INJECTION=ON, so that the tests of failing
# allocations on the scan threads run) into build/coverage;
# every process the tests start writes its counts there when it exits.
# gcovr (from PyPI, into .venv/gcovr) reports every C++ source under the
# root but tests/, benchmarks/ and the build and venv folders, grouped by
# top folder (src/, scanner/, ...): lines, branches, and branches without
# the throw and unreachable ones (--exclude-throw-branches,
# --exclude-unreachable-branches); a template's instantiations count as one.
#
# Python: python/skorvel_scan, with coverage.py's branch coverage
# ([tool.coverage] in pyproject.toml), in the pytest process and in every
# Python child and worker process the tests start. The run has a test venv
# of its own (.venv/coverage-pyXY) whose .pth file starts coverage in any
# interpreter that sees COVERAGE_PROCESS_START, which only this script
# sets: the venv and the build of scripts/test.sh are never touched. Each
# process writes its own data file (parallel), combined at the end.
#
# Left out by default: the packaging tests, whose wheels are built afresh
# without instrumentation. Prints per file and per group, with HTML reports
# in build/coverage/html/ (native) and build/coverage/python-html/, and the
# longest uncovered runs of lines per file in build/coverage/gaps.txt.
# Exits non-zero if the build, pytest or a report fails.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }


pytest_args=(tests -m "not packaging")
while [ $# -gt 0 ]; do
    case "$1" in
        --) shift; pytest_args=("$@"); break ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

cd "$SK_ROOT" || exit 1
start=$SECONDS

sk_ensure_system_packages
sk_ensure_build_tools
command -v gcov >/dev/null 2>&1 || sk_apt_install coverage "g++"

gcovr_venv="$(sk_tool_venv gcovr gcovr)" || sk_die "could not install gcovr"

sk_default_test_python all coverage
venv="$(dirname "$(dirname "$vpy")")"
if ! "$vpy" -c 'import coverage' >/dev/null 2>&1; then
    sk_say "installing coverage into ${venv#"$SK_ROOT"/}"
    sk_locked "coverage-$(sk_tag "$ver")" sk_pip_into "$venv" "$py" "$SK_LOGS/coverage-pip.log" coverage ||
        sk_die "could not install coverage"
fi
site="$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
# The hook every interpreter of this venv runs at start-up; it does nothing
# unless COVERAGE_PROCESS_START is set.
echo "import os; 'COVERAGE_PROCESS_START' in os.environ and __import__('coverage').process_startup()" \
    >"$site/skorvel_coverage.pth"

sk_say "building the instrumented modules for Python $ver into build/coverage"
bdir="$(sk_build "$py" coverage -DSKORVEL_COVERAGE=ON -DSKORVEL_FAULT_INJECTION=ON \
    -DCMAKE_BUILD_TYPE=Debug)" ||
    sk_die "the instrumented build failed"
find "$bdir" -name '*.gcda' -delete
pydata="$bdir/python-data"
rm -rf "$pydata" "$bdir/html" "$bdir/python-html"
mkdir -p "$pydata" "$bdir/html"

sk_say "running pytest: ${pytest_args[*]}"
t0=$SECONDS
tmp="$(mktemp -d "${TMPDIR:-/tmp}/skorvel-coverage.XXXXXX")" || exit 1
TMPDIR="$tmp" PYTHONPATH="$bdir" COVERAGE_PROCESS_START="$SK_ROOT/pyproject.toml" \
    COVERAGE_FILE="$pydata/.coverage" \
    "$vpy" -m pytest -q -p no:cacheprovider "${pytest_args[@]}" </dev/null
rc=$?
rm -rf "$tmp"
sk_say "pytest exit $rc, $((SECONDS - t0)) s"

# Python: the processes' data files into one, reported against python/.
export COVERAGE_RCFILE="$SK_ROOT/pyproject.toml" COVERAGE_FILE="$pydata/.coverage"
{
    "$vpy" -m coverage combine --quiet "$pydata" &&
    "$vpy" -m coverage json --quiet -o "$bdir/python.json" &&
    "$vpy" -m coverage html --quiet -d "$bdir/python-html"
} || { sk_say "coverage.py could not report"; rc=1; }

# Native: gcov from the compiler that built the modules; once with every
# branch, once without the throw and unreachable ones.
gcov_tool="gcov"
gccv="$(c++ -dumpversion | cut -d. -f1)"
command -v "gcov-$gccv" >/dev/null 2>&1 && gcov_tool="gcov-$gccv"
root_re="$(printf '%s' "$SK_ROOT" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
# --merge-lines: a template's line counts once, covered when any
# instantiation ran it.
gcovr_run() {
    "$gcovr_venv/bin/gcovr" --root "$SK_ROOT" --filter "$root_re/" --merge-lines \
        --exclude "$root_re/(build|\.venv|tests|benchmarks)/" \
        --object-directory "$bdir" --gcov-executable "$gcov_tool" "$@" "$bdir" \
        >>"$SK_LOGS/coverage-gcovr.log" 2>&1
}
: >"$SK_LOGS/coverage-gcovr.log"
{
    gcovr_run --json-summary "$bdir/native-summary.json" --json "$bdir/native.json" \
        --html-details "$bdir/html/index.html" &&
    gcovr_run --exclude-throw-branches --exclude-unreachable-branches \
        --json-summary "$bdir/native-no-throw-summary.json"
} || { sk_show_log "$SK_LOGS/coverage-gcovr.log"; sk_say "gcovr could not report"; rc=1; }

if [ -f "$bdir/python.json" ] && [ -f "$bdir/native-no-throw-summary.json" ]; then
    "$vpy" scripts/coverage_table.py "$bdir/native-summary.json" \
        "$bdir/native-no-throw-summary.json" "$bdir/python.json" "$bdir/gaps.txt" || rc=1
    sk_say "longest uncovered runs: ${bdir#"$SK_ROOT"/}/gaps.txt"
fi

sk_say "coverage run: $([ "$rc" = 0 ] && echo done || echo FAILED), $((SECONDS - start)) s"
exit "$rc"
