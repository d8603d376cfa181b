#!/usr/bin/env bash
# Line coverage of the module's C++ sources by the test suite, for the
# default python3.
#
#   bash scripts/coverage.sh                 the suite without packaging (below)
#   bash scripts/coverage.sh -- -m hazards   anything after -- replaces the pytest arguments
#
# The module is built with -DSKORVEL_COVERAGE=ON (gcov instrumentation,
# unoptimised) into build/coverage; every process the tests start writes its
# counts there when it exits. Left out by default: the packaging tests, whose
# wheels are built afresh without instrumentation. gcovr (from PyPI, into
# .venv/gcovr) then reports the sources under src/: a summary per file and
# the total, with an HTML report in build/coverage/html/. Exits non-zero if
# the build or pytest fails.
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

sk_default_test_python all

sk_say "building the instrumented module for Python $ver into build/coverage"
bdir="$(sk_build "$py" coverage -DSKORVEL_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug)" ||
    sk_die "the instrumented build failed"
find "$bdir" -name '*.gcda' -delete

sk_say "running pytest: ${pytest_args[*]}"
t0=$SECONDS
PYTHONPATH="$bdir" "$vpy" -m pytest -q -p no:cacheprovider "${pytest_args[@]}" </dev/null
rc=$?
sk_say "pytest exit $rc, $((SECONDS - t0)) s"

# gcov from the compiler that built the module.
gcov_tool="gcov"
gccv="$(c++ -dumpversion | cut -d. -f1)"
command -v "gcov-$gccv" >/dev/null 2>&1 && gcov_tool="gcov-$gccv"
mkdir -p "$bdir/html"
"$gcovr_venv/bin/gcovr" --root "$SK_ROOT" --filter "$SK_ROOT/src/" --filter "$SK_ROOT/common/" --object-directory "$bdir" \
    --gcov-executable "$gcov_tool" --print-summary --txt - \
    --html-details "$bdir/html/index.html" "$bdir" || rc=1

sk_say "coverage run: $([ "$rc" = 0 ] && echo done || echo FAILED), $((SECONDS - start)) s"
exit "$rc"
