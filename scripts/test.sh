#!/usr/bin/env bash
# Installs what is missing, lints the Python code, builds the module and runs
# the test suite.
#
#   bash scripts/test.sh                 the default python3
#   bash scripts/test.sh --all           every CPython 3.6 to 3.13 that is installed
#   bash scripts/test.sh --python 3.8    one interpreter
#   bash scripts/test.sh -- -k find_all  anything after -- goes to pytest
#
# Per interpreter X.Y: test packages in .venv/pyXY (kept between runs), the
# module built by CMake into build/pyXY with warnings as errors, then
# `python -m pytest` (the tests/ tree, or the paths given after --) with
# PYTHONPATH=build/pyXY and a temporary folder of its own. The default
# python3's build also makes the scanner core's C++ test binary
# (tests/native/, -DSKORVEL_NATIVE_TESTS=ON), run before pytest; its failure
# fails that interpreter. With --all the
# interpreters run side by side, as many at once as there are usable cores
# (SKORVEL_PARALLEL sets another number); each one's output is kept in
# build/logs/pyXY-test.log and shown in order once all are done. Tests that
# are the same on every interpreter (marked once) run only in the default
# python3's run then. ruff checks the Python code first (.venv/lint).
# Set-up logs go to build/logs/. Exits non-zero if the lint fails, if any
# interpreter that ran failed to set up, build or pass, or if none ran.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }


mode=default
one=""
pytest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --all) mode=all ;;
        --python) [ $# -ge 2 ] || { usage >&2; exit 2; }; mode=one; one="$2"; shift ;;
        --python=*) mode=one; one="${1#--python=}" ;;
        --) shift; pytest_args=("$@"); break ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if [ "$mode" = one ] && ! [[ "$one" =~ ^3\.[0-9]+$ ]]; then
    echo "--python wants a version like 3.8, got '$one'" >&2
    exit 2
fi

cd "$SK_ROOT" || exit 1

sk_ensure_system_packages
sk_ensure_build_tools

# The interpreters to try, as "X.Y|path"; an empty path means absent.
candidates=()
default_py="$(sk_find_python default)" || default_py=""
case "$mode" in
    default)
        [ -n "$default_py" ] || sk_die "no python3 on PATH"
        candidates+=("$(sk_py_version "$default_py")|$default_py")
        ;;
    one)
        py="$(sk_find_python "$one" || true)"
        if [ -z "$py" ] && [ -n "$default_py" ] && [ "$(sk_py_version "$default_py")" = "$one" ]; then
            py="$default_py"
        fi
        candidates+=("$one|$py")
        ;;
    all)
        default_ver=""
        [ -n "$default_py" ] && default_ver="$(sk_py_version "$default_py")"
        seen_default=no
        for minor in 6 7 8 9 10 11 12 13; do
            ver="3.$minor"
            py="$(sk_find_python "$ver" || true)"
            if [ -z "$py" ] && [ "$ver" = "$default_ver" ]; then
                py="$default_py"
            fi
            [ "$ver" = "$default_ver" ] && seen_default=yes
            candidates+=("$ver|$py")
        done
        # A default python3 outside 3.6-3.13 still has to pass.
        if [ -n "$default_ver" ] && [ "$seen_default" = no ]; then
            candidates+=("$default_ver|$default_py")
        fi
        ;;
esac

# One interpreter: set-up, build and pytest, all output to stdout; the
# status is pytest's (0 passed, 5 collected nothing), 3 for a failed set-up
# or build, or 4 for failed C++ tests (the default python3 only).
run_interpreter() {
    local ver="$1" py="$2" tag vpy bdir tmp rc native=()
    tag="$(sk_tag "$ver")"
    [ "$ver" = "$default_ver" ] && native=(-DSKORVEL_NATIVE_TESTS=ON)
    echo "=== Python $ver ($py) ==="
    if ! vpy="$(sk_ensure_test_venv "$py" "$ver" "$tag" 2>&1)"; then
        printf '%s\n' "$vpy"
        echo "--- $ver: FAILED to install the test packages"
        return 3
    fi
    vpy="${vpy##*$'\n'}"
    if ! bdir="$(sk_build "$py" "$tag" "${native[@]}" 2>&1)"; then
        printf '%s\n' "$bdir"
        echo "--- $ver: FAILED to build (log: build/logs/$tag-build.log)"
        return 3
    fi
    bdir="${bdir##*$'\n'}"
    if [ "${#native[@]}" -gt 0 ]; then
        echo "--- the scanner core's C++ tests (tests/native/)"
        "$bdir/native_tests" </dev/null || return 4
    fi
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/skorvel-$tag.XXXXXX")" || return 3
    TMPDIR="$tmp" PYTHONPATH="$bdir" "$vpy" -m pytest -q "${pytest_args[@]}" </dev/null
    rc=$?
    rm -rf "$tmp"
    return "$rc"
}

