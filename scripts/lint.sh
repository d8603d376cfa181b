#!/usr/bin/env bash
# Lints the Python code (python/, tests/, benchmarks/, examples/, scripts/)
# with ruff, and type-checks the package and the examples with mypy
# --strict against stubs/ (both configured in pyproject.toml); ruff and
# mypy come from PyPI into .venv/lint.
#
#   bash scripts/lint.sh            check
#   bash scripts/lint.sh --fix      also apply ruff's safe fixes
#
# Exits non-zero on any finding.
set -uo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }

fix=()
while [ $# -gt 0 ]; do
    case "$1" in
        --fix) fix=(--fix) ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
cd "$SK_ROOT" || exit 1

lint="$(sk_tool_venv lint "ruff>=0.6 mypy>=1.10")" || sk_die "could not install ruff and mypy"
status=0
if ! "$lint/bin/ruff" check --output-format concise "${fix[@]}" python tests benchmarks examples scripts; then
    sk_say "lint: FAILED (ruff above; bash scripts/lint.sh --fix applies the safe fixes)"
    status=1
fi
# The files and options are pyproject.toml's [tool.mypy]; the cache stays
# in the build tree.
if ! "$lint/bin/mypy" --cache-dir "$SK_ROOT/build/mypy-cache"; then
    sk_say "lint: FAILED (mypy above)"
    status=1
fi
[ "$status" -eq 0 ] && sk_say "lint: clean"
exit "$status"
