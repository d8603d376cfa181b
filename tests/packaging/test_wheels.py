"""Repaired wheels: each one installs with pip into a fresh virtual environment
on a machine without libbloom, and agrees bit for bit with the build linked to
the system's libbloom (the one this test run imports).

"Without libbloom": inside a private mount namespace (`unshare -m`, as root)
an empty file is bind-mounted over every libbloom the dynamic linker knows.
Nothing is uninstalled and no other process sees the change. A machine that
cannot do this skips the tests, saying why; with SKORVEL_WHEEL_TEST_REQUIRED=1
(CI, `scripts/wheels.sh --test`) that is a failure instead.

Which wheels: every skorvel-*.whl in $SKORVEL_WHEELS (as `scripts/wheels.sh`
writes them), each run on the interpreter its tag names; otherwise this
interpreter's wheel, built by `scripts/wheels.sh --python X.Y` into a
temporary folder (about half a minute).
"""
import base64
import csv
import email.parser
import glob
import hashlib
import io
import os
import pickle
import random
import re
import shlex
import shutil
import sys
import textwrap
import zipfile

import pytest

import skorvel

from tests.support.elf import needed_versions, unversioned_imports, version_key
from tests.support.interpreters import installed_python
from tests.support.processes import ROOT, assert_outside_ok, run

pytestmark = pytest.mark.slow

WHEELS_DIR = os.environ.get("SKORVEL_WHEELS", "")
REQUIRED = os.environ.get("SKORVEL_WHEEL_TEST_REQUIRED") == "1"
THIS = "%d.%d" % sys.version_info[:2]


def cannot(reason):
    if REQUIRED:
        pytest.fail("SKORVEL_WHEEL_TEST_REQUIRED is set, but " + reason)
    pytest.skip(reason)


def wheel_params():
    if not WHEELS_DIR:
        return [pytest.param("build", id="cp%s-built-here" % THIS.replace(".", ""))]
    found = sorted(glob.glob(os.path.join(WHEELS_DIR, "skorvel-*.whl")))
    # An empty folder is a failed build, not nothing to test.
    return [pytest.param(p, id=os.path.basename(p).split("-")[2]) for p in found] or [
        pytest.param("", id="no-wheels")]


