"""Packaging: `pip wheel .` gives a wheel that works in a fresh virtual
environment, with its types found by mypy, and the source distribution holds
everything needed to build that wheel again.

These build for real (the build backend comes from PyPI) and take a minute.
"""
import email.parser
import os
import sys
import tarfile
import zipfile

import pytest

from tests.support.processes import ROOT, assert_outside_ok, run, run_program

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        sys.version_info < (3, 7),
        reason="pip builds need scikit-build-core, which runs on Python 3.7 and newer"),
]

PY_TAG = "cp%d%d" % sys.version_info[:2]


def only(paths):
    assert len(paths) == 1, paths
    return paths[0]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheelhouse")
    assert_outside_ok([sys.executable, "-m", "pip", "wheel", "--no-deps", "--wheel-dir", out, "."])
    return str(only(list(out.glob("skorvel-*.whl"))))


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory, wheel):
    venv = tmp_path_factory.mktemp("venv")
    assert_outside_ok([sys.executable, "-m", "venv", venv], cwd=venv)
    python = str(venv / "bin" / "python")
    assert_outside_ok([python, "-m", "pip", "install", "--no-index", "--no-deps", wheel], cwd=venv)
    return python


def wheel_names(path):
    with zipfile.ZipFile(path) as zf:
        return sorted(n for n in zf.namelist() if ".dist-info/" not in n)


def test_wheel_holds_module_stubs_and_metadata(wheel):
    assert os.path.basename(wheel).startswith("skorvel-0.1.0-%s-" % PY_TAG)
    names = wheel_names(wheel)
    python = os.path.join(ROOT, "python")
    package = sorted(os.path.relpath(os.path.join(folder, f), python).replace(os.sep, "/")
                     for folder, _, files in os.walk(os.path.join(python, "skorvel_scan"))
                     for f in files if f.endswith(".py") or f == "py.typed")
    assert "skorvel_scan/__main__.py" in package and "skorvel_scan/py.typed" in package
    assert len(names) == 6 + len(package), names
    assert names[0] == "skorvel-stubs/__init__.pyi"
    assert names[1].startswith("skorvel.cpython-") and names[1].endswith(".so")
    assert names[2] == "skorvel.pyi"
    assert names[3:3 + len(package)] == package
    scanner = names[3 + len(package):]
    assert scanner[0] == "skorvel_scanner-stubs/__init__.pyi"
    assert scanner[1].startswith("skorvel_scanner.cpython-") and scanner[1].endswith(".so")
    assert scanner[2] == "skorvel_scanner.pyi"
    with zipfile.ZipFile(wheel) as zf:
        for module in ("skorvel", "skorvel_scanner"):
            with open(os.path.join(ROOT, "stubs", module + ".pyi"), "rb") as fh:
                stub = fh.read()
            assert zf.read(module + ".pyi") == stub
            assert zf.read(module + "-stubs/__init__.pyi") == stub
        meta = email.parser.Parser().parsestr(
            zf.read("skorvel-0.1.0.dist-info/METADATA").decode("utf-8"))
    assert (meta["Name"], meta["Version"], meta["Requires-Python"]) == ("skorvel", "0.1.0", ">=3.6")
    assert meta["License"] == "MIT"
    assert "libbloom-dev" in meta["Summary"]
    versions = [c.rsplit(" ", 1)[1] for c in meta.get_all("Classifier")
                if c.startswith("Programming Language :: Python :: 3.")]
    assert versions == ["3.%d" % m for m in range(6, 14)]


def test_installed_wheel_imports_and_searches(venv_python, tmp_path):
    code = """
import os, pickle, sys
import skorvel
from skorvel import SkorvelBloomFilter
assert os.path.realpath(skorvel.__file__).startswith(os.path.realpath(sys.prefix)), skorvel.__file__
f = SkorvelBloomFilter(10000, 0.001, True)
f.add_from_iterator(["New York", "New York City", "York", "Paris"])
text = "I moved to NEW YORK city\\nlast year, not Paris."
assert f.find_all(text) == {"New York", "New York City", "York"}, f.find_all(text)
assert pickle.loads(pickle.dumps(f)).find_all(text) == f.find_all(text)
"""
    assert_outside_ok([venv_python, "-c", code], cwd=tmp_path)


def test_installed_wheel_has_the_scan_command(venv_python, tmp_path):
    entities = tmp_path / "entities.txt"
    entities.write_text(u"New York\nNew York City\nYork\nParis\n")
    command = os.path.join(os.path.dirname(venv_python), "skorvel-scan")
    proc = run([command, "--lines", entities], stdin=b"NEW YORK CITY\nparis, not Paris\n",
               cwd=tmp_path, outside=True, text=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines() == [
        '{"name": "-", "line": 1, "entities": ["New York", "New York City", "York"]}',
        '{"name": "-", "line": 2, "entities": ["Paris"]}']


def test_mypy_finds_types_of_installed_wheel(venv_python, tmp_path):
    pytest.importorskip(
        "mypy", reason="mypy is not installed for this interpreter (the test venv lacks it)")
    use = tmp_path / "use.py"
    use.write_text('import skorvel\n'
                   'hits: int = skorvel.SkorvelBloomFilter(1000, 0.01).find_all("paris")\n')
    proc = run_program(
        "mypy", ["--python-executable", venv_python, "--show-error-codes", "--no-error-summary",
                 "--cache-dir", tmp_path / "cache", use],
        cwd=tmp_path, outside=True, merge_stderr=True, timeout=600)
    # Found: the one error is the wrong annotation, seen as a set of str.
    # Not found: an import error, and the call would be Any.
    lines = proc.stdout.splitlines()
    assert len(lines) == 1 and "[assignment]" in lines[0], proc.stdout
    assert "et[str]" in lines[0], proc.stdout


@pytest.mark.once  # the sdist is the same whichever interpreter builds it
def test_sdist_holds_everything_to_build(venv_python, wheel, tmp_path):
    # `build` makes the sdist, then the wheel from the unpacked sdist alone.
    assert_outside_ok([venv_python, "-m", "pip", "install", "--disable-pip-version-check", "build"],
                      cwd=tmp_path)
    out = tmp_path / "dist"
    assert_outside_ok([venv_python, "-m", "build", "--outdir", out, ROOT], cwd=tmp_path)
    sdist = str(only(list(out.glob("skorvel-0.1.0.tar.gz"))))
    rebuilt = str(only(list(out.glob("skorvel-0.1.0-*.whl"))))

    with tarfile.open(sdist) as tf:
        members = {m.name.split("/", 1)[1] for m in tf.getmembers()
                   if m.isfile() and "/" in m.name}
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "stubs/skorvel.pyi",
              "stubs/skorvel_scanner.pyi", "python/skorvel_scan/py.typed"}
    for folder in ("src", "common", "scanner"):
        for top, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            needed.update(os.path.relpath(os.path.join(top, f), ROOT) for f in files)
    assert needed <= members, sorted(needed - members)
    # Nothing from local environments or build trees.
    stray = sorted(m for m in members if m.split("/", 1)[0] in (".venv", "build", ".git"))
    assert not stray, stray[:20]
    # Nor what only a clone needs: tests, scripts, CI, the benchmarks and their pictures.
    clone_only = sorted(m for m in members if m.split("/", 1)[0] in ("tests", "scripts", ".ci")
                        or (m.startswith("benchmarks/") and m != "benchmarks/native_floor.cpp"))
    assert not clone_only, clone_only[:20]

    assert wheel_names(rebuilt) == wheel_names(wheel)
