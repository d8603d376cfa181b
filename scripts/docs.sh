#!/usr/bin/env bash
# Builds the documentation site (MkDocs, docs/ and mkdocs.yml) into
# build/docs with warnings as errors, and checks every relative link of
# README.md and docs/, and that every block of figures in them is what
# `benchmarks/run.py publish` makes of the committed results.
#
#   bash scripts/docs.sh            build and check
#   bash scripts/docs.sh --serve    the same, then serve it on localhost:8000
#
# MkDocs and mkdocstrings come from PyPI into .venv/docs. The modules are
# built for the default python3 into a folder of their own (build/docs-pyXY,
# so that a test run building build/pyXY beside this one is not disturbed):
# the command's page shows `skorvel-scan --help` as that build prints it.
# The API reference is read from the package's sources. Exits non-zero on
# any warning or broken link.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
usage() { sk_usage; }

serve=no
while [ $# -gt 0 ]; do
    case "$1" in
        --serve) serve=yes ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
cd "$SK_ROOT"

sk_ensure_system_packages
sk_ensure_build_tools
py="$(sk_find_python default)" || sk_die "no python3 on PATH"
py="$(readlink -f "$py")"
tag="$(sk_tag "$(sk_py_version "$py")")"
bdir="$(sk_build "$py" "docs-$tag")" || sk_die "build failed (log: build/logs/docs-$tag-build.log)"

# What the pages include from the build (docs/command.md: the option list).
generated="$SK_ROOT/build/docs-generated"
mkdir -p "$generated"
COLUMNS=80 PYTHONPATH="$bdir" "$py" -m skorvel_scan --help >"$generated/skorvel-scan-help.txt" \
    || sk_die "skorvel-scan --help failed"

docs="$(sk_tool_venv docs "mkdocs>=1.6,<2 mkdocs-material>=9,<10 mkdocstrings[python]>=0.26 pymdown-extensions>=10 ruff>=0.6")" \
    || sk_die "could not install MkDocs"

# Material prints a banner about MkDocs 2 on every build.
export NO_MKDOCS_2_WARNING=1
"$docs/bin/python" scripts/check_links.py README.md docs || sk_die "broken links (above)"
"$py" benchmarks/run.py publish --check \
    || sk_die "figures in README.md or docs/ differ from benchmarks/results (above; run: python3 benchmarks/run.py publish)"
log="$SK_LOGS/docs-build.log"
if ! "$docs/bin/mkdocs" build --strict --clean --site-dir "$SK_ROOT/build/docs" >"$log" 2>&1; then
    cat "$log" >&2
    sk_die "the site does not build without warnings (log: ${log#"$SK_ROOT"/})"
fi
sk_say "docs: built into build/docs (log: ${log#"$SK_ROOT"/})"
if [ "$serve" = yes ]; then
    exec "$docs/bin/mkdocs" serve --strict
fi
