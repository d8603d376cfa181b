"""Allocation failures while scanning, on every thread a scan runs on: each
ends in a clean MemoryError (or SystemError for another C++ error) and the
gazetteer scans as before afterwards. Needs a build with the fault hook
(-DSKORVEL_FAULT_INJECTION=ON: scripts/sanitize.sh builds one); skipped
elsewhere. Each group in a child process."""
import pytest

import skorvel_scanner

pytestmark = pytest.mark.skipif(not hasattr(skorvel_scanner, "_fail_allocation"),
                                reason="built without the fault hook")

PRELUDE = r"""
import itertools
from skorvel_scanner import Gazetteer, _fail_allocation as fail

NAMES = ["New York", "New York City", "York", "Paris", "S\u00e3o Paulo", "Rio de Janeiro"]
exact = Gazetteer.from_entities(NAMES, 0.001, True)
bloom = Gazetteer.from_entities(NAMES, 0.001, False)
LINE = "from new york city to s\u00e3o paulo and paris, or rio de janeiro and york "
# Enough texts for many chunks of 64 on 8 threads, some wide, some long.
TEXTS = [LINE * (1 + i % 5) + ("\u4e2d" if i % 7 == 0 else "") for i in range(1500)] + [LINE * 200]


def outcome(call):
    # The call's result, or the error it raised and whether the armed point was reached.
    try:
        return call(), None
    except (MemoryError, SystemError) as e:
        return None, type(e)


def check(call, want, n, where, memory=True):
    fail(n, where, memory)
    got, error = outcome(call)
    reached = fail(0) == -1
    if reached:
        assert error is (MemoryError if memory else SystemError), (n, where, error)
    else:
        assert error is None and got == want, (n, where, error)
    # Everything as before once the hook is off.
    assert call() == want
    return reached
"""


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_scan_many_fails_cleanly_on_every_thread(child, threads):
    child(PRELUDE + r"""
threads = %d
reached = set()
for g, packed, positions in itertools.product((exact, bloom), (False, True), (False, True)):
    if packed and positions:
        continue
    call = lambda: g.scan_many(TEXTS, threads=threads, packed=packed, positions=positions)
    want = call()
    for where, n in itertools.product(("helper", "caller", "anywhere"), (1, 40, 3000)):
        if check(call, want, n, where):
            reached.add(where)
    if check(call, want, 25, "anywhere", memory=False):
        reached.add("other error")
# The caller always scans some; helpers exist past one thread.
assert reached >= ({"caller", "anywhere", "other error"} | ({"helper"} if threads > 1 else set())), reached
""" % threads)


def test_scan_fails_cleanly_holding_the_lock_and_not(child):
    child(PRELUDE + r"""
for g, text, positions in itertools.product((exact, bloom), (LINE, LINE * 200), (False, True)):
    call = lambda: g.scan(text, positions=positions)
    want = call()
    assert check(call, want, 1, "caller") and check(call, want, 3, "anywhere", memory=False)
    assert not check(call, want, 1, "helper")
""")


def test_build_fails_cleanly_on_its_threads(child):
    child(PRELUDE + r"""
names = ["place %d of the list" % i for i in range(3000)]
call = lambda: sorted(Gazetteer.from_entities(names, 0.01, True, threads=4).scan_many(
    ["place 7 of the list", "place 2999 of the list"]), key=sorted)
want = call()
for where in ("helper", "caller"):
    assert check(call, want, 1, where)
""")
