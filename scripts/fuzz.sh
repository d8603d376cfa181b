#!/usr/bin/env bash
# Builds the libFuzzer targets of the scanner core (tests/native/) with clang,
# AddressSanitizer and UBSan, runs the core's C++ test binary built the same
# way once, then each target for a bounded time.
#
#   bash scripts/fuzz.sh                 each target for 60 s
#   bash scripts/fuzz.sh --seconds 10    each for 10 s
#
# Targets: fuzz_saved_form (any bytes as a saved form), fuzz_matcher (the
# matcher against the brute-force reference) and fuzz_gazetteer_file (any
# bytes as a mapped gazetteer file). The build goes to
# build/fuzz/cmake, the corpus grows in build/fuzz/corpus/<target> (kept
# between runs; fuzz_seeds writes its first inputs to build/fuzz/seeds), and
# a failing input is kept as build/fuzz/crashes/<target>-crash-*. Each run's
# output is in build/logs/fuzz-<target>.log, its end shown here. Exits
# non-zero if a target cannot be built, if the test binary fails, or on any
# crash, sanitizer report, time-out or memory blow-up.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }

seconds=60
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) [ $# -ge 2 ] || { usage >&2; exit 2; }; seconds="$2"; shift ;;
        --seconds=*) seconds="${1#--seconds=}" ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "--seconds wants a whole number of seconds, got '$seconds'" >&2; exit 2; }

cd "$SK_ROOT" || exit 1
sk_ensure_system_packages
sk_ensure_build_tools
sk_ensure_fuzz_packages

py="$(sk_find_python default)" || sk_die "no python3 on PATH"
fuzz="$SK_ROOT/build/fuzz"
bdir="$fuzz/cmake"
log="$SK_LOGS/fuzz-build.log"
gen=()
if [ ! -f "$bdir/CMakeCache.txt" ] && sk_ninja_ok; then gen=(-G Ninja); fi
sk_say "building the fuzz targets into ${bdir#"$SK_ROOT"/} (log: ${log#"$SK_ROOT"/})"
if ! {
    cmake -S "$SK_ROOT" -B "$bdir" "${gen[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DPython_EXECUTABLE="$(readlink -f "$py")" -DSKORVEL_WERROR=ON -DSKORVEL_FUZZ=ON \
        -DSKORVEL_NATIVE_TESTS=ON -DSKORVEL_SANITIZE=ON &&
    cmake --build "$bdir" -j "$SK_JOBS" --target fuzz_saved_form fuzz_matcher fuzz_gazetteer_file fuzz_seeds native_tests
} >"$log" 2>&1 </dev/null; then
    sk_show_log "$log"
    sk_die "the fuzz targets did not build"
fi

mkdir -p "$fuzz/seeds/saved_form" "$fuzz/seeds/matcher" "$fuzz/seeds/gazetteer_file" "$fuzz/crashes"
"$bdir/fuzz_seeds" "$fuzz/seeds" || sk_die "fuzz_seeds could not write build/fuzz/seeds"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
out="$SK_LOGS/fuzz-native_tests.log"
if "$bdir/native_tests" >"$out" 2>&1 </dev/null && ! grep -E -e '^==[0-9]+==ERROR|runtime error:' "$out" >/dev/null; then
    echo "--- native_tests under the sanitizers: $(tail -n 1 "$out")"
else
    echo "--- native_tests under the sanitizers: FAILED (log: ${out#"$SK_ROOT"/})"
    sed -n '1,60p' "$out"
    status=1
fi
for target in saved_form matcher gazetteer_file; do
    corpus="$fuzz/corpus/$target"
    out="$SK_LOGS/fuzz-$target.log"
    mkdir -p "$corpus"
    sk_say "fuzz_$target for $seconds s (log: ${out#"$SK_ROOT"/})"
    "$bdir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$fuzz/crashes/$target-" \
        "$corpus" "$fuzz/seeds/$target" >"$out" 2>&1 </dev/null
    rc=$?
    # A report that did not stop the run still fails it.
    if [ "$rc" -ne 0 ] || grep -E -e '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$out" >/dev/null; then
        echo "--- fuzz_$target: FAILED (exit $rc; the input is in build/fuzz/crashes/)"
        grep -E -A20 -e '^==[0-9]+==ERROR|runtime error:|fuzz_[a-z_]+: ' "$out" | sed -n '1,60p'
        status=1
    else
        echo "--- fuzz_$target: passed ($(grep -E -o '^stat::number_of_executed_units: [0-9]+' "$out" | sed 's/.*: //') runs in $seconds s, corpus $(find "$corpus" -type f | wc -l) inputs)"
    fi
done
exit "$status"
