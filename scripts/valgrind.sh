#!/usr/bin/env bash
# Runs the module's behaviour tests under valgrind memcheck, for the default
# python3: zero invalid reads or writes (or other memory errors), and nothing
# definitely lost from the module.
#
#   bash scripts/valgrind.sh                 the representative part (below)
#   bash scripts/valgrind.sh -- tests/behaviour/test_add.py -k surrogate
#                                            anything after -- replaces the pytest arguments
#
# The module is built as usual (with debug information) into build/valgrind.
# Python's allocator is switched to malloc (PYTHONMALLOC=malloc) so that every
# object is a block memcheck tracks; child processes that the tests start run
# under valgrind too.
#
# What runs: the tests marked behaviour and hazards (tests/behaviour and
# tests/hazards), with the random bad-input cases cut to 60 per child. Left
# out, because they exercise no module code that the rest does not, and would
# cost most of the time: packaging (pip builds wheels, mypy and stubtest) and
# scale (process pools and Dask). Also deselected: the tests marked
# address_space, which cap the address space with RLIMIT_AS (the cap then
# applies to valgrind's own allocator), and those marked huge, which only
# differ from others by size (the 2 GiB key, the chain of a million filters),
# the runs of the behaviour tables against the pure-Python model (marked
# model), which run no module code, and the tests marked c_stack, which
# compare how deep a recursion goes before the C stack runs out (valgrind
# runs the program on a stack of its own).
# Loops of the reference-count tests are cut to a tenth (SKORVEL_LOOP_SCALE:
# memcheck sees a single lost block), the property tests to 40 examples each
# (SKORVEL_PROPERTY_EXAMPLES).
#
# Memory errors make memcheck fail the process (--error-exitcode), so a test
# sees its child fail; the logs (build/valgrind/reports/vg.<pid>, one per
# process) are read afterwards by scripts/classify_reports.py for every error
# and for each "definitely lost" record, which counts when a frame in one of
# the module's own files (its shared object, its sources, the libbloom it
# links) comes first on its stack (the interpreter leaks by design at exit).
# Exits non-zero on any of those, or if pytest fails.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }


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
    pytest_args=(tests -m "(behaviour or hazards) and not address_space and not huge and not model and not c_stack")
fi

cd "$SK_ROOT" || exit 1
start=$SECONDS

sk_ensure_system_packages
sk_ensure_build_tools
if ! command -v valgrind >/dev/null 2>&1; then
    sk_apt_install valgrind valgrind
fi

sk_default_test_python core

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

# Both modules' objects and sources: a leak in either is the project's.
modules=()
for so in "$bdir"/skorvel*.so; do modules+=(--module "$so"); done
"$py" "$SK_ROOT/scripts/classify_reports.py" valgrind "$reports" \
    "${modules[@]}" --sources "$SK_ROOT/src" --sources "$SK_ROOT/scanner" \
    --sources "$SK_ROOT/common" || failed=1

sk_say "valgrind run: $([ "$failed" = 0 ] && echo clean || echo FAILED), $((SECONDS - start)) s"
exit "$failed"
