"""The pickled size of a filter (what a worker pool or a cluster sends each
worker), Bloom only and with the exact set at each pickle protocol, and how
long pickling and unpickling take, on the generated corpus's entities (not
real data: corpus.make_corpus, 1 to 4 words).

    python3 benchmarks/run.py pickle-sizes [--entities 200000] [--rate 0.01] [--rounds 5]

Writes benchmarks/results/pickle_sizes.json (what `publish` renders); times
are the best of --rounds.
"""
import argparse
import os
import pickle
import time

import corpus
import results_json
from common import RESULTS

# 4 and 5 give the same bytes for a set of bytes objects; 3 is the default
# of CPython 3.6 and 3.7.
PROTOCOLS = (3, 4, pickle.HIGHEST_PROTOCOL)


def best(fn, rounds):
    out = None
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        took = time.perf_counter() - started
        out = took if out is None else min(out, took)
    return out


def main(argv):
    from skorvel import SkorvelBloomFilter
    ap = argparse.ArgumentParser(prog="run.py pickle-sizes", description=__doc__.split("\n\n")[0])
    ap.add_argument("--entities", type=int, default=200000)
    ap.add_argument("--rate", type=float, default=0.01)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args(argv)
    run = results_json.Run("pickle-sizes")
    c = corpus.make_corpus(n_entities=args.entities, text_bytes=1000)
    rows = []
    for exact in (False, True):
        f = SkorvelBloomFilter(args.entities, args.rate, exact)
        f.add_from_iterator(iter(c.entities))
        for protocol in (PROTOCOLS if exact else PROTOCOLS[-1:]):
            data = pickle.dumps(f, protocol)
            rows.append({"exact": exact, "protocol": protocol, "bytes": len(data),
                         "dumps": best(lambda: pickle.dumps(f, protocol), args.rounds),
                         "loads": best(lambda: pickle.loads(data), args.rounds)})
            print("exact set %s, protocol %d: %d bytes (%.2f per entity), pickled in %.1f ms, "
                  "unpickled in %.1f ms" % (exact, protocol, len(data), len(data) / args.entities,
                                            rows[-1]["dumps"] * 1e3, rows[-1]["loads"] * 1e3))
    figures = {"entities": args.entities, "rate": args.rate, "rounds": args.rounds,
               "key_bytes": sum(len(k) for k in c.keys) / len(c.keys),
               "words": [min(len(k.split(b" ")) for k in c.keys), max(len(k.split(b" ")) for k in c.keys)],
               "highest_protocol": pickle.HIGHEST_PROTOCOL, "rows": rows}
    path = os.path.join(RESULTS, "pickle_sizes.json")
    results_json.write(path, run.envelope(figures))
    print("wrote %s" % os.path.relpath(path))
