"""What the type stub must accept: real use of the module. It type-checks
under mypy --strict and runs as it stands (tests/packaging/test_stub.py)."""
import copy
import pickle
from typing import Generator, Set

from skorvel import SkorvelBloomFilter

f = SkorvelBloomFilter(10000, 0.001, True)
f.add("New York")
f.add_from_iterator(["York", "New York City"])
feed: Generator[None, str, object] = f.add_from_coroutine()
next(feed)
feed.send("Paris")
feed.close()
found: Set[str] = f.find_all("from new york city to Paris")
assert found == {"New York", "York", "New York City", "Paris"}, found
longest: int = f.sliding_window_max_size
keys: Set[bytes] = f.in_memory_set
assert longest == 3 and b"paris" in keys

state = f.__getstate__()
raw = state["bf_bytes"]
assert raw is not None and raw == f._bf_to_bytes()
g = SkorvelBloomFilter.__new__(SkorvelBloomFilter)
g._set_state(raw, state["size"], state["error_rate"],
             state["max_word_amount_per_entity"], state["use_in_memory_set"],
             state["in_memory_set"])
g.__setstate__(state)
g.__setstate__(list(state.items()))
assert copy.deepcopy(g).find_all("paris") == {"Paris"}
assert pickle.loads(pickle.dumps(f)).find_all("york") == {"York"}


class Spaced(SkorvelBloomFilter):
    def add(self, item: str) -> None:
        super().add(item.replace("_", " "))


s = Spaced(1000, 0.01)
s.add_from_iterator(["los_angeles"])
assert s.find_all("Los Angeles") == {"Los Angeles"}
s.use_in_memory_set = 1
s.sliding_window_max_size = 1
del s.in_memory_set
