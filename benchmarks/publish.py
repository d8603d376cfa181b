"""`publish [--check]`: rewrites every block of figures in README.md and
docs/*.md from the committed results JSON, so that no published figure can
drift from the run it names.

A block sits between `<!-- figures: NAME -->` and `<!-- /figures -->`.
Every block is rewritten whole by its renderer (the blocks_*.py modules)
from the results files of the benchmark that measured it, and ends with
the command, the source, the machine and the load of that run. `--check`
rewrites nothing and exits 1 when a block differs from what the results
give, or names a block it does not know."""
import argparse
import os
import re
import sys

import blocks_gazetteer_file
import blocks_generated
import blocks_real
import blocks_scale
import blocks_scanner
import blocks_text
import results_json
from blocks_common import Page
from common import RESULTS, ROOT

BLOCK = re.compile(r"(<!-- figures: ([\w-]+) -->\n)(.*?)(<!-- /figures -->)", re.S)


def doc_files():
    docs = os.path.join(ROOT, "docs")
    return [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))


# name: (the results files in benchmarks/results/ it reads, its renderer).
# A renderer takes those files' contents (real.json as a blocks_real.Real)
# and the Page it is on, and returns the block.
RENDERED = {
    "real-readme": (("real.json",), blocks_real.real_readme),
    "real-tables": (("real.json",), blocks_real.real_docs_tables),
    "real-summary": (("real.json",), blocks_real.real_docs_summary),
    "generated": (("generated.json", "study.json"), blocks_generated.generated),
    "scanner-runs": (("scanner_check.json", "threads.json", "real.json"), blocks_scanner.scanner_runs),
    "pickle-sizes": (("pickle_sizes.json",), blocks_scanner.pickle_sizes),
    "spacy-build": (("real_text.json",), blocks_text.spacy_build_summary),
    "spacy-build-table": (("real_text.json",), blocks_text.spacy_build_table),
    "case-policies": (("real_text.json",), blocks_text.case_policies),
    "scale-out": (("scale_out.json",), blocks_scale.scale_out),
    "gazetteer-file": (("gazetteer_file.json",), blocks_gazetteer_file.gazetteer_file),
    "scale-out-summary": (("scale_out.json",), blocks_scale.scale_out_summary),
}


def rendered(name, path, cache, results_dir):
    """The block `name` on the page `path`; None when a results file it
    reads is missing or lacks what it shows (said in `cache["missing"]`)."""
    files, render = RENDERED[name]
    for results in files:
        if results not in cache:
            where = os.path.join(results_dir, results)
            if not os.path.isfile(where):
                cache["missing"].add("no results file %s: run the benchmark that writes it "
                                     "(benchmarks/README.md)" % where)
                return None
            data = results_json.read(where)
            cache[results] = blocks_real.Real(data) if results == "real.json" else data
    try:
        return render(*([cache[r] for r in files] + [Page(path)]))
    except (KeyError, IndexError, ValueError) as e:
        # A run with parts skipped, or of an older benchmark: it lacks what the block shows.
        cache["missing"].add("%s: not what block %r shows (%s: %s); run its benchmark again in whole"
                             % (", ".join(os.path.join(results_dir, r) for r in files), name,
                                type(e).__name__, e))
        return None


def publish(check, paths, results_dir=RESULTS):
    cache, stale, unknown = {"missing": set()}, [], []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()

        def replace(m):
            name = m.group(2)
            if name not in RENDERED:
                unknown.append("%s: block %r" % (os.path.relpath(path, ROOT), name))
                return m.group(0)
            new = rendered(name, path, cache, results_dir)
            if new is None:
                return m.group(0)
            if new != m.group(3):
                stale.append("%s: block %r" % (os.path.relpath(path, ROOT), name))
            return m.group(1) + new + m.group(4)
        new_text = BLOCK.sub(replace, text)
        if not check and new_text != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new_text)
    for said in sorted(cache["missing"]):
        print(said, file=sys.stderr)
    for u in unknown:
        print("unknown block of figures: %s (known: %s)" % (u, ", ".join(sorted(RENDERED))),
              file=sys.stderr)
    if check:
        for s in stale:
            print("figures differ from benchmarks/results: %s (run: python3 benchmarks/run.py publish)" % s,
                  file=sys.stderr)
        return 1 if stale or unknown or cache["missing"] else 0
    for s in stale:
        print("rewrote %s" % s)
    return 1 if unknown or cache["missing"] else 0


def main(argv):
    ap = argparse.ArgumentParser(prog="run.py publish", description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="rewrite nothing; exit 1 when a block differs from the results")
    ap.add_argument("--docs", nargs="+", metavar="FILE", default=None,
                    help="these Markdown files instead of README.md and docs/*.md")
    ap.add_argument("--results", metavar="DIR", default=RESULTS,
                    help="read the results files from DIR (default benchmarks/results)")
    args = ap.parse_args(argv)
    for path in args.docs or ():
        if not os.path.isfile(path):
            ap.error("--docs: no such file: %s" % path)
    if not os.path.isdir(args.results):
        ap.error("--results: no such folder: %s" % args.results)
    sys.exit(publish(args.check, args.docs or doc_files(), args.results))
