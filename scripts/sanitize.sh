#!/usr/bin/env bash
# Runs the test suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, for the default python3. Zero reports is the bar.
#
#   bash scripts/sanitize.sh                 suite, then the focused leak check
#   bash scripts/sanitize.sh --suite-leaks   also leak-check every process of the suite (slower)
#   bash scripts/sanitize.sh -- -k find_all  anything after -- goes to pytest (paths
#                                            given there replace tests/)
#
# The module is built with -DSKORVEL_SANITIZE=ON (and the scanner's fault
# hook, -DSKORVEL_FAULT_INJECTION=ON) into build/asan. The
# interpreter is not instrumented, so the sanitizer runtime is preloaded into
# it (and, through the environment, into every child process the tests start),
# with PYTHONMALLOC=malloc so that every Python object comes from the
# sanitizer's allocator.
#
# Two passes:
#  1. `python -m pytest tests` with leak detection off: memory errors (ASan
#     aborts) and undefined behaviour (UBSan, built not to recover) anywhere.
#     Deselected: the tests marked address_space (memory exhaustion under
#     RLIMIT_AS). The sanitizer's operator new aborts when memory runs out
#     instead of throwing std::bad_alloc (even with allocator_may_return_null=1),
#     so the MemoryError they expect cannot happen under it; the tests
#     marked jvm: Spark's Java process hangs with the runtime preloaded; and
#     those marked c_stack, which compare how deep a recursion goes before
#     the C stack runs out (the sanitizer's frames are other, and the host's
#     own overflow, which they probe, is reported). Also left out:
#     the checks of the repaired wheels (tests/packaging/test_wheels.py): the
#     wheels hold an uninstrumented module, and with the runtime preloaded
#     into every compiler and pip process they take minutes for nothing the
#     sanitizer could see; the plain suite runs them.
#  2. A focused leak check: the tests marked sweep (reference counts and bad
#     input), which drive every method through its success, failure and
#     re-entrant paths in loops (cut to a tenth: one lost block is enough to be
#     seen), with LeakSanitizer on and exact (slow) stack unwinding.
#     The interpreter leaks by design at exit (and under import and
#     subinterpreters), so LeakSanitizer's exit code is not used. Instead each
#     leak report is attributed by scripts/classify_reports.py: it counts when
#     a frame in one of the module's own files (its shared object, its sources
#     under src/ and common/, the libbloom it links) comes first on the allocation stack.
#
# Reports are written to build/asan/reports/<pass>/ (one file per process) and
# printed at the end. A report can also reach only standard error: one from a
# thread that the interpreter ends at exit is printed while the process exits,
# too late for the report file or the exit code. So the suite fails a test on
# any report in a child's standard error or in the test's own captured output
# (tests/support/sanitizer_reports.py), and pytest's whole output is kept as
# <pass>/pytest.out and searched too. Exits non-zero on any report, or if
# pytest fails.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }


suite_leaks=no
pytest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --suite-leaks) suite_leaks=yes ;;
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

# The sanitizer runtimes belong to the compiler that builds the module.
runtime() { c++ -print-file-name="$1"; }
if ! [ -e "$(runtime libasan.so)" ] || ! [ -e "$(runtime libubsan.so)" ]; then
    gccv="$(c++ -dumpversion | cut -d. -f1)"
    sk_apt_install sanitizers "libgcc-$gccv-dev"
fi
ASAN_LIB="$(readlink -f "$(runtime libasan.so)")"
UBSAN_LIB="$(readlink -f "$(runtime libubsan.so)")"

# A venv of its own: in .ci/run the interpreters' runs beside this one add
# packages to the default python3's venv (spaCy, PySpark, numpy), and a
# process of this suite that loads a library while pip writes it dies of
# SIGBUS.
sk_default_test_python dask sanitize

