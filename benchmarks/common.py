"""What every benchmark script shares: its folders, the delimiters, the
memory unit, and the description of the machine and of the source."""
import collections
import os
import platform
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENTRY = os.path.join(HERE, "run.py")    # the one command, also for its own child processes
RESULTS = os.path.join(HERE, "results")  # the committed reports and plots
OUT = os.path.join(HERE, "out")          # generated corpora, logs, --quick reports (git-ignored)
CACHE = os.environ.get("SKORVEL_BENCH_CACHE") or os.path.join(HERE, "cache")  # fetched data (git-ignored)
BENCH_VENV = os.path.join(ROOT, ".venv", "bench")   # the peers' interpreter
BENCH_BUILD = os.path.join(ROOT, "build", "bench")  # the module and the native floor
SCALE_VENV = os.path.join(ROOT, ".venv", "scale")   # scale-out's: Dask and PySpark
SCALE_BUILD = os.path.join(ROOT, "build", "scale")
ABSENT = os.path.join(OUT, "absent.json")            # peers pip could not install, with its reason
GB = 1 << 30

# find_all's four word delimiters, as runs, for bytes and for str.
DELIM_RUN_B = re.compile(rb"[ \t\n\r]+")
DELIM_RUN_S = re.compile(r"[ \t\n\r]+")

SKORVEL_EXACT = "skorvel, exact set"
SKORVEL_BLOOM = "skorvel, Bloom only"


def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return collections.OrderedDict([
        ("CPU", cpu),
        ("cores", str(os.cpu_count())),
        ("Python", "%s (%s)" % (platform.python_version(), platform.python_implementation())),
        ("OS", "%s %s" % (platform.system(), platform.release())),
    ])


def source_revision():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--",
                                "src", "scanner", "python", "CMakeLists.txt"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True).stdout.strip()
        return (rev or "?") + (" with uncommitted changes" if dirty else "")
    except OSError:
        return "?"


def dist_version(name):
    try:
        from importlib import metadata
        return metadata.version(name)
    except Exception:
        return "?"


def megabytes(texts):
    """Size of the texts in UTF-8, in 10**6 bytes."""
    return sum(len(t.encode("utf-8")) for t in texts) / 1e6


def thousands(n):
    return "{:,}".format(n)
