#!/usr/bin/env bash
# Installs what is missing, builds the module for the default python3 and
# tags the bundled sample text with the bundled places: every span, its
# entity and its GeoNames id; then the command's JSON lines for three of its
# lines, and where to read next.
#
#   bash scripts/demo.sh [tag.py options]   e.g. --overlap all, --normalise punctuation,accents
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

PYTHONPATH="$bdir" "$py" examples/tag.py "$@" data/places.tsv data/sample_text.txt

echo
echo "The command writes one JSON line per document; here lines 10 to 12 of the"
echo "text, each a document (skorvel-scan --lines --spans data/places.tsv):"
sed -n '10,12p' data/sample_text.txt |
    PYTHONPATH="$bdir" "$py" -m skorvel_scan -q -j 1 --lines --spans data/places.tsv
echo
echo "Next: the README's \"Tag text\" for the Python API, docs/command.md for every"
echo "option, docs/real-text.md for case, normalisation and overlap."