sk_say "building the sanitized module for Python $ver into build/asan"
# With the fault hook too (off in every other build): tests/scanner/test_faults.py
# runs the scanner's thread-error paths here, and is skipped elsewhere.
bdir="$(sk_build "$py" asan -DSKORVEL_SANITIZE=ON -DSKORVEL_FAULT_INJECTION=ON)" ||
    sk_die "the sanitized build failed"

reports="$bdir/reports"
rm -rf "$reports"
mkdir -p "$reports"

# quarantine_size_mb: freed memory is held back (to catch use after free) up
# to this much; the default 256 MB would make the suite's resident-memory
# bounds measure the quarantine instead of the module.
# allocator_may_return_null: the suite's memory-exhaustion tests (under
# RLIMIT_AS) expect MemoryError, not an abort from the sanitizer's allocator.
asan_common="halt_on_error=1:abort_on_error=0:exitcode=86:detect_stack_use_after_return=1"
asan_common+=":check_initialization_order=1:strict_init_order=1:quarantine_size_mb=8"
asan_common+=":allocator_may_return_null=1:print_summary=1:handle_abort=1"

run_pass() {  # name, leak detection 0/1, pytest arguments...
    local name="$1" leaks="$2"
    shift 2
    local dir="$reports/$name" unwind=""
    mkdir -p "$dir"
    [ "$leaks" = 1 ] && unwind=":fast_unwind_on_malloc=0:malloc_context_size=40"
    sk_say "pass '$name' (leak detection $([ "$leaks" = 1 ] && echo on || echo off))"
    local t0=$SECONDS
    env LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
        PYTHONMALLOC=malloc \
        PYTHONPATH="$bdir" \
        ASAN_OPTIONS="$asan_common:detect_leaks=$leaks:log_path=$dir/asan$unwind" \
        LSAN_OPTIONS="exitcode=0:report_objects=0" \
        UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1:report_error_type=1:log_path=$dir/ubsan" \
        "$vpy" -m pytest -q -p no:cacheprovider "$@" </dev/null 2>&1 | tee "$dir/pytest.out"
    local rc=${PIPESTATUS[0]}
    sk_say "pass '$name': pytest exit $rc, $((SECONDS - t0)) s"
    return $rc
}

failed=0
if [ "${#pytest_args[@]}" -gt 0 ]; then
    # As in test.sh, paths given replace tests/; the tests that cannot run
    # under the sanitizers stay out (a -m given after -- comes later and wins).
    where=(tests)
    for arg in "${pytest_args[@]}"; do
        if [ -e "${arg%%::*}" ]; then where=(); break; fi
    done
    run_pass suite "$([ "$suite_leaks" = yes ] && echo 1 || echo 0)" "${where[@]}" \
        -m "not address_space and not jvm and not c_stack" "${pytest_args[@]}" || failed=1
else
    run_pass suite "$([ "$suite_leaks" = yes ] && echo 1 || echo 0)" tests \
        -m "not address_space and not jvm and not c_stack" --ignore=tests/packaging/test_wheels.py || failed=1
    if [ "$suite_leaks" = no ]; then
        export SKORVEL_LOOP_SCALE=0.1 SKORVEL_FUZZ_CASES=150
        run_pass leaks 1 tests -m sweep || failed=1
        unset SKORVEL_LOOP_SCALE SKORVEL_FUZZ_CASES
    fi
fi

# Every report file, classified. Run without the preload.
# Both modules' objects and sources: a leak in either is the project's.
modules=()
for so in "$bdir"/skorvel*.so; do modules+=(--module "$so"); done
env -u LD_PRELOAD "$py" "$SK_ROOT/scripts/classify_reports.py" asan "$reports" \
    "${modules[@]}" --sources "$SK_ROOT/src" --sources "$SK_ROOT/scanner" \
    --sources "$SK_ROOT/common" || failed=1

sk_say "sanitizer run: $([ "$failed" = 0 ] && echo clean || echo FAILED), $((SECONDS - start)) s"
exit "$failed"
