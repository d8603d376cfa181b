"""The gazetteer-file benchmark's child processes started and watched: each
pinned to the benchmark's cores, its whole process tree's resident memory
summed every 20 ms (the peak kept; the tree is stopped above a cap), its
last JSON line taken as its figures."""
import json
import os
import signal
import subprocess
import threading
import time

from common import HERE

CHILD = os.path.join(HERE, "gzfile_children.py")


class Stopped(Exception):
    """A child ended without figures: over the memory cap, out of time, or failed."""


def _children(pid):
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as fh:
                out += [int(c) for c in fh.read().split()]
    except OSError:
        pass
    return out


def tree(pid):
    """The pids of `pid` and all its descendants."""
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += _children(p)
    return seen


def rss(pid):
    try:
        with open("/proc/%d/statm" % pid) as fh:
            return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IndexError):
        return 0


def smaps_rollup(pid):
    """{"Rss", "Pss", "Pss_Anon", "Pss_File", ...} of a process, in bytes."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as fh:
        for line in fh:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return out


class Runner(object):
    def __init__(self, python, env, cpus, say):
        self.python, self.env, self.cpus, self.say = python, env, cpus, say

    def argv(self, args):
        return ["taskset", "-c", self.cpus, self.python] + list(args)

    def child(self, *args, **kw):
        """(figures, wall seconds, peak bytes of the tree) of one gzfile_children.py job."""
        return self.run([CHILD] + [str(a) for a in args], **kw)

    def run(self, args, cap=None, limit=None, parse=True):
        """Runs the interpreter with `args`; (last JSON line, wall seconds, the tree's peak RSS).
        Stopped when the tree grows past `cap` bytes or runs past `limit` seconds."""
        t0 = time.perf_counter()
        proc = subprocess.Popen(self.argv(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env, universal_newlines=True, start_new_session=True)
        state = {"peak": 0, "why": None}

        def watch():
            while proc.poll() is None:
                total = sum(rss(p) for p in tree(proc.pid))
                state["peak"] = max(state["peak"], total)
                over = cap is not None and total > cap
                late = limit is not None and time.perf_counter() - t0 > limit
                if over or late:
                    state["why"] = ("over the memory cap (%.1f GB)" % (cap / 1e9) if over
                                    else "out of time (%d s)" % limit)
                    os.killpg(proc.pid, signal.SIGKILL)
                    return
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        out, err = proc.communicate()
        wall = time.perf_counter() - t0
        watcher.join()
        if state["why"]:
            raise Stopped(state["why"])
        if proc.returncode != 0:
            tail = [ln for ln in err.splitlines() if ln.strip()][-3:]
            raise Stopped("status %d: %s" % (proc.returncode, " / ".join(tail)))
        self.last_stderr = err
        figures = None
        if parse:
            lines = [ln for ln in out.splitlines() if ln.startswith("{")]
            if not lines:
                raise Stopped("no figures: " + out[-300:] + err[-300:])
            figures = json.loads(lines[-1])
        return figures, wall, state["peak"]

    def run_text(self, args):
        """(standard error, wall seconds) of the interpreter run with `args`."""
        _, wall, _ = self.run(args, parse=False)
        return self.last_stderr, wall

    def held(self, path, count):
        """`count` processes that open the file and scan every description,
        all alive at once: [smaps_rollup of each], in start order."""
        procs = []
        try:
            for _ in range(count):
                p = subprocess.Popen(self.argv([CHILD, "hold", path]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=self.env, universal_newlines=True)
                procs.append(p)
            for p in procs:
                line = p.stdout.readline()
                if "ready" not in line:
                    raise Stopped("a holding process said %r" % line)
            # The interpreter is the child of taskset's exec: the same pid.
            return [smaps_rollup(p.pid) for p in procs]
        finally:
            for p in procs:
                try:
                    p.stdin.write("\n")
                    p.stdin.close()
                except OSError:
                    pass
                p.wait()
