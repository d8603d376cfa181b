"""The scaling-out examples against a scan in one process: a process pool,
a Dask cluster and Spark, each sent the filter once.

    python -m tests.child.scaling <group> <folder> [params]

The examples and the scanning module are imported by name: their folders
must be on PYTHONPATH, for the worker processes too.
"""
import io
import os
import random
import warnings

from skorvel import SkorvelBloomFilter
from skorvel_scan import build_search
from skorvel_scan.answers import answer_of

from tests.child import main
from tests.support.processes import ROOT

ENTITIES = os.path.join(ROOT, "data", "entities.txt")
TEXT = os.path.join(ROOT, "data", "sample_text.txt")
# Texts are cut into tasks of 16 kB so that every worker gets several.
TASK = 16 << 10


class Corpus(object):
    """Documents from the sample text and from mixed-up words and entities,
    written to files in `folder` too, and a Bloom-only filter with a high
    error rate beside an exact one: the Bloom-only results then hold false
    positives, which only the filter's own bits can reproduce in a worker."""

    def __init__(self, folder):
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
        self.folder = os.path.join(folder, "docs")
        os.makedirs(self.folder)
        self.paths = []
        for i, d in enumerate(documents):
            self.paths.append(os.path.join(self.folder, "doc%04d.txt" % i))
            with io.open(self.paths[-1], "w", encoding="utf-8", newline="") as fh:
                fh.write(d)
        self.documents = documents
        # And the command's own finder, Bloom-only: its gazetteer's bits too
        # must reach the workers whole.
        self.filters = [self.make(entities, 0.05, False), self.make(entities, 0.001, True),
                        build_search(entities, 0.05, False)]
        self.serial = [list(map(answer_of(bloom), documents)) for bloom in self.filters]
        assert self.serial[1] not in (self.serial[0], self.serial[2]), \
            "no Bloom false positives: the corpus is too small"
        assert sum(1 for found in self.serial[1] if found) > 250, "too few documents with entities"

    @staticmethod
    def make(entities, error_rate, exact):
        bloom = SkorvelBloomFilter(1000, error_rate, exact)
        bloom.add_from_iterator(entities)
        return bloom

    def operands(self):
        """(operands, lines) for the command's tasks: the folder whole, and
        a file of lines, one of them longer than a task."""
        lines_file = os.path.join(os.path.dirname(self.folder), "lines.txt")
        with io.open(lines_file, "w", encoding="utf-8", newline="") as fh:
            fh.write("\n".join(d.replace("\n", " ") for d in self.documents) + "\n")
            fh.write(" ".join(self.documents) + "\n")
        big = os.path.join(os.path.dirname(self.folder), "big.txt")
        with io.open(big, "w", encoding="utf-8", newline="") as fh:
            fh.write("\n".join(self.documents))
        return [([self.folder, big], False), ([lines_file], True)]

    def cases(self):
        """(filter, its results in one process) for each filter."""
        return zip(self.filters, self.serial)

    def check_tasks(self, run, bloom, operands, lines):
        """run(tasks) -> (index, Result) pairs, for skorvel-scan's own tasks
        of `operands`, gives what they give in this process."""
        from skorvel_scan import clustertool
        from skorvel_scan.documents import iter_documents
        from skorvel_scan.output import in_order
        from skorvel_scan.pieces import join_pieces
        from skorvel_scan.plan import plan_tasks

        def outputs(results):
            return [r.output for r in join_pieces(in_order(results))]

        docs = iter_documents(operands, self.fail, self.fail)
        # Tasks of 16 kB, the pieces of a file larger than that among them.
        tasks = list(plan_tasks(docs, lines, None, bloom.sliding_window_max_size, 2, TASK, True))
        assert len(tasks) > 4, len(tasks)
        expected = outputs(clustertool.run_here(tasks, bloom))
        assert outputs(run(tasks)) == expected and len(b"".join(expected)) > 1000

    @staticmethod
    def fail(message):
        raise AssertionError(message)

    def check_json_lines(self, write, bloom):
        """write(bloom, paths, output) -> lines: the file it writes holds
        the JSON lines of one process."""
        import skorvel_scan
        output = os.path.join(os.path.dirname(self.folder), "found.jsonl")
        assert write(bloom, self.paths, output) == len(self.paths)
        with io.open(output, "rb") as fh:
            assert fh.read() == skorvel_scan.json_lines_of_files(self.paths, bloom)


def process_pool(options):
    """Params: folder, start method."""
    import process_pool as example
    corpus = Corpus(options.params[0])
    for bloom, expected in corpus.cases():
        assert example.scan_documents(bloom, corpus.documents, 2, options.params[1],
                                      TASK) == expected


def dask(options):
    """Param: folder."""
    from distributed import Client
    import dask_scan

    corpus = Corpus(options.params[0])
    os.chdir(options.params[0])  # older Dask keeps its worker space in the current folder
    warnings.filterwarnings("error", message=".*large graph")  # fails the case
    cluster = dask_scan.local_cluster(2)
    with Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 2 and os.getpid() not in pids, pids
        # Many scans on one client, the same filter again and again: each one
        # has the filter it was given.
        for _ in range(6):
            for bloom, expected in corpus.cases():
                assert dask_scan.scan_files(client, bloom, corpus.paths, TASK) == expected
                assert dask_scan.scan_documents(client, bloom, corpus.documents, TASK) == expected
                corpus.check_json_lines(
                    lambda b, paths, out: dask_scan.write_json_lines(client, b, paths, out, TASK),
                    bloom)
            for operands, lines in corpus.operands():
                corpus.check_tasks(lambda tasks: dask_scan.run_tasks(client, bloom, tasks),
                                   bloom, operands, lines)
        # A filter put on every worker first, as the tool does, then scanned with again and again.
        for bloom, expected in corpus.cases():
            shared = dask_scan.share(client, bloom)
            for _ in range(2):
                assert dask_scan.scan_files(client, shared, corpus.paths, TASK) == expected
                assert dask_scan.scan_documents(client, shared, corpus.documents, TASK) == expected
    cluster.close()


def spark(options):
    """Param: folder."""
    import spark_scan

    corpus = Corpus(options.params[0])
    session = spark_scan.spark_session("local[2]")
    try:
        for bloom, expected in corpus.cases():
            # Python workers reading the files themselves, in tasks of a few files.
            assert spark_scan.scan_files(session, bloom, corpus.paths, TASK) == expected
            corpus.check_json_lines(
                lambda b, paths, out: spark_scan.write_json_lines(session, b, paths, out, TASK),
                bloom)
            for operands, lines in corpus.operands():
                corpus.check_tasks(lambda tasks: spark_scan.run_tasks(session, bloom, tasks),
                                   bloom, operands, lines)
            # Put on every Python worker first, as the tool does, then scanned with twice.
            shared = spark_scan.share(session, bloom)
            for _ in range(2):
                assert spark_scan.scan_files(session, shared, corpus.paths, TASK) == expected
            shared.unpersist()
    finally:
        session.stop()


GROUPS = dict((g.__name__, g) for g in (process_pool, dask, spark))

if __name__ == "__main__":
    main(GROUPS)
