"""The scaling-out examples against a scan in one process: a process pool
and a Dask cluster of worker processes, each sent the filter once.

    python -m tests.child.scaling GROUP [WORK_DIR]

Needs examples/ on PYTHONPATH: worker processes start afresh and import the
example module by name.
"""
import io
import os
import random

from skorvel import SkorvelBloomFilter

from tests.child import main
from tests.support.processes import ROOT

ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")


def corpus():
    """Documents from the sample text and from mixed-up words and entities, a
    Bloom-only filter with a high error rate beside an exact one, and the
    answers of a scan in this process. The Bloom-only answers hold false
    positives, which only the filter's own bits can reproduce in a worker."""
    with io.open(ENTITIES, encoding="utf-8") as fh:
        entities = [line.strip() for line in fh if line.strip()]
    with io.open(TEXT, encoding="utf-8") as fh:
        documents = [p for p in fh.read().split("\n\n") if p.strip()]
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
    return documents, filters, serial


def process_pool(options):
    import process_pool
    documents, filters, serial = corpus()
    for bloom, expected in zip(filters, serial):
        assert process_pool.scan_documents(bloom, documents, workers=2, chunksize=16) == expected


def dask(options):
    """Param: a folder to work in (older Dask keeps its worker space in the
    current folder)."""
    from distributed import Client
    import dask_scan
    documents, filters, serial = corpus()
    os.chdir(options.params[0])
    cluster = dask_scan.local_cluster(2)
    with Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 2 and os.getpid() not in pids, pids
        for bloom, expected in zip(filters, serial):
            assert dask_scan.scan_documents(client, bloom, documents, batch_size=16) == expected
    cluster.close()


if __name__ == "__main__":
    main({"process_pool": process_pool, "dask": dask})
