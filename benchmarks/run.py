#!/usr/bin/env python3
"""skorvel benchmark: find_all, loading, memory, false positives, scaling.

    python3 benchmarks/run.py            # full run (about 5 minutes here)
    python3 benchmarks/run.py --profile  # perf profile of find_all instead
    python3 benchmarks/run.py --quick    # small corpus, fewer rounds

From a clean clone it makes the virtual environment .venv/bench, installs
benchmarks/requirements.txt into it, builds the module and the native floor
with the project's CMake into build/bench and re-runs itself there. It prints
every table and writes benchmarks/results.md and benchmarks/throughput.png.
"""
import argparse
import collections
import gc
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VENV = os.path.join(ROOT, ".venv", "bench")
BUILD = os.path.join(ROOT, "build", "bench")
OUT = os.path.join(HERE, "out")
FLOOR = os.path.join(BUILD, "native_floor")

sys.path.insert(0, HERE)


# ---------------------------------------------------------------- set-up

def in_venv():
    return os.path.realpath(sys.prefix) == os.path.realpath(VENV)


def bootstrap(argv):
    """Makes the venv, installs the requirements and re-runs this script inside it.

    The lines after the peers' comment are installed one by one; one that
    fails is written to benchmarks/out/absent.json with pip's last words."""
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        print("creating %s" % VENV, flush=True)
        subprocess.check_call([sys.executable, "-m", "venv", VENV])
    base, optional, target = [], [], None
    with open(os.path.join(HERE, "requirements.txt")) as f:
        target = base
        for line in f:
            line = line.strip()
            if line.startswith("# Peers"):
                target = optional
            elif line and not line.startswith("#"):
                target.append(line)
    print("installing benchmarks/requirements.txt into .venv/bench", flush=True)
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.check_call(pip + base)
    absent = {}
    for req in optional:
        p = subprocess.run(pip + [req], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        if p.returncode != 0:
            tail = [ln for ln in p.stdout.splitlines() if ln.strip() and not ln.startswith("WARNING")][-2:]
            absent[req] = "pip install failed: " + " / ".join(tail)
            print("%s not installed: %s" % (req, absent[req]), flush=True)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "absent.json"), "w") as f:
        json.dump(absent, f)
    os.execv(py, [py, os.path.abspath(__file__)] + argv)


def build(build_dir=BUILD, options=("-DSKORVEL_NATIVE_FLOOR=ON",), log_name="build.log"):
    """Builds the module with the project's CMake into build_dir and puts it
    first on sys.path."""
    cmake = shutil.which("cmake")
    if cmake is None:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "cmake"])
        cmake = os.path.join(os.path.dirname(sys.executable), "cmake")
    os.makedirs(OUT, exist_ok=True)
    log = os.path.join(OUT, log_name)
    with open(log, "w") as f:
        for cmd in ([cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"]
                    + list(options) + ["-DPython_EXECUTABLE=" + sys.executable],
                    [cmake, "--build", build_dir, "-j", str(os.cpu_count() or 2)]):
            f.write("$ " + " ".join(cmd) + "\n")
            f.flush()
            if subprocess.call(cmd, stdout=f, stderr=subprocess.STDOUT) != 0:
                sys.stdout.write(open(log).read())
                sys.exit("build failed (log above, also in %s)" % log)
    sys.path.insert(0, build_dir)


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


# ---------------------------------------------------------------- timing

def timed(fn, *args):
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn(*args)
        return time.perf_counter() - t0
    finally:
        gc.enable()


def interleaved(tasks, rounds, pick=statistics.median):
    """Round-robin: every round runs each task once, starting one later each time.

    A task returns its own elapsed seconds, so the native floor can report the
    time of its scan alone. Returns the median (or `pick`) per task."""
    times = collections.OrderedDict((name, []) for name, _ in tasks)
    for r in range(rounds):
        k = r % len(tasks)
        for name, fn in tasks[k:] + tasks[:k]:
            times[name].append(fn())
    return collections.OrderedDict((n, pick(v)) for n, v in times.items())


# ---------------------------------------------------------------- implementations

DELIM_RUN_B = re.compile(rb"[ \t\n\r]+")
DELIM_RUN_S = re.compile(r"[ \t\n\r]+")


def text_words(text):
    words = DELIM_RUN_B.split(text.lower().encode("utf-8"))
    if words and not words[-1]:
        words.pop()
    if words and not words[0]:
        del words[0]
    return words


def plain_loop(text, keys, n):
    """What a user writes: split at the four delimiters, grow each run, test a set."""
    words = text_words(text)
    found = set()
    count = len(words)
    for i in range(count):
        cand = words[i]
        if cand in keys:
            found.add(cand.decode("utf-8").title())
        for j in range(i + 1, min(i + n, count)):
            cand = cand + b" " + words[j]
            if cand in keys:
                found.add(cand.decode("utf-8").title())
    return found


def plain_setops(text, keys, n):
    """The same result with the loops in C: one set intersection per run width."""
    words = text_words(text)
    hits = set()
    for width in range(1, n + 1):
        if width == 1:
            hits |= keys.intersection(words)
        else:
            runs = zip(*[words[k:] for k in range(width)])
            hits |= keys.intersection(map(b" ".join, runs))
    return {h.decode("utf-8").title() for h in hits}


def build_flashtext(key_strs):
    from flashtext import KeywordProcessor
    kp = KeywordProcessor(case_sensitive=False)
    for k in key_strs:
        kp.add_keyword(k)
    return kp


def flashtext_find(kp, text):
    return {k.title() for k in kp.extract_keywords(text)}


def build_aho(key_strs):
    import ahocorasick
    a = ahocorasick.Automaton()
    for k in key_strs:
        a.add_word(k, k)
    a.make_automaton()
    return a


def aho_find(a, text):
    """Matches kept only where they start and end at word boundaries.

    Runs of delimiters become one space first, so a match may span any run of
    delimiters between two words, as find_all's candidates do."""
    t = DELIM_RUN_S.sub(" ", text.lower())
    last = len(t) - 1
    found = set()
    for end, key in a.iter(t):
        start = end - len(key) + 1
        if (start == 0 or t[start - 1] == " ") and (end == last or t[end + 1] == " "):
            found.add(key.title())
    return found


def floor_run(text_path, n, size, rate, reps, dump=None):
    cmd = [FLOOR, os.path.join(OUT, "keys.bin"), text_path, str(n), str(size), repr(rate), str(reps)]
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


ACCENTS_TO_ASCII = str.maketrans("\u00e5\u00e9\u00f6\u00fc\u00f1\u00c5\u00c9\u00d6\u00dc\u00d1", "aeounAEOUN")


def floor_info_hits(path, n, size, rate):
    return floor_run(path, n, size, rate, 1)["hits"]


def write_lower(path, text):
    with open(path, "wb") as f:
        f.write(text.lower().encode("utf-8"))
    return path


def windows(words, n):
    w = len(words)
    return sum(min(n, w - i) for i in range(w))


def probe(fn):
    """None when fn works; otherwise the reason (a feature that has not landed yet)."""
    try:
        fn()
        return None
    except (NotImplementedError, AttributeError, TypeError) as e:
        return "%s: %s" % (type(e).__name__, e)


# ---------------------------------------------------------------- memory (child processes)

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_structure(kind, entities, rate):
    if kind in ("bloom", "bloom+set"):
        import skorvel
        f = skorvel.SkorvelBloomFilter(len(entities), rate, kind == "bloom+set")
        for e in entities:
            f.add(e)
        return f
    if kind == "set":
        return {e.lower().strip().encode("utf-8") for e in entities}
    strs = [e.lower().strip() for e in entities]
    if kind == "flashtext":
        return build_flashtext(strs)
    if kind == "pyahocorasick":
        return build_aho(strs)
    raise ValueError(kind)


def child_memory(kind, rate, mode):
    import tracemalloc
    with open(os.path.join(OUT, "entities.json")) as f:
        entities = json.load(f)
    gc.collect()
    if mode == "tracemalloc":
        tracemalloc.start()
        obj = build_structure(kind, entities, rate)
        gc.collect()
        current, peak = tracemalloc.get_traced_memory()
        print(json.dumps({"current": current, "peak": peak}))
    else:
        before = rss_bytes()
        obj = build_structure(kind, entities, rate)
        gc.collect()
        print(json.dumps({"rss": rss_bytes() - before}))
    del obj


def measure_memory(kind, rate):
    res = {}
    for mode in ("rss", "tracemalloc"):
        env = dict(os.environ, PYTHONPATH=BUILD)
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child-memory", kind,
                              repr(rate), mode], stdout=subprocess.PIPE, check=True,
                             universal_newlines=True, env=env).stdout
        res.update(json.loads(out.strip().splitlines()[-1]))
    return res


