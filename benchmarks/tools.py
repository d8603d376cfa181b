"""Every contender of the timed tables: skorvel's find_all (exact set on and
off) and the peers of peers.py, all with `name`, `exact` (answers exactly
find_all's question), `build(keys)` and `find(text)`; a contender may also
have `find_batch(docs)` (a list of answers, one per document), which the
per-document figures then time instead of one find per document.

This is the one place where a contender is added."""
import peers
from common import SKORVEL_BLOOM, SKORVEL_EXACT

# Threads of the scanner's batch row.
SCANNER_THREADS = 8


class Skorvel(object):
    def __init__(self, exact, entities, rate):
        self.exact = exact
        self.name = SKORVEL_EXACT if exact else SKORVEL_BLOOM
        self.entities, self.rate = entities, rate
        self.how = "SkorvelBloomFilter(n, %g, %s), add_from_iterator, find_all(text)" % (rate, exact)

    def build(self, keys):
        import skorvel
        f = skorvel.SkorvelBloomFilter(len(keys), self.rate, self.exact)
        f.add_from_iterator(self.entities)
        self.find = f.find_all
        return f


class Scanner(object):
    """skorvel_scanner's Gazetteer, exact set on: scan(doc) per document on
    the caller's thread, or (threads > 1) scan_many(docs, threads=N) for the
    per-document figure. One call is scan(text) either way: a single text
    is scanned on one thread."""
    exact = True

    def __init__(self, threads, entities, rate):
        self.threads, self.entities, self.rate = threads, entities, rate
        self.name = "native scanner, %s" % ("1 thread" if threads == 1 else "%d threads" % threads)
        self.how = "Gazetteer.from_entities(names, %g, True), %s" % (
            rate, "scan(doc)" if threads == 1 else "scan_many(docs, threads=%d)" % threads)

    def build(self, keys):
        from skorvel_scanner import Gazetteer
        g = Gazetteer.from_entities(self.entities, self.rate, True)
        self.find = g.scan
        if self.threads > 1:
            self.find_batch = lambda docs: g.scan_many(docs, threads=self.threads)
        return g


def contenders(entities, rate, sample):
    """Fresh, unbuilt contenders, in the tables' order. `sample`: the peers'
    training text (str)."""
    return ([Skorvel(True, entities, rate), Skorvel(False, entities, rate),
             Scanner(1, entities, rate), Scanner(SCANNER_THREADS, entities, rate)]
            + peers.all_peers(sample))


def names():
    return [c.name for c in contenders([], 0.01, "")]


# Every table of contenders lists them in this order.
PEER_ORDER = names()