@pytest.fixture(scope="module")
def built_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheelhouse")
    assert_outside_ok(["bash", os.path.join(ROOT, "scripts", "wheels.sh"), "--python", THIS, "--out", out])
    wheels = glob.glob(str(out / "skorvel-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(params=wheel_params())
def wheel(request):
    if request.param == "build":
        return request.getfixturevalue("built_wheel")
    assert request.param, "no skorvel-*.whl in SKORVEL_WHEELS=%s" % WHEELS_DIR
    return request.param


def system_libbloom_files():
    """Every file the dynamic linker would load as libbloom."""
    proc = run(["ldconfig", "-p"], timeout=60, outside=True)
    found = set()
    for line in proc.stdout.splitlines():
        m = re.match(r"\s*(libbloom\.so\S*) .*=> (\S+)$", line)
        if m:
            found.add(os.path.realpath(m.group(2)))
    return sorted(found)


@pytest.fixture(scope="module")
def hide(tmp_path_factory):
    """Returns a function that wraps a command to run with libbloom hidden."""
    if os.geteuid() != 0:
        cannot("hiding the system libbloom needs root (a bind mount in a private "
               "mount namespace); not root here")
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        cannot("hiding the system libbloom needs unshare and mount (util-linux); not found")
    libs = system_libbloom_files()
    assert libs, "ldconfig knows no libbloom, yet the system-linked build imported"
    empty = tmp_path_factory.mktemp("hide") / "empty"
    empty.write_bytes(b"")
    mounts = " && ".join("mount --bind %s %s" % (shlex.quote(str(empty)), shlex.quote(lib))
                         for lib in libs)

    def wrap(args):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                mounts + ' && exec "$@"', "sh"] + [str(a) for a in args]

    # The control: with the library hidden, the system-linked build must fail
    # to import, or the wheels' checks would prove nothing.
    probe = run(wrap([sys.executable, "-c", "import skorvel"]), timeout=120, merge_stderr=True)
    if probe.returncode != 0 and "libbloom" not in probe.stdout:
        cannot("unshare/mount could not hide libbloom here: " + probe.stdout.strip()[-500:])
    assert probe.returncode != 0, (
        "libbloom is hidden, yet the system-linked build %s still imports" % skorvel.__file__)
    return wrap


def interpreter_for(wheel):
    """A base interpreter (not a venv) matching the wheel's cpXY tag."""
    m = re.match(r"cp(\d)(\d+)$", os.path.basename(wheel).split("-")[2])
    assert m, wheel
    ver = "%s.%s" % m.groups()
    if ver == THIS:
        own = os.path.join(sys.base_prefix, "bin", "python" + ver)
        return own if os.path.exists(own) else sys.executable
    path = installed_python(ver)
    if path is None:
        pytest.skip("no Python %s here to install %s with" % (ver, os.path.basename(wheel)))
    return path


def wheel_files(wheel):
    with zipfile.ZipFile(wheel) as zf:
        return {i.filename: zf.read(i) for i in zf.infolist() if not i.filename.endswith("/")}


def test_wheel_records_vendored_libbloom_with_its_licence(wheel):
    name = os.path.basename(wheel)
    assert re.match(r"skorvel-0\.1\.0-cp\d+-cp\d+m?-manylinux_\d+_\d+_x86_64\.whl$", name), name
    files = wheel_files(wheel)
    libs = sorted(n for n in files if n.startswith("skorvel.libs/"))
    assert len(libs) == 2 and re.match(r"skorvel\.libs/libbloom-[0-9a-f]+\.so\.1", libs[1]), libs
    assert libs[0] == "skorvel.libs/LICENSE.libbloom", libs
    licence = files[libs[0]].decode("utf-8")
    assert "libbloom" in licence and "Redistribution and use in source and binary forms" in licence
    info = "skorvel-0.1.0.dist-info/"
    meta = email.parser.Parser().parsestr(files[info + "METADATA"].decode("utf-8"))
    assert "bundle" in meta["Summary"] and "libbloom-dev" in meta["Summary"], meta["Summary"]
    tags = [line.split(": ", 1)[1] for line in files[info + "WHEEL"].decode().splitlines()
            if line.startswith("Tag: ")]
    assert tags == ["-".join(name[:-4].split("-")[2:])], tags
    # RECORD: every file once, with its hash and size (pip trusts it for uninstall).
    rows = list(csv.reader(io.StringIO(files[info + "RECORD"].decode("utf-8"))))
    assert sorted(r[0] for r in rows) == sorted(files)
    for path, digest, size in rows:
        if path == info + "RECORD":
            assert (digest, size) == ("", "")
            continue
        want = base64.urlsafe_b64encode(hashlib.sha256(files[path]).digest()).rstrip(b"=")
        assert (digest, size) == ("sha256=" + want.decode(), str(len(files[path]))), path


def readme_glibc():
    """The glibc version the README's requirements promise, checked against
    the tag it names beside it."""
    with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
        text = fh.read()
    m = re.search(r"glibc (\d+)\.(\d+) or newer \(the wheels are tagged\s+`manylinux_(\d+)_(\d+)`",
                  text)
    assert m, "README.md states no glibc version for the wheels"
    assert m.group(1, 2) == m.group(3, 4), m.group(0)
    return tuple(int(x) for x in m.group(1, 2))


def test_wheel_needs_no_newer_glibc_than_its_tag_and_the_readme_say(wheel):
    claim = readme_glibc()
    tag = re.search(r"-manylinux_(\d+)_(\d+)_x86_64\.whl$", os.path.basename(wheel))
    assert tag and tuple(int(x) for x in tag.groups()) == claim, (os.path.basename(wheel), claim)
    objects = {n: d for n, d in wheel_files(wheel).items() if re.search(r"\.so(\.\d+)*$", n)}
    assert len(objects) == 3, sorted(objects)  # the two modules and libbloom
    for name, data in sorted(objects.items()):
        versions = set().union(*needed_versions(data).values())
        glibc = max(version_key(v)[1] for v in versions if v.startswith("GLIBC_"))
        assert glibc <= claim, (name, "needs glibc %s" % ".".join(map(str, glibc)))
        # The C++ runtime is linked in, so no libstdc++ of the target's is asked for.
        cxx = sorted(v for v in versions if v.startswith(("GLIBCXX_", "CXXABI_")))
        assert not cxx, (name, cxx)
        # Beside Python's C API and libbloom's, an import without a version
        # is one the build's glibc stubs lacked: it would fail to load.
        stray = [s for s in unversioned_imports(data) if not s.startswith(("Py", "_Py", "bloom_"))]
        assert not stray, (name, stray)


# The child, in the wheel's venv with libbloom hidden: loads the system build's
# pickles, builds the same filters afresh, and reports what it sees.
CHILD = r"""
import ctypes, os, pickle, sys
try:
    ctypes.CDLL("libbloom.so.1")
except OSError:
    pass
else:
    raise SystemExit("libbloom.so.1 still loads: the library is not hidden")
import skorvel
site = os.path.realpath(sys.prefix)
assert os.path.realpath(skorvel.__file__).startswith(site + os.sep), skorvel.__file__
with open("/proc/self/maps") as fh:
    blooms = {line.split()[-1] for line in fh if "libbloom" in line}
assert blooms and all("/skorvel.libs/" in b for b in blooms), blooms

with open(sys.argv[1], "rb") as fh:
    data = pickle.load(fh)
report = []
for case in data["cases"]:
    loaded = pickle.loads(case["pickle"])
    fresh = skorvel.SkorvelBloomFilter(*case["args"])
    fresh.add_from_iterator(data["entities"])
    report.append({
        "loaded_bits": loaded._bf_to_bytes(),
        "loaded_window": loaded.sliding_window_max_size,
        "loaded_hits": [sorted(loaded.find_all(t)) for t in data["texts"]],
        "fresh_bits": fresh._bf_to_bytes(),
        "fresh_hits": [sorted(fresh.find_all(t)) for t in data["texts"]],
        "fresh_pickle": pickle.dumps(fresh, 2),
    })
with open(sys.argv[2], "wb") as fh:
    pickle.dump(report, fh, 2)
"""


def sample():
    rng = random.Random(12)
    words = ["new", "york", "city", "paris", "são", "paulo", "zürich", "hauptbahnhof", "río",
             "de", "la", "plata", "north", "south", "river", "bank", "old", "town", "hall",
             "saint", "pierre", "東京", "station", "great", "lake", "port", "west"]
    entities = sorted({" ".join(rng.choice(words) for _ in range(rng.randint(1, 4))).title()
                       for _ in range(1500)})
    texts = [" ".join(rng.choice(words) for _ in range(300)) for _ in range(6)]
    texts.append("I moved to NEW YORK city\nlast year,\tnot Paris.")
    return entities, texts


def test_wheel_works_without_system_libbloom_and_reads_its_pickles(wheel, hide, tmp_path):
    with open("/proc/self/maps") as fh:
        ours = {line.split()[-1] for line in fh if "libbloom" in line}
    assert ours and not any("/skorvel.libs/" in b for b in ours), (
        "the pickles must come from the build linked to the system's libbloom", ours)
    entities, texts = sample()
    # Bloom only at a loose rate, so false positives (hashing) show in the
    # answers; and with the exact set.
    cases = []
    for args in [(1000, 0.05, False), (20000, 0.001, True)]:
        f = skorvel.SkorvelBloomFilter(*args)
        f.add_from_iterator(entities)
        cases.append({"args": args, "filter": f, "pickle": pickle.dumps(f, 2),
                      "hits": [sorted(f.find_all(t)) for t in texts]})
    assert any(set(h) - set(entities) for h in cases[0]["hits"]), "no false positive to compare"
    with open(str(tmp_path / "in.pickle"), "wb") as fh:
        pickle.dump({"entities": entities, "texts": texts,
                     "cases": [{"args": c["args"], "pickle": c["pickle"]} for c in cases]}, fh, 2)
    (tmp_path / "child.py").write_text(textwrap.dedent(CHILD))

    venv = tmp_path / "venv"
    assert_outside_ok([interpreter_for(wheel), "-m", "venv", venv], cwd=str(tmp_path))
    python = str(venv / "bin" / "python")
    pip_version = assert_outside_ok([python, "-c", "import pip; print(pip.__version__)"]).strip()
    if tuple(int(x) for x in pip_version.split(".")[:2]) < (20, 3):
        # manylinux_2_x tags need pip 20.3; 3.6's own pip is older.
        assert_outside_ok([python, "-m", "pip", "install", "--disable-pip-version-check", "-q",
                           "pip>=20.3,<22"], cwd=str(tmp_path))
    install = [python, "-m", "pip", "install", "--disable-pip-version-check", "--no-index",
               "--no-deps", wheel]
    assert_outside_ok(hide(install), cwd=str(tmp_path))
    assert_outside_ok(hide([python, "-I", tmp_path / "child.py", tmp_path / "in.pickle",
                            tmp_path / "out.pickle"]), cwd=str(tmp_path), timeout=300)

    with open(str(tmp_path / "out.pickle"), "rb") as fh:
        report = pickle.load(fh)
    for case, got in zip(cases, report):
        bits = case["filter"]._bf_to_bytes()
        assert got["loaded_bits"] == bits, case["args"]
        assert got["fresh_bits"] == bits, "the vendored libbloom hashes differently"
        assert got["loaded_window"] == case["filter"].sliding_window_max_size
        assert got["loaded_hits"] == case["hits"]
        assert got["fresh_hits"] == case["hits"]
        back = pickle.loads(got["fresh_pickle"])
        assert back._bf_to_bytes() == bits
        assert [sorted(back.find_all(t)) for t in texts] == case["hits"]
