"""Pickles across processes and interpreter versions.

    python -m tests.child.pickled dump ENTITIES_JSON PROTOCOL
        writes a base64 pickle of a filter holding the entities
    python -m tests.child.pickled load TEXTS_JSON < base64 pickle
        writes what the unpickled filter holds and answers, as JSON

Runs under any interpreter the module is built for (the tests start other
versions than their own).
"""
import base64
import json
import pickle
import sys

import skorvel

from tests.child import main


def load(options):
    texts = json.loads(options.params[0])
    g = pickle.loads(base64.b64decode(sys.stdin.read()))
    state = g.__getstate__()
    print(json.dumps({
        "answers": [sorted(g.find_all(t)) for t in texts],
        "keys": sorted(k.decode("utf-8") for k in g.in_memory_set),
        "snapshot": base64.b64encode(state["bf_bytes"]).decode("ascii"),
        "fields": [state["size"], state["error_rate"], state["max_word_amount_per_entity"]],
    }))


def dump(options):
    f = skorvel.SkorvelBloomFilter(3000, 0.01, True)
    for e in json.loads(options.params[0]):
        f.add(e)
    protocol = int(options.params[1])
    sys.stdout.write(base64.b64encode(pickle.dumps(f, protocol)).decode("ascii"))


if __name__ == "__main__":
    main({"load": load, "dump": dump})
