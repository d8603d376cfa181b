"""A candidate that repeats after Python code has changed the filter is
answered by the filter as it is then, not as it was at the first test.

    python -m tests.child.repeats <group> [params]
"""
import skorvel

from tests.child import main

F = skorvel.SkorvelBloomFilter
BEFORE = "beta " * 5000
AFTER = " beta" * 5000


def change_at_a_hit(options):
    """Param: add, construct, restore or setstate: what the exact set's
    membership test does to the filter at the first hit of "gamma"."""
    change = options.params[0]
    f = F(1000, 1e-6, True)
    f.add("Gamma")
    other = F(1000, 1e-6, True)
    other.add("Gamma")
    other.add("Beta")
    changes = {
        "add": lambda: f.add("Beta"),
        "construct": lambda: (f.__init__(2000, 1e-6, True), f.add("Beta"), f.add("Gamma")),
        "restore": lambda: f._set_state(**other.__getstate__()),
        "setstate": lambda: f.__setstate__(other.__getstate__()),
    }

    class Store(set):
        done = False

        def __contains__(self, key):
            if key == b"gamma" and not Store.done:
                Store.done = True
                changes[change]()
            return set.__contains__(f.in_memory_set, key)

    f.in_memory_set = Store(f.in_memory_set)
    found = f.find_all(BEFORE + "gamma" + AFTER)
    assert found == {"Gamma", "Beta"}, found


def change_by_the_limit(options):
    f = F(1000, 1e-6, False)
    f.add("Gamma")

    class Limit(object):
        calls = 0

        def __gt__(self, other):
            Limit.calls += 1
            if Limit.calls == 6000:
                f.add("Beta")
            return 1 > other

        def __lt__(self, other):  # add's "is the new entity longer?"
            return False

    f.sliding_window_max_size = Limit()
    found = f.find_all(BEFORE + "gamma" + AFTER)
    assert {"Gamma", "Beta"} <= found, found


def key_put_into_the_exact_set(options):
    # "beta" passes the Bloom test all along but is not in the exact set until
    # the set's own membership test for "gamma" puts it there.
    f = F(1000, 1e-6, True)
    f.add("Gamma")
    f.add("Beta")

    class Store(set):
        def __contains__(self, key):
            if key == b"gamma":
                set.add(self, b"beta")
            return set.__contains__(self, key)

    f.in_memory_set = Store([b"gamma"])
    found = f.find_all(BEFORE + "gamma" + AFTER)
    assert found == {"Gamma", "Beta"}, found


def other_filter_searched(options):
    # A search of another filter in between, with its own repeats, leaves
    # this search's answers alone.
    f = F(1000, 1e-6, True)
    f.add("Gamma")
    g = F(1000, 1e-6, True)
    g.add("Beta")

    class Store(set):
        def __contains__(self, key):
            if key == b"gamma":
                assert g.find_all(BEFORE + "beta") == {"Beta"}
                f.add("Beta")
            return set.__contains__(self, key)

    f.in_memory_set = Store([b"gamma"])
    found = f.find_all(BEFORE + "gamma" + AFTER)
    assert found == {"Gamma", "Beta"}, found


def filters_where_others_were_freed(options):
    # A new filter may take the memory of one just freed; it answers from
    # its own bits, and an unconstructed one still refuses.
    for i in range(40):
        f = F(1000, 1e-6, False)
        if i % 2:
            f.add("Beta")
        found = f.find_all(BEFORE)
        assert found == ({"Beta"} if i % 2 else set()), (i, found)
        del f
        g = F.__new__(F)
        g.sliding_window_max_size = 1
        try:
            g.find_all(BEFORE)
        except RuntimeError:
            pass
        else:
            raise SystemExit("an unconstructed filter answered")
        del g


GROUPS = dict((g.__name__, g) for g in (
    change_at_a_hit, change_by_the_limit, key_put_into_the_exact_set,
    other_filter_searched, filters_where_others_were_freed,
))

if __name__ == "__main__":
    main(GROUPS)
