"""The module's semantics stated in plain Python: the entity key, the
candidates of a text, what find_all answers, and libbloom's bit-array size.

``ModelFilter`` puts these together behind the class's interface, over a
Bloom filter without false positives (the set of keys added), so that the
behaviour tables can run against the native class and the model alike.
"""
import math
import re

from tests.support.characters import DELIMITERS

_SPLIT = re.compile(b"[" + DELIMITERS.encode("ascii") + b"]")


def entity_key(entity):
    """The bytes an entity is stored under."""
    return entity.lower().strip().encode("utf-8")


def word_count(entity):
    return len(entity.split())


def longest(entities):
    """sliding_window_max_size after adding ``entities`` to a fresh filter."""
    return max([word_count(e) for e in entities] + [0])


def words(encoded):
    """The words of already normalised text bytes: the non-empty runs between
    the four delimiter bytes."""
    return [w for w in _SPLIT.split(encoded) if w]


def candidates(encoded, limit):
    """Every run of up to ``limit`` words of ``encoded``, joined by single
    spaces, in the order find_all tests them."""
    parts = words(encoded)
    for start in range(len(parts)):
        for end in range(start + 1, min(start + limit, len(parts)) + 1):
            yield b" ".join(parts[start:end])


def normalised(text):
    return text.lower().encode("utf-8")


def find_all(keys, text, limit):
    """What find_all answers with the exact set in use, when the exact set
    and the Bloom filter both hold ``keys`` and the limit is ``limit``."""
    return {c.decode("utf-8").title() for c in candidates(normalised(text), limit) if c in keys}


def every_run(text, limit):
    """What a saturated filter without the exact set answers."""
    return {c.decode("utf-8").title() for c in candidates(normalised(text), limit)}


# libbloom: bits per entry = -ln(error) / ln(2)^2, with its own constant.
_LN2_SQUARED = 0.480453013918201


def bit_array_bytes(entries, error_rate):
    """The length of the bit array libbloom allocates for these values."""
    bits = int(entries * (-math.log(error_rate) / _LN2_SQUARED))
    return bits // 8 + (1 if bits % 8 else 0)


def _as_bytes(encoded):
    if not isinstance(encoded, (bytes, bytearray)):
        raise TypeError("expected bytes, %s found" % type(encoded).__name__)
    return bytes(encoded)


class _Field(object):
    """A property that any object may be stored in; deleting stores None."""

    def __init__(self, name):
        self.name = "_" + name

    def __get__(self, obj, owner=None):
        return self if obj is None else getattr(obj, self.name, None)

    def __set__(self, obj, value):
        setattr(obj, self.name, value)

    def __delete__(self, obj):
        setattr(obj, self.name, None)


class ModelFilter(object):
    """add and find_all as the module does them, step for step: every method
    of an item, a text or a field object is called through ordinary Python
    operations, and every field is read again at each use."""

    use_in_memory_set = _Field("use_in_memory_set")
    in_memory_set = _Field("in_memory_set")
    sliding_window_max_size = _Field("sliding_window_max_size")

    def __init__(self, size, error_rate, use_in_memory_set=False):
        if size < 1000:
            size = 1000
        self._size, self._error_rate = int(size), float(error_rate)
        if not 0 < self._error_rate <= 1:
            raise ValueError("error_rate must be greater than 0 and at most 1")
        self._saturated = bit_array_bytes(self._size, self._error_rate) == 0
        self._bloom = set()
        self.use_in_memory_set = use_in_memory_set
        self.in_memory_set = set()
        self.sliding_window_max_size = 0

    def _bloom_check(self, candidate):
        return self._saturated or candidate in self._bloom

    def add(self, item):
        key = _as_bytes(item.lower().strip().encode("utf-8"))
        count = len(item.split())
        if count > self.sliding_window_max_size:
            self.sliding_window_max_size = count
        if self.use_in_memory_set:
            self.in_memory_set.add(key)
        self._bloom.add(key)

    def find_all(self, text):
        parts = words(_as_bytes(text.lower().encode("UTF-8")))
        matches = set()
        for first in range(len(parts)):
            run, candidate = 0, b""
            while run < self.sliding_window_max_size:
                if first + run >= len(parts):
                    break
                candidate = candidate + b" " + parts[first + run] if run else parts[first]
                if self._bloom_check(candidate):
                    decoded = candidate.decode("utf-8")
                    if not self.use_in_memory_set or candidate in self.in_memory_set:
                        matches.add(decoded.title())
                run += 1
        return matches
