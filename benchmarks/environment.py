"""Each script's own virtual environment and build of the module.

A sub-command calls `ensure(venv, requirements)` first: unless it runs
inside its venv already, the venv is made, the requirements installed and
the same command line started again in it. `build()` then builds the module with
the project's CMake and puts it first on sys.path."""
import json
import os
import shutil
import subprocess
import sys

from common import ABSENT, ENTRY, HERE, OUT, ROOT


def in_venv(venv):
    return os.path.realpath(sys.prefix) == os.path.realpath(venv)


def read_requirements(path):
    """(installed together, installed one by one): the lines after a comment
    starting '# Peers' are the optional ones."""
    base, optional = [], []
    target = base
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("# Peers"):
                target = optional
            elif line and not line.startswith("#"):
                target.append(line)
    return base, optional


def install(py, requirements):
    """Installs the requirements into the venv of `py`. An optional one that
    fails is written to benchmarks/out/absent.json with pip's last words."""
    base, optional = read_requirements(requirements)
    print("installing benchmarks/%s" % os.path.basename(requirements), flush=True)
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.check_call(pip + base)
    if not optional:
        return
    absent = {}
    for req in optional:
        p = subprocess.run(pip + [req], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True)
        if p.returncode != 0:
            tail = [ln for ln in p.stdout.splitlines() if ln.strip() and not ln.startswith("WARNING")][-2:]
            absent[req] = "pip install failed: " + " / ".join(tail)
            print("%s not installed: %s" % (req, absent[req]), flush=True)
    os.makedirs(OUT, exist_ok=True)
    with open(ABSENT, "w") as f:
        json.dump(absent, f)


def ensure(venv, requirements):
    """Returns at once inside `venv`; otherwise makes it, installs
    benchmarks/`requirements` and re-runs this command line there."""
    if in_venv(venv):
        return
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        print("creating %s" % venv, flush=True)
        subprocess.check_call([sys.executable, "-m", "venv", venv])
    install(py, os.path.join(HERE, requirements))
    os.execv(py, [py, ENTRY] + sys.argv[1:])


def build(build_dir, options=(), log_name="build.log"):
    """Builds the module with the project's CMake (Release) into build_dir
    and puts it first on sys.path; the log goes to benchmarks/out/."""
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
                with open(log) as g:
                    sys.stdout.write(g.read())
                sys.exit("build failed (log above, also in %s)" % log)
    use_build(build_dir)


def use_build(build_dir):
    if build_dir not in sys.path:
        sys.path.insert(0, build_dir)


def importable(build_dir):
    """Makes the module and the package importable here and in child
    processes: as PYTHONPATH has them, or else from build_dir (built first
    when it is not there) and the checkout's python/."""
    try:
        import skorvel_scan  # noqa: F401
        import skorvel_scanner  # noqa: F401
        return
    except ImportError:
        pass
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        build(build_dir, ("-DSKORVEL_NATIVE_FLOOR=ON",))
    paths = [build_dir, os.path.join(ROOT, "python")]
    sys.path[:0] = paths
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [os.environ.get("PYTHONPATH")] if p])
