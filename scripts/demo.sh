#!/usr/bin/env bash
# Installs what is missing, builds the module for the default python3 and
# scans the bundled sample text for the bundled entities.
#
#   bash scripts/demo.sh [scan.py options]   e.g. --bloom-only, --error-rate 0.01
#
# Set-up messages go to stderr and build logs to build/logs/; what the scan
# finds goes to stdout.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$SK_ROOT"

sk_ensure_system_packages
sk_ensure_build_tools

py="$(sk_find_python default)" || sk_die "no python3 on PATH"
py="$(readlink -f "$py")"
ver="$(sk_py_version "$py")"
tag="$(sk_tag "$ver")"
sk_say "building the module for Python $ver into build/$tag"
bdir="$(sk_build "$py" "$tag")" || sk_die "build failed (log: build/logs/$tag-build.log)"

PYTHONPATH="$bdir" "$py" examples/scan.py "$@" data/entities.txt data/sample_text.txt
