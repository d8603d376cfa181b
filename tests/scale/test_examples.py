"""The scaling-out examples: a process pool, a Dask cluster and Spark, each
sent the filter once, give the results of a scan in one process."""
import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def example_env():
    # Worker processes start afresh and import the example and the scanning
    # module by name (the latter from the build dir, or from its source).
    paths = [EXAMPLES, os.path.join(ROOT, "python")] + [p for p in sys.path if p]
    return {"PYTHONPATH": os.pathsep.join(paths)}


# Documents from the sample text and from mixed-up words and entities, written
# to files too, and a Bloom-only filter with a high error rate beside an exact
# one: the Bloom-only results then hold false positives, which only the
# filter's own bits can reproduce in a worker. The texts are cut into tasks
# of 16 kB so that every worker gets several.
CORPUS = """
import io, os, random
from skorvel import SkorvelBloomFilter

with io.open(%(entities)r, encoding="utf-8") as fh:
    entities = [line.strip() for line in fh if line.strip()]
with io.open(%(text)r, encoding="utf-8") as fh:
    documents = [p for p in fh.read().split("\\n\\n") if p.strip()]
rng = random.Random(5)
words = " ".join(documents).split()
for _ in range(300):
    parts = rng.sample(words, 40) + rng.sample(entities, 3)
    rng.shuffle(parts)
    documents.append(" ".join(parts))
documents.append("")
folder = %(folder)r
paths = []
for i, d in enumerate(documents):
    paths.append(os.path.join(folder, "doc%%04d.txt" %% i))
    with io.open(paths[-1], "w", encoding="utf-8", newline="") as fh:
        fh.write(d)

def make(error_rate, exact):
    bloom = SkorvelBloomFilter(1000, error_rate, exact)
    bloom.add_from_iterator(entities)
    return bloom

filters = [make(0.05, False), make(0.001, True)]
serial = [[bloom.find_all(d) for d in documents] for bloom in filters]
assert serial[0] != serial[1], "no Bloom false positives: the corpus is too small"
assert sum(1 for found in serial[1] if found) > 250, "too few documents with entities"
TASK = 16 << 10
"""


def corpus(folder):
    os.makedirs(folder)
    return CORPUS % {"entities": ENTITIES, "text": TEXT, "folder": folder}


@pytest.mark.parametrize("found", [
    [],
    [set()],
    [set(), {"Paris"}, set()],
    [{""}],                      # a lone empty string is not an empty set
    [{"", "York"}, {"New York", "York"}],
    [{"Zo\u00eb", "S\u00e3o Paulo", "\u6771\u4eac"}],
])
def test_packed_results_round_trip(found):
    import skorvel_scan
    packed = skorvel_scan.pack_found(found)
    assert skorvel_scan.unpack_found(packed) == found


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_process_pool_matches_single_process(child, tmp_path, start_method):
    child(corpus(str(tmp_path / "docs")) + """
import process_pool
for bloom, expected in zip(filters, serial):
    assert process_pool.scan_documents(bloom, documents, 2, %r, TASK) == expected
""" % start_method, env=example_env())


def test_dask_matches_single_process(child, tmp_path):
    pytest.importorskip(
        "distributed",
        reason="dask.distributed is not installed for this interpreter (the test venv lacks it)")
    child(corpus(str(tmp_path / "docs")) + """
import os, warnings
from distributed import Client
import dask_scan

os.chdir(%r)  # older Dask keeps its worker space in the current folder
warnings.filterwarnings("error", message=".*large graph")  # fails the test
""" % str(tmp_path) + """
cluster = dask_scan.local_cluster(2)
with Client(cluster) as client:
    pids = set(client.run(os.getpid).values())
    assert len(pids) == 2 and os.getpid() not in pids, pids
    # Many scans on one client, the same filter again and again: each one
    # has the filter it was given.
    for round in range(6):
        for bloom, expected in zip(filters, serial):
            assert dask_scan.scan_files(client, bloom, paths, TASK) == expected
            assert dask_scan.scan_documents(client, bloom, documents, TASK) == expected
cluster.close()
""", env=example_env(), timeout=600)


def java_version():
    """The major version of the java that Spark would start, or None."""
    java_home = os.environ.get("JAVA_HOME")
    java = os.path.join(java_home, "bin", "java") if java_home else shutil.which("java")
    if not java or not os.path.exists(java):
        return None
    proc = subprocess.run([java, "-version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60)
    # 'openjdk version "17.0.15" ...' or, before 9, '"1.8.0_392"'.
    quoted = proc.stdout.split('"')
    if proc.returncode != 0 or len(quoted) < 2:
        return None
    parts = quoted[1].split(".")
    return int(parts[1] if parts[0] == "1" else parts[0])


def spark_missing():
    """What this interpreter or machine lacks to run Spark locally, or None."""
    missing = []
    try:
        import pyspark
    except ImportError:
        missing.append("PySpark (pip install pyspark; the test scripts install it "
                       "for the default python3 only)")
        pyspark = None
    java = java_version()
    # Spark 4 runs on Java 17 and newer; Spark 3.5 on Java 8 and newer.
    needed = 17 if pyspark is not None and int(pyspark.__version__.split(".")[0]) >= 4 else 8
    if java is None:
        missing.append("Java (no java in JAVA_HOME or on PATH)")
    elif java < needed:
        missing.append("Java %d or newer (found Java %d)" % (needed, java))
    return " and ".join(missing) or None


@pytest.mark.jvm
def test_spark_matches_single_process(child, tmp_path):
    missing = spark_missing()
    if missing:
        pytest.skip("Spark example not run: this interpreter lacks %s" % missing)
    child(corpus(str(tmp_path / "docs")) + """
import spark_scan
lines_file = %r
with io.open(lines_file, "w", encoding="utf-8", newline="") as fh:
    fh.write("\\n".join(d.replace("\\n", " ") for d in documents) + "\\n")
line_texts = [d.replace("\\n", " ") for d in documents]

spark = spark_scan.spark_session("local[2]")
try:
    for bloom, expected in zip(filters, serial):
        by_name = dict(spark_scan.scan(spark, bloom, folder, partitions=4))
        # Spark's file reader gives an empty file no row.
        assert by_name == {"file://" + p: e for p, e, d in zip(paths, expected, documents) if d}
        # Python workers reading the files themselves, in tasks of a few files.
        assert spark_scan.scan_files(spark, bloom, paths, TASK) == expected
        by_line = spark_scan.scan(spark, bloom, lines_file, lines=True, partitions=4)
        assert by_line == [(i, bloom.find_all(t)) for i, t in enumerate(line_texts, 1)]
finally:
    spark.stop()
""" % str(tmp_path / "lines.txt"), env=example_env(), timeout=600)


@pytest.mark.parametrize("script, needs", [
    ("process_pool.py", None),
    ("dask_scan.py", "distributed"),
])
def test_command_verifies_against_single_process(script, needs, tmp_path):
    if needs:
        pytest.importorskip(
            needs, reason="%s is not installed for this interpreter (the test venv lacks it)" % needs)
    args = [sys.executable, os.path.join(EXAMPLES, script), "--workers", "2", "--verify",
            ENTITIES, TEXT, TEXT]
    env = dict(os.environ)
    env.update(example_env())
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, cwd=str(tmp_path), timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("2 documents,") and "documents/s" in lines[0], lines[0]
    assert lines[1] == "same as a single-process scan: yes"
    assert len(lines) == 4 and lines[2] == lines[3]
    assert "New York City" in lines[2].split(": ", 1)[1].split(", ")