# ---------------------------------------------------------------- profile (perf)

def child_profile(exact, reps):
    import skorvel
    with open(os.path.join(OUT, "entities.json")) as f:
        entities = json.load(f)
    with open(os.path.join(OUT, "text.json")) as f:
        text = json.load(f)
    flt = skorvel.SkorvelBloomFilter(len(entities), 0.001, exact == "on")
    flt.add_from_iterator(entities)
    flt.find_all(text)
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(reps):
        flt.find_all(text)


def profile(reps):
    """perf record of find_all alone (attached after loading), top symbols."""
    import signal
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
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child-profile", exact, str(reps)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, PYTHONPATH=BUILD), universal_newlines=True)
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
        out = subprocess.run([perf, "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True).stdout
        rows = []
        for ln in out.splitlines():
            m = re.match(r"\s*([0-9.]+%)\s+(\S+)\s+\[.\]\s+(.*?)[\s-]*$", ln)
            if m:
                rows.append("%8s  %-40s %s" % m.groups())
        print("\n## perf: find_all, exact set %s, 5 MB text x %d (top symbols)\n" % (exact, reps))
        print("\n".join(rows[:20]))


# ---------------------------------------------------------------- reporting

class Report(object):
    def __init__(self):
        self.parts = []

    def heading(self, text):
        self.parts.append("\n## %s\n" % text)
        print("\n## %s" % text, flush=True)

    def note(self, text):
        self.parts.append("\n" + text + "\n")
        print("\n" + text, flush=True)

    def table(self, header, rows):
        cells = [list(map(str, header))] + [[str(c) for c in r] for r in rows]
        widths = [max(len(r[i]) for r in cells) for i in range(len(header))]

        def line(r):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        lines = [line(cells[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += [line(r) for r in cells[1:]]
        text = "\n" + "\n".join(lines) + "\n"
        self.parts.append(text)
        print(text, end="", flush=True)

    def write(self, path, title):
        with open(path, "w") as f:
            f.write("# %s\n" % title)
            f.write("".join(self.parts))


def ms(s):
    return "n/a" if s is None else "%.1f" % (s * 1e3)


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else "%.2fx" % (a / b)


def mbps(nbytes, s):
    return None if s is None else nbytes / s / 1e6


def plot(path, title, main_rows, size_rows, size_names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 5))
    names = [n for n, v in main_rows if v is not None]
    vals = [v for n, v in main_rows if v is not None]
    colors = ["#1f77b4" if n.startswith("skorvel") else "#7f7f7f" if "floor" in n else "#ff7f0e"
              for n in names]
    bars = ax1.barh(range(len(names)), vals, color=colors)
    ax1.set_yticks(range(len(names)))
    ax1.set_yticklabels(names)
    ax1.invert_yaxis()
    ax1.set_xlabel("find_all throughput, MB/s (higher is better)")
    ax1.set_xlim(0, max(vals) * 1.15 if vals else 1)
    ax1.set_title(title)
    for b, v in zip(bars, vals):
        ax1.text(v, b.get_y() + b.get_height() / 2, " %.1f" % v, va="center", fontsize=8)
    for name in size_names:
        pts = [(mb, v[name]) for mb, v in size_rows if v.get(name) is not None]
        if pts:
            ax2.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=name)
    ax2.set_xlabel("text size, MB")
    ax2.set_ylabel("MB/s")
    ax2.set_ylim(bottom=0)
    ax2.set_title("throughput against text size")
    ax2.legend(fontsize=8)
    ax2.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ---------------------------------------------------------------- gazetteer sizes and peers

PEER_ORDER = ["skorvel, exact set", "skorvel, Bloom only", "hyperscan", "daachorse", "daachorse, trained",
              "ahocorasick_rs", "pyahocorasick", "flashtext"]


def study_machine():
    info = machine()
    import peers
    for name, why in peers.probe_installed().items():
        if why is None:
            cls = {"hyperscan": peers.Hyperscan, "daachorse": peers.Daachorse,
                   "ahocorasick_rs": peers.AhoCorasickRs, "pyahocorasick": peers.PyAhoCorasick,
                   "flashtext": peers.Flashtext}[name]
            info[name] = cls.version()
        else:
            info[name] = "absent: " + why
    info["skorvel build"] = "build/bench (CMake Release), source " + source_revision()
    info["load average at start"] = "%.1f %.1f %.1f" % os.getloadavg()
    return info


def _fmt_n(n):
    return "%gM" % (n / 1e6) if n >= 1000000 else "%gk" % (n / 1e3)


def merge_children(by_peer):
    """One result from the per-peer children: each peer's times, and its ratio
    to the skorvel of its own child; skorvel's times are the median over the
    children."""
    out = {"builds": {}, "over_cap": {}, "failed": {}, "checks": {}, "times": [], "corpus": {}, "load": [],
           "ratios": {}}
    sk = collections.defaultdict(list)
    for peer, res in by_peer.items():
        for k in ("builds", "over_cap", "failed", "checks"):
            out[k].update(res[k])
        out["corpus"] = res["corpus"] or out["corpus"]
        out["load"] += res["load"]
        t = dict(((name, mode), med) for name, mode, med, lo, hi in res["times"])
        for (name, mode), med in t.items():
            if name.startswith("skorvel"):
                sk[(name, mode)].append(med)
            else:
                out["times"].append([name, mode, med, med, med])
                ref = t.get(("skorvel, exact set", mode))
                out["ratios"][(name, mode)] = med / ref if ref else None
    for (name, mode), v in sk.items():
        out["times"].append([name, mode, statistics.median(v), min(v), max(v)])
        ref = statistics.median(sk[("skorvel, exact set", mode)])
        out["ratios"][(name, mode)] = statistics.median(v) / ref
    return out


def study_report(rep, args):
    """Runs the study children and writes their tables. Returns (target rows, plot rows)."""
    import peers
    import study
    quick = args.quick
    sizes = [int(x) for x in (args.sizes or ("20000,100000" if quick else "200000,1000000,3000000")).split(",")]
    build_sizes = [int(x) for x in (args.build_sizes or ("300000" if quick else "10000000")).split(",") if x]
    rounds = 3 if quick else 5
    cap = int(args.mem_cap_gb * study.GB)
    script = os.path.abspath(__file__)
    installed = peers.probe_installed()
    absent = collections.OrderedDict((n, w) for n, w in installed.items() if w is not None)

    def log(msg):
        print(msg, flush=True)

    peer_names = [p.name for p in peers.all_peers("")]
    runs = collections.OrderedDict()
    for n in sizes:
        log("study: synthetic gazetteer of %s entities" % "{:,}".format(n))
        runs[("synthetic", n)] = merge_children(
            study.timed_study(script, "synthetic", n, rounds, args.rate, cap, peer_names, log=log))
    n_gaz = 10000 if quick else 46000
    log("study: realistic gazetteer of %s place names, prose" % "{:,}".format(n_gaz))
    runs[("gazetteer", n_gaz)] = merge_children(
        study.timed_study(script, "gazetteer", n_gaz, rounds, args.rate, cap, peer_names, log=log))
    builds = collections.OrderedDict()
    for n in build_sizes:
        log("study: building only, %s entities" % "{:,}".format(n))
        builds[n] = study.build_only_study(script, n, args.rate, cap, PEER_ORDER, log=log)

    rep.heading("Peers and gazetteer sizes")
    rep.note("Each peer is used as its documentation recommends for speed (benchmarks/peers.py):")
    rows = [("skorvel, exact set / Bloom only", "SkorvelBloomFilter(n, %g, True/False), add_from_iterator, find_all(text)"
             % args.rate)]
    for p in peers.all_peers(""):
        rows.append((p.name, p.how))
    rep.table(["contender", "how"], rows)
    rep.note("The Aho-Corasick and hyperscan peers search literal patterns ' key ' in the text lower-cased, "
             "split at the four delimiters and re-joined with single spaces (padded at both ends); that "
             "preparation is inside their times. Documents are the text's paragraphs (split at blank lines). "
             "Every exact peer is checked against the plain-Python reference before timing, per document "
             "(the union of the answers) and in one call; flashtext keeps its own word boundaries and longest "
             "match only, so it is timed on its own terms. Each workload runs in a child process that "
             "builds every contender; a peer whose build grows the process by more than %.1f GB is stopped "
             "and reported as over the cap." % (cap / study.GB))
    if absent:
        rep.note("Absent peers: " + "; ".join("%s (%s)" % kv for kv in absent.items()))

    def times_of(res):
        t = collections.OrderedDict()
        for name, mode, med, lo, hi in res["times"]:
            t[(name, mode)] = med
        return t

    tg = []
    plot_rows = []
    for (kind, n), res in runs.items():
        c = res["corpus"]
        t = times_of(res)
        label = ("%s entities" % "{:,}".format(n)) if kind == "synthetic" else \
            "realistic gazetteer: {:,} place names of up to {} words, English-like prose".format(n, c.get("window"))
        rep.heading("%s (text %s bytes, %s documents, window %s words)" % (
            label, "{:,}".format(c.get("text_bytes", 0)), "{:,}".format(c.get("docs", 0)), c.get("window")))
        check_rows = []
        for name in PEER_ORDER:
            ch = res["checks"].get(name)
            if ch is None:
                continue
            if ch["one"] is None:
                check_rows.append((name, "own answer", "%s found, %s of them in the reference's %s"
                                   % ("{:,}".format(ch["sizes"][0]), "{:,}".format(ch["in_ref"]), "{:,}".format(ch["sizes"][1]))))
            else:
                check_rows.append((name, "PASS" if ch["one"] and ch["per"] else "FAIL",
                                   "one call %s, per document %s; %s found" % (
                                       "same" if ch["one"] else "DIFFERENT", "same" if ch["per"] else "DIFFERENT",
                                       "{:,}".format(ch["sizes"][0]))))
        rep.table(["check against plain Python", "result", ""], check_rows)
        sk = t.get(("skorvel, exact set", "per-document")), t.get(("skorvel, exact set", "one call"))
        tb = c.get("text_bytes", 1)
        rows = []
        for name in PEER_ORDER:
            b = res["builds"].get(name)
            if name in res["over_cap"]:
                rows.append((name, "over the cap", "", "", "", "", "", ""))
                continue
            if name in res["failed"]:
                rows.append((name, "failed: " + res["failed"][name][:60], "", "", "", "", "", ""))
                continue
            if b is None:
                continue
            pd, oc = t.get((name, "per-document")), t.get((name, "one call"))
            rp, ro = res["ratios"].get((name, "per-document")), res["ratios"].get((name, "one call"))
            rows.append((name, "%.2f" % b["seconds"], "%.0f" % (b["peak"] / n), "%.0f" % (max(b["retained"], 0) / n),
                         "%s (%.1f MB/s)" % (ms(pd), mbps(tb, pd)), "%s (%.1f MB/s)" % (ms(oc), mbps(tb, oc)),
                         "n/a" if rp is None else "%.2fx" % rp, "n/a" if ro is None else "%.2fx" % ro))
        rep.table(["contender", "build s", "build peak B/entity", "retained B/entity", "per-document ms",
                   "one call ms", "per-doc: its time / skorvel exact", "one call: its time / skorvel exact"], rows)
        load = res.get("load") or [0]
        rep.note("Each peer ran in a child process of its own beside a skorvel built there, the two interleaved, "
                 "median of %d rounds; its ratio is its time over that skorvel's (exact set) in the same process. "
                 "skorvel's rows are the medians over those children. Load average (1 min) during the rounds "
                 "%.1f to %.1f on %d cores. A ratio above 1.00x means skorvel with the exact set is faster."
                 % (rounds, min(load), max(load), os.cpu_count() or 0))
        if kind == "synthetic":
            plot_rows.append((n, {name: (mbps(tb, t.get((name, "per-document"))), mbps(tb, t.get((name, "one call"))))
                                  for name in PEER_ORDER if (name, "one call") in t}))
            exact_peers = [nm for nm in PEER_ORDER if not nm.startswith("skorvel") and (nm, "one call") in t]
            for mode, sizes_for in (("per-document", sizes), ("one call", [x for x in sizes if x >= 1000000])):
                if n not in sizes_for or not exact_peers:
                    continue
                worst = min(exact_peers, key=lambda nm: res["ratios"][(nm, mode)])
                r = res["ratios"][(worst, mode)]
                tg.append(("%s, %s entities: skorvel exact faster than every peer" % (mode, _fmt_n(n)),
                           "%.2fx (closest: %s)" % (r, worst), r > 1))

    for n, b in builds.items():
        rep.heading("Building only: %s entities (each contender in a child process of its own)" % "{:,}".format(n))
        rows = []
        for name in PEER_ORDER:
            if name in b["over_cap"]:
                rows.append((name, "stopped: build grew the process by more than %.1f GB" % (cap / study.GB), "", ""))
            elif name in b["failed"]:
                rows.append((name, "failed: " + b["failed"][name][:80], "", ""))
            elif name in b["builds"]:
                x = b["builds"][name]
                rows.append((name, "%.1f" % x["seconds"], "%.0f" % (x["peak"] / n), "%.0f" % (max(x["retained"], 0) / n)))
        rep.table(["contender", "build s", "build peak B/entity", "retained B/entity"], rows)
        rep.note("Peak: the process's resident high-water mark during the build, above its size before it "
                 "(the keys and entities are already loaded).")
    return tg, plot_rows


def plot_sizes(path, rows):
    if not rows:
        return
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(13, 5))
    for ax, k, title in ((axes[0], 0, "per-document calls"), (axes[1], 1, "one call on the whole text")):
        names = [nm for nm in PEER_ORDER if any(nm in r for _, r in rows)]
        for nm in names:
            pts = [(n, r[nm][k]) for n, r in rows if nm in r and r[nm][k] is not None]
            style = "-" if nm.startswith("skorvel") else "--"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", label=nm,
                    linewidth=2.5 if nm == "skorvel, exact set" else 1.2)
        ax.set_xscale("log")
        ax.set_xlabel("entities in the gazetteer")
        ax.set_ylabel("MB/s (higher is better)")
        ax.set_ylim(bottom=0)
        ax.set_title("find_all and peers, 5 MB text: " + title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="50,000 entities, 1 MB text, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None, help="round-robin repetitions of find_all")
    ap.add_argument("--rate", type=float, default=0.001, help="error rate for find_all and loading")
    ap.add_argument("--here", action="store_true",
                    help="use the current interpreter (flashtext, pyahocorasick, matplotlib installed)")
    ap.add_argument("--no-build", action="store_true", help="use build/bench as it is")
    ap.add_argument("--profile", action="store_true",
                    help="instead of the tables: perf profile of find_all (exact set on and off)")
    ap.add_argument("--child-memory", nargs=3, help=argparse.SUPPRESS)
    ap.add_argument("--no-study", action="store_true",
                    help="skip the gazetteer-size study and the realistic-gazetteer row")
    ap.add_argument("--study-only", action="store_true",
                    help="only the gazetteer-size study and the realistic-gazetteer row")
    ap.add_argument("--sizes", default=None,
                    help="timed gazetteer sizes, comma-separated (default 200000,1000000,3000000)")
    ap.add_argument("--build-sizes", default=None,
                    help="gazetteer sizes built only, for time and memory (default 10000000)")
    ap.add_argument("--mem-cap-gb", type=float, default=8.0,
                    help="a peer whose build grows its process by more than this is stopped (default 8)")
    ap.add_argument("--child-profile", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--child-study", nargs=7, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child_study:
        sys.path.insert(0, BUILD)
        import study
        study.child_main(args.child_study)
        return

    if args.child_memory:
        sys.path.insert(0, BUILD)
        kind, rate, mode = args.child_memory
        child_memory(kind, float(rate), mode)
        return
    if args.child_profile:
        sys.path.insert(0, BUILD)
        child_profile(args.child_profile[0], int(args.child_profile[1]))
        return
    if not args.here and not in_venv():
        bootstrap(sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)
    if not args.no_build:
        build()
    else:
        sys.path.insert(0, BUILD)
    if args.profile:
        profile(30)
        return

    if args.study_only:
        rep = Report()
        started = time.time()
        rep.heading("Machine")
        rep.table(["", ""], list(study_machine().items()))
        tg, plot_rows = study_report(rep, args)
        rep.heading("Targets")
        rep.table(["target", "measured", "met"], [(a, b, "yes" if ok else "NO") for a, b, ok in tg])
        png, md = ("out/sizes-quick.png", "out/study-quick.md") if args.quick else ("sizes.png", "study.md")
        plot_sizes(os.path.join(HERE, png), plot_rows)
        rep.note("\nCommand: `python3 benchmarks/run.py --study-only%s` (%.0f s). Plot: benchmarks/%s."
                 % (" --quick" if args.quick else "", time.time() - started, png))
        rep.write(os.path.join(HERE, md), "Benchmark results: gazetteer sizes and peers")
        print("wrote benchmarks/%s and benchmarks/%s" % (md, png))
        return

    import corpus
    import skorvel
    import ahocorasick
    import flashtext

    quick = args.quick
    n_ent = 50000 if quick else 200000
    text_mb = 1.0 if quick else 5.0
    rounds = args.rounds or (3 if quick else 9)
    side_rounds = 2 if quick else 5
    rate = args.rate
    rep = Report()
    started = time.time()

    # --- corpus
    c = corpus.make_corpus(n_entities=n_ent, text_bytes=int(text_mb * 1e6))
    entities, keys, text = c.entities, c.keys, c.text
    key_set = set(keys)
    key_strs = [k.decode("utf-8") for k in keys]
    N = c.max_words
    text_bytes = len(text.encode("utf-8"))
    words = text_words(text)
    corpus.write_keys(os.path.join(OUT, "keys.bin"), keys)
    with open(os.path.join(OUT, "entities.json"), "w") as f:
        json.dump(entities, f)
    main_lower = write_lower(os.path.join(OUT, "text_main.bin"), text)
    cg_text, cg_expected = corpus.common_ground_text(c, text_bytes=int(min(text_mb, 1.0) * 1e6))

    floor_info = floor_run(main_lower, N, n_ent, rate, 0)
    info = machine()
    info["libbloom"] = floor_info.get("libbloom", "?")
    info["skorvel build"] = "build/bench (CMake Release), source " + source_revision()
    info["flashtext"] = flashtext.__version__ if hasattr(flashtext, "__version__") else "2.7"
    info["pyahocorasick"] = getattr(ahocorasick, "__version__", "") or _dist_version("pyahocorasick")
    info["matplotlib"] = _dist_version("matplotlib")
    rep.heading("Machine")
    rep.table(["", ""], list(info.items()))

    rep.heading("Corpus")
    rep.table(["", ""], [
        ("seed / digest", "%d / %s" % (c.seed, c.digest)),
        ("entities (distinct keys)", "{:,}".format(len(keys))),
        ("longest entity (words)", N),
        ("text", "{:,} bytes, {:,} words".format(text_bytes, len(words))),
        ("candidates tested per search", "{:,}".format(windows(words, N))),
        ("filter", "SkorvelBloomFilter({:,}, {}, use_in_memory_set)".format(n_ent, rate)),
    ])

    # --- filters for the search
    def make_filter(exact, r=rate):
        f = skorvel.SkorvelBloomFilter(n_ent, r, exact)
        for e in entities:
            f.add(e)
        return f

    missing = collections.OrderedDict()
    f_on = f_off = None
    why = probe(lambda: skorvel.SkorvelBloomFilter(1000, 0.01, True).add("x"))
    if why:
        missing["add"] = why
    else:
        f_on, f_off = make_filter(True), make_filter(False)
        why = probe(lambda: f_on.find_all("x"))
        if why:
            missing["find_all"] = why
    search_ok = "add" not in missing and "find_all" not in missing
    kp = build_flashtext(key_strs)
    aho = build_aho(key_strs)

    # --- checks
    rep.heading("Checks before timing")
    checks = []
    plain_res = plain_loop(text, key_set, N)
    checks.append(("plain Python (set ops) == plain Python (loop)", plain_setops(text, key_set, N) == plain_res,
                   "{:,} entities found".format(len(plain_res))))
    dump = os.path.join(OUT, "floor_hits.txt")
    floor_run(main_lower, N, n_ent, rate, 0, dump=dump)
    with open(dump, "rb") as f:
        floor_hits = [h for h in f.read().split(b"\n") if h]
    floor_exact = {h.decode("utf-8").title() for h in floor_hits if h in key_set}
    floor_all = {h.decode("utf-8").title() for h in floor_hits}
    aho_res = aho_find(aho, text)
    cg_flash = flashtext_find(kp, cg_text)
    if search_ok:
        mod_on = f_on.find_all(text)
        mod_off = f_off.find_all(text)
        checks.append(("plain Python (loop) == skorvel, exact set", plain_res == mod_on,
                       "{:,} vs {:,}".format(len(plain_res), len(mod_on))))
        checks.append(("pyahocorasick, word-boundary filter == skorvel, exact set", aho_res == mod_on,
                       "{:,} vs {:,}".format(len(aho_res), len(mod_on))))
        checks.append(("native floor, Bloom hits == skorvel, Bloom only", floor_all == mod_off,
                       "{:,} vs {:,} (false positives included)".format(len(floor_all), len(mod_off))))
        checks.append(("native floor, Bloom hits that are keys == skorvel, exact set", floor_exact == mod_on,
                       "{:,} vs {:,}".format(len(floor_exact), len(mod_on))))
        cg_mod = f_on.find_all(cg_text)
        checks.append(("flashtext == skorvel, exact set, on the common-ground text", cg_flash == cg_mod,
                       "{:,} vs {:,} ({:,} inserted)".format(len(cg_flash), len(cg_mod), len(cg_expected))))
    else:
        checks.append(("pyahocorasick, word-boundary filter == plain Python", aho_res == plain_res,
                       "{:,} vs {:,}".format(len(aho_res), len(plain_res))))
        checks.append(("native floor, Bloom hits that are keys == plain Python", floor_exact == plain_res,
                       "{:,} vs {:,}".format(len(floor_exact), len(plain_res))))
        checks.append(("flashtext == inserted entities, on the common-ground text", cg_flash == cg_expected,
                       "{:,} vs {:,}".format(len(cg_flash), len(cg_expected))))
    main_flash = flashtext_find(kp, text)
    rep.table(["check", "result", "sizes"], [(n, "PASS" if ok else "FAIL", s) for n, ok, s in checks])
    rep.note("flashtext keeps only the longest match at each place, never overlapping or nested ones, "
             "and treats punctuation and non-ASCII letters as word boundaries, so it is checked on a "
             "common-ground text ({:,} bytes, generated beside the corpus): ASCII letters only, no "
             "punctuation, single spaces inside entity occurrences, a filler word between any two "
             "occurrences and no occurrence containing a shorter key. On the main text it reports "
             "{:,} entities, {:,} of them in the exact answer; it is timed there on its own terms."
             .format(len(cg_text), len(main_flash), len(main_flash & plain_res)))
    if missing:
        rep.note("Not measured yet: " + "; ".join("%s (%s)" % kv for kv in missing.items()))
    if not all(ok for _, ok, _ in checks):
        rep.note("**A check failed: the timings below compare different answers.**")

    # --- find_all
    rep.heading("find_all on the same text (median of %d interleaved rounds)" % rounds)

    def floor_task(path, n):
        def run():
            return statistics.median(floor_run(path, n, n_ent, rate, 3)["scan_seconds"])
        return run

    tasks = []
    if search_ok:
        tasks += [("skorvel, exact set", lambda: timed(f_on.find_all, text)),
                  ("skorvel, Bloom only", lambda: timed(f_off.find_all, text))]
    tasks += [("plain Python (loop)", lambda: timed(plain_loop, text, key_set, N)),
              ("plain Python (set ops)", lambda: timed(plain_setops, text, key_set, N)),
              ("flashtext", lambda: timed(flashtext_find, kp, text)),
              ("pyahocorasick", lambda: timed(aho_find, aho, text)),
              ("native floor (C++)", floor_task(main_lower, N))]
    fa = interleaved(tasks, rounds)
    lower_cost = statistics.median(timed(lambda: text.lower().encode("utf-8")) for _ in range(5))
    ref = fa.get("skorvel, exact set")
    rep.table(["implementation", "ms", "MB/s", "ns/candidate", "time / skorvel exact"],
              [(n, ms(t), "%.1f" % mbps(text_bytes, t), "%.1f" % (t * 1e9 / windows(words, N)), ratio(t, ref))
               for n, t in fa.items()])
    rep.note("The native floor reads the text already lower-cased and encoded and times only the split "
             "and the Bloom tests; text.lower().encode('utf-8') itself takes %s ms here, inside "
             "find_all's time. pyahocorasick's time includes lower() and folding delimiter runs to one "
             "space; flashtext lowers the text itself." % ms(lower_cost))

    # --- where find_all's time goes
    if search_ok:
        rep.heading("Where find_all's time goes (median of %d interleaved rounds)" % rounds)
        ascii_text = text.translate(ACCENTS_TO_ASCII)
        ascii_lower = write_lower(os.path.join(OUT, "text_ascii.bin"), ascii_text)
        f_off01 = make_filter(False, 0.01)
        # Distinct made-up words that no entity uses: (almost) no Bloom hit, so
        # what remains beyond the floor is the per-candidate cost alone.
        miss_text = corpus.cut_text(corpus.nonmember_text(len(words)), text_bytes)
        miss_lower = write_lower(os.path.join(OUT, "text_miss.bin"), miss_text)
        miss_cands = windows(text_words(miss_text), N)
        ascii_cands = windows(text_words(ascii_text), N)

        def floor01():
            return statistics.median(floor_run(main_lower, N, n_ent, 0.01, 3)["scan_seconds"])
        wt = interleaved([
            ("text.lower().encode('utf-8') alone", lambda: timed(lambda: text.lower().encode("utf-8"))),
            ("skorvel, exact set", lambda: timed(f_on.find_all, text)),
            ("skorvel, Bloom only", lambda: timed(f_off.find_all, text)),
            ("native floor (C++)", floor_task(main_lower, N)),
            ("skorvel, exact set, ASCII text", lambda: timed(f_on.find_all, ascii_text)),
            ("skorvel, Bloom only, ASCII text", lambda: timed(f_off.find_all, ascii_text)),
            ("native floor (C++), ASCII text", floor_task(ascii_lower, N)),
            ("skorvel, Bloom only, text without hits", lambda: timed(f_off.find_all, miss_text)),
            ("native floor (C++), text without hits", floor_task(miss_lower, N)),
            ("skorvel, Bloom only, rate 0.01", lambda: timed(f_off01.find_all, text)),
            ("native floor (C++), rate 0.01", floor01),
        ], rounds)
        del f_off01
        distinct = len(mod_on)
        occurrences = int(floor_info_hits(main_lower, N, n_ent, rate))
        def own_floor(name):
            for tag in (", ASCII text", ", text without hits", ", rate 0.01"):
                if name.endswith(tag):
                    return wt["native floor (C++)" + tag]
            return wt["native floor (C++)"]
        ascii_hits = len(f_off.find_all(ascii_text))
        miss_hits = len(f_off.find_all(miss_text))
        rows = [(n, ms(t), ratio(t, own_floor(n))) for n, t in wt.items()]
        rep.table(["run", "ms", "time / its floor"], rows)
        cands = windows(words, N)
        rep.note("Main text: {:,} candidates, {:,} Bloom hits ({:,} distinct; {:,} of them keys). "
                 "Python's lower() of this text takes the full-Unicode path, because a few words carry "
                 "non-ASCII letters (the ASCII text is the same text with those letters unaccented)."
                 .format(cands, occurrences, len(mod_off), distinct))
        rep.note("- exact set: %+.0f ns per distinct key found (the set lookup misses the cache: "
                 "%s keys)" % ((wt["skorvel, exact set"] - wt["skorvel, Bloom only"]) * 1e9 / max(distinct, 1),
                               "{:,}".format(n_ent)))
        rep.note("- lower() + encode on the non-ASCII text: %s ms of the %s ms gap to the floor"
                 % (ms(wt["text.lower().encode('utf-8') alone"]),
                    ms(wt["skorvel, Bloom only"] - wt["native floor (C++)"])))
        per_cand = (wt["skorvel, Bloom only, text without hits"]
                    - wt["native floor (C++), text without hits"]) / miss_cands
        rep.note("- per candidate, beyond the floor, on the text without hits ({:,} candidates, {:,} false "
                 "positives): {:.1f} ns".format(miss_cands, miss_hits, per_cand * 1e9))
        rep.note("- per distinct Bloom hit (decode, title-case, add to the result), Bloom only on the ASCII "
                 "text ({:,} distinct hits) once the per-candidate cost is taken off: {:.0f} ns".format(
                     ascii_hits, (wt["skorvel, Bloom only, ASCII text"] - wt["native floor (C++), ASCII text"]
                                  - per_cand * ascii_cands) * 1e9 / max(ascii_hits, 1)))

    # --- loading
    rep.heading("Loading %s entities (median of %d interleaved rounds)" % ("{:,}".format(n_ent), side_rounds + 2))

    def load_task(exact, how):
        def run():
            f = skorvel.SkorvelBloomFilter(n_ent, rate, exact)
            gc.collect()
            gc.disable()
            t0 = time.perf_counter()
            if how == "loop":
                for e in entities:
                    f.add(e)
            elif how == "map":
                collections.deque(map(f.add, entities), 0)
            elif how == "iterator":
                f.add_from_iterator(entities)
            elif how == "coroutine":
                g = f.add_from_coroutine()
                next(g)
                for e in entities:
                    g.send(e)
            elif how == "coroutine-map":
                g = f.add_from_coroutine()
                next(g)
                collections.deque(map(g.send, entities), 0)
            t = time.perf_counter() - t0
            gc.enable()
            return t
        return run

    def plain_set():
        return {e.lower().strip().encode("utf-8") for e in entities}

    def plain_work():
        s = set()
        longest = 0
        for e in entities:
            k = e.lower().strip().encode("utf-8")
            n = len(e.split())
            if n > longest:
                longest = n
            s.add(k)
        return s, longest

    def floor_build():
        return floor_run(os.path.join(OUT, "empty.bin"), N, n_ent, rate, 0)["build_seconds"]
    open(os.path.join(OUT, "empty.bin"), "wb").close()

    load = []
    if "add" not in missing:
        load += [("skorvel add() loop, exact set", load_task(True, "loop")),
                 ("skorvel add() loop, Bloom only", load_task(False, "loop")),
                 ("skorvel map(f.add), exact set", load_task(True, "map"))]
        f_probe = skorvel.SkorvelBloomFilter(1000, 0.01, True)
        why = probe(lambda: f_probe.add_from_iterator(["a"]))
        if why:
            missing["add_from_iterator"] = why
        else:
            load += [("skorvel add_from_iterator, exact set", load_task(True, "iterator")),
                     ("skorvel add_from_iterator, Bloom only", load_task(False, "iterator"))]
        why = probe(lambda: _prime_and_send(f_probe))
        if why:
            missing["add_from_coroutine"] = why
        else:
            load += [("skorvel add_from_coroutine, for/send", load_task(True, "coroutine")),
                     ("skorvel add_from_coroutine, map(g.send)", load_task(True, "coroutine-map"))]
    load += [("plain Python set comprehension", lambda: timed(plain_set)),
             ("plain Python loop, same work as add", lambda: timed(plain_work)),
             ("flashtext KeywordProcessor", lambda: timed(build_flashtext, key_strs)),
             ("pyahocorasick Automaton", lambda: timed(build_aho, key_strs)),
             ("native floor bloom_add (C++)", floor_build)]
    lt = interleaved(load, side_rounds + 2)
    plain_ref = lt["plain Python loop, same work as add"]
    rep.table(["loader", "ms", "ns/entity", "plain loop / this"],
              [(n, ms(t), "%.0f" % (t * 1e9 / n_ent), ratio(plain_ref, t)) for n, t in lt.items()])
    feeder_rows = []
    if "add" not in missing:
        feed = [("map(f.add)", load_task(False, "map")),
                ("for e in ents: f.add(e)", load_task(False, "loop"))]
        if "add_from_iterator" not in missing:
            feed.append(("f.add_from_iterator(ents)", load_task(False, "iterator")))
        if "add_from_coroutine" not in missing:
            feed += [("for e in ents: g.send(e)", load_task(False, "coroutine")),
                     ("map(g.send, ents)", load_task(False, "coroutine-map"))]
        feed_rounds = 5 if quick else 15
        ft = interleaved(feed, feed_rounds, pick=min)
        base = ft["map(f.add)"]
        feeder_rows = [(n, "%.0f" % (t * 1e9 / n_ent), "%+.0f" % ((t - base) * 1e9 / n_ent)) for n, t in ft.items()]
        rep.note("Cost around add() (Bloom only, so that no set grows; fastest of %d interleaved rounds): "
                 "map(f.add) calls add() from C with no Python bytecode per item, so the last column is "
                 "what each way of feeding adds to add() itself." % feed_rounds)
        rep.table(["feeding", "ns/entity", "ns/entity beyond map(f.add)"], feeder_rows)

    # --- memory
    rep.heading("Memory for %s entities" % "{:,}".format(n_ent))
    bloom_bytes = {}
    for r in (0.01, 0.001):
        bloom_bytes[r] = int(floor_run(os.path.join(OUT, "empty.bin"), N, n_ent, r, 0)["bloom_bytes"])
    snap = None
    if search_ok:
        why = probe(lambda: f_on._bf_to_bytes())
        if why is None:
            snap = len(f_on._bf_to_bytes())
        else:
            missing["_bf_to_bytes"] = why
    mem_rows = []
    for r in (0.01, 0.001):
        mem_rows.append(("Bloom filter alone, rate %g" % r, "{:,}".format(bloom_bytes[r]),
                         "%.3f" % (bloom_bytes[r] / n_ent), "bit array (bloom_init's size)", ""))
    if snap is not None:
        mem_rows.append(("len(f._bf_to_bytes()), rate %g" % rate, "{:,}".format(snap), "%.3f" % (snap / n_ent),
                         "snapshot", ""))
    if "add" not in missing:
        exact_bytes = sys.getsizeof(f_on.in_memory_set) + sum(sys.getsizeof(k) for k in f_on.in_memory_set)
        m = measure_memory("bloom+set", rate)
        mem_rows.append(("Bloom + exact set, rate %g" % rate, "{:,}".format(bloom_bytes[rate] + exact_bytes),
                         "%.1f" % ((bloom_bytes[rate] + exact_bytes) / n_ent),
                         "bit array + getsizeof(set and its bytes)",
                         "RSS +%.1f MB, traced %.1f MB" % (m["rss"] / 1e6, m["current"] / 1e6)))
        m = measure_memory("bloom", rate)
        mem_rows.append(("Bloom only, whole filter built", "", "", "",
                         "RSS +%.1f MB, traced %.1f MB" % (m["rss"] / 1e6, m["current"] / 1e6)))
    set_bytes = sys.getsizeof(key_set) + sum(sys.getsizeof(k) for k in key_set)
    peer_mem = {}
    for kind in ("set", "flashtext", "pyahocorasick"):
        peer_mem[kind] = measure_memory(kind, rate)
    m = peer_mem["set"]
    mem_rows.append(("plain set of keys", "{:,}".format(set_bytes), "%.1f" % (set_bytes / n_ent),
                     "getsizeof(set and its bytes)",
                     "RSS +%.1f MB, traced %.1f MB" % (m["rss"] / 1e6, m["current"] / 1e6)))
    for kind, label in (("flashtext", "flashtext KeywordProcessor"), ("pyahocorasick", "pyahocorasick Automaton")):
        m = peer_mem[kind]
        main_b = m["rss"] if kind == "pyahocorasick" else m["current"]
        mem_rows.append((label, "{:,}".format(main_b), "%.1f" % (main_b / n_ent),
                         "RSS delta" if kind == "pyahocorasick" else "tracemalloc, retained",
                         "RSS +%.1f MB, traced %.1f MB (peak %.1f MB)" %
                         (m["rss"] / 1e6, m["current"] / 1e6, m["peak"] / 1e6)))
    rep.table(["structure", "bytes", "bytes/entity", "measured as", "child process"], mem_rows)
    rep.note("Child processes build each structure from the same entities after loading them; RSS is the "
             "resident growth, 'traced' what tracemalloc sees retained (Python allocations only: "
             "libbloom's bit array is not among them).")

    # --- false positives
    fp_rows = []
    if search_ok:
        rep.heading("False-positive rate, exact set off")
        probe_text = corpus.nonmember_text(60000 if quick else 300000)
        probe_words = text_words(probe_text)
        tested = windows(probe_words, N)
        for r in (0.01, 0.001):
            f = make_filter(False, r)
            hits = len(f.find_all(probe_text))
            fp_rows.append(("%g" % r, "{:,}".format(tested), "{:,}".format(hits), "%.5f" % (hits / tested),
                            "%.2f" % (hits / tested / r)))
            del f
        rep.table(["requested", "non-member candidates", "reported", "measured rate", "measured / requested"],
                  fp_rows)
        rep.note("Candidates are every run of 1 to %d words of distinct made-up words that no entity uses, "
                 "searched with find_all on a filter loaded with all entities." % N)

    # --- scaling
    sizes = (0.25, 0.5, 1.0) if quick else (0.5, 1.0, 2.0, 5.0)
    rep.heading("Time against text size (median of %d rounds)" % side_rounds)
    size_rows = []
    size_tasks = []
    size_bytes = {}
    for mb in sizes:
        t = corpus.cut_text(text, int(mb * 1e6))
        size_bytes[mb] = len(t.encode("utf-8"))
        path = write_lower(os.path.join(OUT, "text_%g.bin" % mb), t)
        st = []
        if search_ok:
            st.append(("skorvel, exact set", lambda t=t: timed(f_on.find_all, t)))
        st += [("plain Python (loop)", lambda t=t: timed(plain_loop, t, key_set, N)),
               ("flashtext", lambda t=t: timed(flashtext_find, kp, t)),
               ("pyahocorasick", lambda t=t: timed(aho_find, aho, t)),
               ("native floor (C++)", floor_task(path, N))]
        size_names = [name for name, _ in st]
        size_tasks += [((mb, name), fn) for name, fn in st]
    # All sizes in one round-robin, so that a burst of load elsewhere on the
    # machine does not land on one size only.
    sr = interleaved(size_tasks, side_rounds)
    for mb in sizes:
        res = collections.OrderedDict((name, sr[(mb, name)]) for name in size_names)
        size_rows.append((size_bytes[mb] / 1e6, {n: mbps(size_bytes[mb], v) for n, v in res.items()}, res))
    rep.table(["MB"] + ["%s ms (MB/s)" % n for n in size_names],
              [["%.2f" % mb] + ["%s (%.0f)" % (ms(res[n]), thr[n]) for n in size_names]
               for mb, thr, res in size_rows])

    rep.heading("Time against the longest entity's word count (%.0f MB text, median of %d rounds)"
                % (text_bytes / 1e6, side_rounds))
    n_rows = []
    can_set_n = search_ok and probe(lambda: setattr(f_on, "sliding_window_max_size", N)) is None
    n_tasks = []
    for n in (1, 2, 4, 8):
        st = []
        if can_set_n:
            def mod(n=n):
                f_on.sliding_window_max_size = n
                try:
                    return timed(f_on.find_all, text)
                finally:
                    f_on.sliding_window_max_size = N
            st.append(("skorvel, exact set", mod))
        st += [("plain Python (loop)", lambda n=n: timed(plain_loop, text, key_set, n)),
               ("native floor (C++)", floor_task(main_lower, n))]
        names = [name for name, _ in st]
        n_tasks += [((n, name), fn) for name, fn in st]
    nr = interleaved(n_tasks, side_rounds)
    for n in (1, 2, 4, 8):
        n_rows.append((n, windows(words, n), collections.OrderedDict((x, nr[(n, x)]) for x in names)))
    rep.table(["N", "candidates"] + ["%s ms" % x for x in names] +
              (["skorvel / floor"] if can_set_n else []),
              [[n, "{:,}".format(cands)] + [ms(res[x]) for x in names] +
               ([ratio(res["skorvel, exact set"], res["native floor (C++)"])] if can_set_n else [])
               for n, cands, res in n_rows])
    rep.note("N is the filter's sliding_window_max_size (set through the property on the same loaded "
             "filter), the plain loop's run limit and the floor's N.")

    study_tg, size_plot_rows = [], None
    if not args.no_study:
        study_tg, size_plot_rows = study_report(rep, args)

    # --- targets
    rep.heading("Targets")
    floor_t = fa["native floor (C++)"]
    tg = list(study_tg)
    if search_ok:
        for name in ("skorvel, exact set", "skorvel, Bloom only"):
            t = fa[name]
            tg.append(("%s within 1.25x of the native floor" % name, "%.2fx" % (t / floor_t), t / floor_t <= 1.25))
        t = fa["skorvel, exact set"]
        for peer in ("plain Python (loop)", "plain Python (set ops)"):
            tg.append(("at least 4x faster than %s" % peer, "%.2fx" % (fa[peer] / t), fa[peer] / t >= 4))
        for peer in ("flashtext", "pyahocorasick"):
            tg.append(("faster than %s" % peer, "%.2fx" % (fa[peer] / t), fa[peer] / t > 1))
    for name in ("skorvel add_from_iterator, exact set", "skorvel add() loop, exact set",
                 "skorvel add_from_coroutine, for/send"):
        if name in lt:
            tg.append(("%s at least 2x faster than the plain loop" % name,
                       "%.2fx" % (plain_ref / lt[name]), plain_ref / lt[name] >= 2))
    bpe = (snap if snap is not None and rate == 0.01 else bloom_bytes[0.01]) / n_ent
    tg.append(("Bloom filter alone at most 1.3 bytes/entity at 1%", "%.3f" % bpe, bpe <= 1.3))
    rep.table(["target", "measured", "met"], [(a, b, "yes" if ok else "NO") for a, b, ok in tg])
    if missing:
        rep.note("Not measured (not available in this build): " +
                 "; ".join("%s (%s)" % kv for kv in missing.items()))

    main_thr = [(n, mbps(text_bytes, t)) for n, t in fa.items()]
    png, md = ("out/throughput-quick.png", "out/results-quick.md") if quick else ("throughput.png", "results.md")
    if size_plot_rows:
        spng = "out/sizes-quick.png" if quick else "sizes.png"
        plot_sizes(os.path.join(HERE, spng), size_plot_rows)
        rep.note("Plot of the gazetteer-size study: benchmarks/%s." % spng)
    plot(os.path.join(HERE, png), "find_all on %.0f MB of text, %s entities" % (text_bytes / 1e6, "{:,}".format(n_ent)),
         main_thr, [(mb, thr) for mb, thr, _ in size_rows], size_names)
    rep.note("\nCommand: `python3 benchmarks/run.py%s` (%.0f s). Plot: benchmarks/%s."
             % (" --quick" if quick else "", time.time() - started, png))
    rep.write(os.path.join(HERE, md), "Benchmark results" + (" (--quick)" if quick else ""))
    print("wrote benchmarks/%s and benchmarks/%s" % (md, png))


def _prime_and_send(f):
    g = f.add_from_coroutine()
    next(g)
    g.send("b")


def source_revision():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", "src",
                                "CMakeLists.txt"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True).stdout.strip()
        return (rev or "?") + (" with uncommitted changes" if dirty else "")
    except OSError:
        return "?"


def _dist_version(name):
    try:
        from importlib import metadata
        return metadata.version(name)
    except Exception:
        return "?"


if __name__ == "__main__":
    main()
