"""Memory: exhaustion under a capped address space must raise MemoryError, a
key of 2**31 bytes is refused, and restoring a live filter many times keeps
the resident size flat.

    python -m tests.child.memory GROUP
"""
import sys

import skorvel

from tests.child import main
from tests.support.filters import limit_address_space, loaded, rss

F = skorvel.SkorvelBloomFilter


def expect_memory_error(call, item):
    try:
        call(item)
    except MemoryError:
        pass
    else:
        raise SystemExit("no MemoryError for %d characters" % len(item))


def add_exhaustion(options):
    f = F(1000, 0.01, False)
    items = ["A" * (200 * 2 ** 20), "\xc9" * (200 * 2 ** 20)]
    limit_address_space(64 * 2 ** 20)
    for exact in (False, True):
        f.use_in_memory_set = exact
        for item in items:
            expect_memory_error(f.add, item)
    assert f.sliding_window_max_size == 0


def find_exhaustion(options):
    f = loaded(["a b"])
    texts = ["a b " * (50 * 2 ** 20), "\xe9 " * (50 * 2 ** 20)]
    limit_address_space(64 * 2 ** 20)
    for text in texts:
        expect_memory_error(f.find_all, text)


def key_2_31(options):
    f = F(1000, 0.01, True)
    zero = f.sliding_window_max_size
    item = "a" * (2 ** 31)
    try:
        f.add(item)
    except OverflowError:
        pass
    else:
        raise SystemExit("a 2**31-byte key was accepted")
    assert f.sliding_window_max_size is zero, f.sliding_window_max_size
    assert f.in_memory_set == set()


def restore_flat(options):
    """Prints how much the resident size grew over 100000 restores."""
    f = loaded(["new york"], size=20000)
    args = [f._bf_to_bytes(), 20000, 0.01, 2, True, f.in_memory_set]
    shared = f.in_memory_set
    for _ in range(1000):
        f._set_state(*args)
    base, refs = rss(), sys.getrefcount(shared)
    for _ in range(100000):
        f._set_state(*args)
    assert sys.getrefcount(shared) == refs
    assert f.find_all("new york") == {"New York"}
    print(rss() - base)


GROUPS = dict((g.__name__, g) for g in (add_exhaustion, find_exhaustion, key_2_31, restore_flat))

if __name__ == "__main__":
    main(GROUPS)
