"""The scaling-out examples: a process pool and a Dask cluster of worker
processes, each sent the filter once, give the results of a scan in one
process."""
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def example_env():
    # Worker processes start afresh and import the example module by name.
    paths = [EXAMPLES] + [p for p in sys.path if p]
    return {"PYTHONPATH": os.pathsep.join(paths)}


# Documents from the sample text and from mixed-up words and entities, and a
# Bloom-only filter with a high error rate beside an exact one: the Bloom-only
# results then hold false positives, which only the filter's own bits can
# reproduce in a worker.
CORPUS = """
import io, random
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

def make(error_rate, exact):
    bloom = SkorvelBloomFilter(1000, error_rate, exact)
    bloom.add_from_iterator(entities)
    return bloom

filters = [make(0.05, False), make(0.001, True)]
serial = [[bloom.find_all(d) for d in documents] for bloom in filters]
assert serial[0] != serial[1], "no Bloom false positives: the corpus is too small"
assert sum(1 for found in serial[1] if found) > 250, "too few documents with entities"
""" % {"entities": ENTITIES, "text": TEXT}


def test_process_pool_matches_single_process(child):
    child(CORPUS + """
import process_pool
for bloom, expected in zip(filters, serial):
    assert process_pool.scan_documents(bloom, documents, workers=2, chunksize=16) == expected
""", env=example_env())


def test_dask_matches_single_process(child, tmp_path):
    pytest.importorskip(
        "distributed",
        reason="dask.distributed is not installed for this interpreter (the test venv lacks it)")
    child(CORPUS + """
import os
from distributed import Client
import dask_scan

os.chdir(%r)  # older Dask keeps its worker space in the current folder
""" % str(tmp_path) + """

cluster = dask_scan.local_cluster(2)
with Client(cluster) as client:
    pids = set(client.run(os.getpid).values())
    assert len(pids) == 2 and os.getpid() not in pids, pids
    for bloom, expected in zip(filters, serial):
        assert dask_scan.scan_documents(client, bloom, documents, batch_size=16) == expected
cluster.close()
""", env=example_env(), timeout=600)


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
