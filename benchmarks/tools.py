"""Every contender of the timed tables: skorvel's find_all (exact set on and
off) and the peers of peers.py, all with `name`, `exact` (answers exactly
find_all's question), `build(keys)` and `find(text)`; a contender may also
have `find_batch(docs)` (a list of answers, one per document), which the
per-document figures then time instead of one find per document.

This is the one place where a contender is added: the native scanner's
rows ("native scanner, 1 thread", "native scanner, N threads", the second
through its batch call) go into `contenders` when it lands."""
import peers
from common import SKORVEL_BLOOM, SKORVEL_EXACT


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


def contenders(entities, rate, sample):
    """Fresh, unbuilt contenders, in the tables' order. `sample`: the peers'
    training text (str)."""
    return [Skorvel(True, entities, rate), Skorvel(False, entities, rate)] + peers.all_peers(sample)


def names():
    return [c.name for c in contenders([], 0.01, "")]


# Every table of contenders lists them in this order.
PEER_ORDER = names()