# The line that ends an interpreter's output.
verdict() {  # version, status, seconds
    case "$2" in
        0) echo "--- $1: passed ($3 s)" ;;
        3) ;;
        4) echo "--- $1: FAILED: the C++ tests of tests/native/ ($3 s)" ;;
        5) echo "--- $1: FAILED: pytest collected no tests, which is not a pass ($3 s)" ;;
        *) echo "--- $1: FAILED: pytest exit code $2 ($3 s)" ;;
    esac
}

ran=() passed=() failed=() absent=() present=()
start_all=$SECONDS
lint_ok=yes
bash "$SK_ROOT/scripts/lint.sh" || lint_ok=no

for entry in "${candidates[@]}"; do
    ver="${entry%%|*}"
    py="${entry#*|}"
    if [ -z "$py" ]; then
        absent+=("$ver")
        sk_say "$ver: not installed, skipped"
        continue
    fi
    # One spelling per interpreter, so repeated runs do not reconfigure CMake.
    present+=("$ver|$(readlink -f "$py")")
done

jobs_at_once="${SKORVEL_PARALLEL:-$(sk_usable_cores)}"
[ "${#present[@]}" -gt 1 ] || jobs_at_once=1
default_ver=""
[ -n "$default_py" ] && default_ver="$(sk_py_version "$default_py")"

if [ "$jobs_at_once" -le 1 ]; then
    for entry in "${present[@]}"; do
        ver="${entry%%|*}"
        ran+=("$ver")
        t0=$SECONDS
        run_interpreter "$ver" "${entry#*|}"
        rc=$?
        verdict "$ver" "$rc" "$((SECONDS - t0))"
        if [ "$rc" -eq 0 ]; then passed+=("$ver"); else failed+=("$ver"); fi
    done
else
    sk_say "running ${#present[@]} interpreters, $jobs_at_once at once (output in build/logs/pyXY-test.log)"
    declare -A status_of=()
    running=0
    for entry in "${present[@]}"; do
        ver="${entry%%|*}"
        ran+=("$ver")
        while [ "$running" -ge "$jobs_at_once" ]; do
            wait -n
            running=$((running - 1))
        done
        once=""
        [ "$ver" = "$default_ver" ] || once=elsewhere
        log="$SK_LOGS/$(sk_tag "$ver")-test.log"
        (
            t0=$SECONDS
            SKORVEL_ONCE="$once" run_interpreter "$ver" "${entry#*|}"
            rc=$?
            verdict "$ver" "$rc" "$((SECONDS - t0))"
            echo "$rc" >"$log.status"
            exit "$rc"
        ) >"$log" 2>&1 &
        running=$((running + 1))
    done
    wait
    for entry in "${present[@]}"; do
        ver="${entry%%|*}"
        log="$SK_LOGS/$(sk_tag "$ver")-test.log"
        cat "$log"
        status_of[$ver]="$(cat "$log.status" 2>/dev/null || echo 1)"
        rm -f "$log.status"
        if [ "${status_of[$ver]}" = 0 ]; then passed+=("$ver"); else failed+=("$ver"); fi
    done
fi

list() { if [ $# -eq 0 ]; then echo "-"; else echo "$*"; fi; }
if [ "$mode" = all ] || [ "${#candidates[@]}" -gt 1 ]; then
    echo "summary: ran $(list "${ran[@]}") | passed $(list "${passed[@]}") | failed $(list "${failed[@]}") | absent $(list "${absent[@]}") | lint $([ "$lint_ok" = yes ] && echo passed || echo FAILED) | $((SECONDS - start_all)) s"
fi

if [ "${#ran[@]}" -eq 0 ]; then
    echo "no interpreter ran" >&2
    exit 1
fi
[ "${#failed[@]}" -eq 0 ] && [ "$lint_ok" = yes ]
