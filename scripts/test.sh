#!/usr/bin/env bash
# Installs what is missing, builds the module and runs the test suite.
#
#   bash scripts/test.sh                 the default python3
#   bash scripts/test.sh --all           every CPython 3.6 to 3.13 that is installed
#   bash scripts/test.sh --python 3.8    one interpreter
#   bash scripts/test.sh -- -k find_all  anything after -- goes to pytest
#
# Per interpreter X.Y: test packages in .venv/pyXY (kept between runs), the
# module built by CMake into build/pyXY with warnings as errors, then
# `python -m pytest tests` with PYTHONPATH=build/pyXY. Set-up logs go to
# build/logs/. Exits non-zero if any interpreter that ran failed to set up,
# build or pass, or if none ran.
set -uo pipefail

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }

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

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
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

ran=() passed=() failed=() absent=()
start_all=$SECONDS

for entry in "${candidates[@]}"; do
    ver="${entry%%|*}"
    py="${entry#*|}"
    if [ -z "$py" ]; then
        absent+=("$ver")
        sk_say "$ver: not installed, skipped"
        continue
    fi
    # One spelling per interpreter, so repeated runs do not reconfigure CMake.
    py="$(readlink -f "$py")"
    tag="$(sk_tag "$ver")"
    ran+=("$ver")
    t0=$SECONDS
    echo "=== Python $ver ($py) ==="

    if ! vpy="$(sk_ensure_test_venv "$py" "$ver" "$tag")"; then
        echo "--- $ver: FAILED to install the test packages"
        failed+=("$ver")
        continue
    fi
    if ! bdir="$(sk_build "$py" "$tag")"; then
        echo "--- $ver: FAILED to build (log: build/logs/$tag-build.log)"
        failed+=("$ver")
        continue
    fi

    PYTHONPATH="$bdir" "$vpy" -m pytest tests -q "${pytest_args[@]}" </dev/null
    rc=$?
    dt=$((SECONDS - t0))
    case "$rc" in
        0) echo "--- $ver: passed (${dt} s)"; passed+=("$ver") ;;
        5) echo "--- $ver: FAILED: pytest collected no tests, which is not a pass (${dt} s)"; failed+=("$ver") ;;
        *) echo "--- $ver: FAILED: pytest exit code $rc (${dt} s)"; failed+=("$ver") ;;
    esac
done

list() { if [ $# -eq 0 ]; then echo "-"; else echo "$*"; fi; }
if [ "$mode" = all ] || [ "${#candidates[@]}" -gt 1 ]; then
    echo "summary: ran $(list "${ran[@]}") | passed $(list "${passed[@]}") | failed $(list "${failed[@]}") | absent $(list "${absent[@]}") | $((SECONDS - start_all)) s"
fi

if [ "${#ran[@]}" -eq 0 ]; then
    echo "no interpreter ran" >&2
    exit 1
fi
[ "${#failed[@]}" -eq 0 ]
