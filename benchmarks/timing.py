"""Timing and memory probes shared by the benchmarks."""
import collections
import ctypes
import gc
import os
import statistics
import time


def timed(fn, *args):
    """Seconds one call of fn takes, the garbage collector off."""
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn(*args)
        return time.perf_counter() - t0
    finally:
        gc.enable()


def interleaved(tasks, rounds, pick=statistics.median, step=1):
    """Round-robin: every round runs each task once, starting `step` later each time.

    A task returns its own elapsed seconds, so the native floor can report the
    time of its scan alone. Returns the median (or `pick`) per task."""
    return summarise(interleaved_samples(tasks, rounds, step=step), pick)


def interleaved_samples(tasks, rounds, step=1, after_round=None):
    """As interleaved, keeping every sample: {task name: [seconds, ...]}."""
    times = collections.OrderedDict((name, []) for name, _ in tasks)
    for r in range(rounds):
        k = (r * step) % len(tasks)
        for name, fn in tasks[k:] + tasks[:k]:
            times[name].append(fn())
        if after_round is not None:
            after_round()
    return times


def summarise(samples, pick=statistics.median):
    return collections.OrderedDict((n, pick(v)) for n, v in samples.items())


def load1():
    """The machine's load average over the last minute."""
    with open("/proc/loadavg") as fh:
        return float(fh.read().split()[0])


class LoadWatch(object):
    """The load average (1 min), read every `every` seconds on a daemon
    thread while a run goes on: `seen` is every reading."""

    def __init__(self, every=10.0):
        import threading
        self.seen = [load1()]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, args=(every,), daemon=True)
        self._thread.start()

    def _watch(self, every):
        while not self._stop.wait(every):
            self.seen.append(load1())

    def stop(self):
        self._stop.set()
        self.seen.append(load1())
        return self.seen


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settled_rss():
    """Resident bytes once garbage is collected and freed memory given back."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    return rss_bytes()


def best_of(call, rounds=3):
    """The fastest of `rounds` calls, in seconds."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def proc_status(pid="self"):
    """{"VmRSS": bytes, "VmHWM": bytes} of a process ({} when it is gone)."""
    out = {}
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    k, v = line.split(":", 1)
                    out[k] = int(v.split()[0]) * 1024
    except OSError:
        pass
    return out


def reset_peak():
    """Resets VmHWM to the current RSS (Linux 4.0 and later); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measured_build(make, emit=None, name=None):
    """(object, {"seconds", "retained", "peak"}): make() timed, with the
    resident growth it left and its high-water mark above the start."""
    gc.collect()
    reset_peak()
    before = proc_status()
    if emit is not None:
        emit({"event": "building", "name": name, "rss": before.get("VmRSS", 0)})
    t0 = time.perf_counter()
    obj = make()
    t = time.perf_counter() - t0
    gc.collect()
    after = proc_status()
    return obj, {"seconds": t, "retained": after.get("VmRSS", 0) - before.get("VmRSS", 0),
                 "peak": after.get("VmHWM", 0) - before.get("VmRSS", 0)}


def per_document(find, docs):
    """A task: one call per document, the collector off."""
    def run():
        gc.disable()
        t0 = time.perf_counter()
        for d in docs:
            find(d)
        t = time.perf_counter() - t0
        gc.enable()
        return t
    return run


def one_call(find, text):
    """A task: one call on the whole text, the collector off."""
    return per_document(find, (text,))


def interleaved_grid(points, tasks_at, rounds):
    """Times the tasks `tasks_at(point)` -> [(name, task)] of every point in
    one round-robin, so that a burst of load elsewhere on the machine does
    not land on one point only. Returns (names, {point: {name: median}})."""
    tasks, names = [], []
    for p in points:
        at = tasks_at(p)
        names = [n for n, _ in at]
        tasks += [((p, n), fn) for n, fn in at]
    res = interleaved(tasks, rounds)
    return names, collections.OrderedDict(
        (p, collections.OrderedDict((n, res[(p, n)]) for n in names)) for p in points)
