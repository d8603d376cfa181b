"""The native floor (native_floor.cpp): libbloom's own cost on lower-cased
bytes, built by CMake with -DSKORVEL_NATIVE_FLOOR=ON."""
import os
import statistics
import subprocess

from common import BENCH_BUILD, OUT

FLOOR = os.path.join(BENCH_BUILD, "native_floor")
KEYS = os.path.join(OUT, "keys.bin")
EMPTY = os.path.join(OUT, "empty.bin")


def run(text_path, n, size, rate, reps, dump=None):
    """The floor's report: scan_seconds (a list), build_seconds, bloom_bytes, hits, libbloom."""
    cmd = [FLOOR, KEYS, text_path, str(n), str(size), repr(rate), str(reps)]
    if dump:
        cmd.append(dump)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    res = {"scan_seconds": []}
    for line in out.splitlines():
        name, value = line.split(" ", 1)
        if name == "scan_seconds":
            res[name].append(float(value))
        elif name == "libbloom":
            res[name] = value
        else:
            res[name] = float(value)
    return res


def task(path, n, size, rate):
    """An interleaved task: the median scan time of three scans."""
    def run_once():
        return statistics.median(run(path, n, size, rate, 3)["scan_seconds"])
    return run_once


def empty_text():
    open(EMPTY, "wb").close()
    return EMPTY


def write_lower(path, text):
    with open(path, "wb") as f:
        f.write(text.lower().encode("utf-8"))
    return path
