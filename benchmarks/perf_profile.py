"""run.py profile: perf record of find_all alone (attached after loading,
exact set on and off), printed as the top symbols."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from common import HERE, OUT


def _record(perf, exact, reps, data):
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "children.py"), "profile", exact, str(reps)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
    child.stdout.readline()
    rec = subprocess.Popen([perf, "record", "-F", "1999", "-o", data, "-p", str(child.pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    child.stdin.write("go\n")
    child.stdin.flush()
    child.wait()
    time.sleep(0.2)
    if rec.poll() is None:
        rec.send_signal(signal.SIGINT)
    rec.wait()


def _top_symbols(perf, data):
    out = subprocess.run([perf, "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    rows = []
    for ln in out.splitlines():
        m = re.match(r"\s*([0-9.]+%)\s+(\S+)\s+\[.\]\s+(.*?)[\s-]*$", ln)
        if m:
            rows.append("%8s  %-40s %s" % m.groups())
    return rows


def profile(reps=30):
    import corpus
    perf = shutil.which("perf")
    if perf is None:
        sys.exit("perf is not installed (Debian: apt-get install linux-perf)")
    c = corpus.make_corpus()
    with open(os.path.join(OUT, "entities.json"), "w") as f:
        json.dump(c.entities, f)
    with open(os.path.join(OUT, "text.json"), "w") as f:
        json.dump(c.text, f)
    for exact in ("on", "off"):
        data = os.path.join(OUT, "perf-%s.data" % exact)
        _record(perf, exact, reps, data)
        print("\n## perf: find_all, exact set %s, 5 MB text x %d (top symbols)\n" % (exact, reps))
        print("\n".join(_top_symbols(perf, data)[:20]))
