"""add and find_all on filters that were never constructed, or that Python
code re-initialises or rewires in the middle of the call, where a faulty
build reads freed memory. The tests run these under the debug allocator,
which fills freed memory.

    python -m tests.child.reentry GROUP
"""
import skorvel

from tests.child import main
from tests.support.filters import loaded

F = skorvel.SkorvelBloomFilter


def expect(exc, call, why):
    try:
        call()
    except exc:
        pass
    else:
        raise SystemExit(why)


# --- add ---------------------------------------------------------------------

def add_uninitialised(options):
    f = F.__new__(F)
    f.use_in_memory_set = True
    f.in_memory_set = set()
    f.sliding_window_max_size = 0
    expect(RuntimeError, lambda: f.add("New York"), "add reached the Bloom step without an error")
    assert f.sliding_window_max_size == 2, f.sliding_window_max_size
    assert f.in_memory_set == {b"new york"}, f.in_memory_set

    bare = F.__new__(F)
    expect(TypeError, lambda: bare.add("x"), "None limit was compared without an error")


def add_store_reinit(options):
    f = F(1000, 0.01, True)

    class Reinit(object):
        def add(self, key):
            self.key = key
            f.__init__(300000, 1e-6, True)  # a new, larger bit array

    f.in_memory_set = Reinit()   # freed by the re-initialisation
    f.add("New York")
    # The key went into the new bit array; the count was reset by __init__.
    assert f.sliding_window_max_size == 0, f.sliding_window_max_size
    assert f.in_memory_set == set(), f.in_memory_set
    f.in_memory_set = {b"new york"}
    f.sliding_window_max_size = 2
    assert f.find_all("new york") == {"New York"}


def add_lower_reinit(options):
    f = loaded(["a b c d e"])
    old_store = f.in_memory_set

    class Reinit(str):
        def lower(self):
            f.__init__(300000, 1e-6, True)
            return str.lower(self)

    f.add(Reinit("A B C"))
    assert f.sliding_window_max_size == 3, f.sliding_window_max_size
    assert f.in_memory_set == {b"a b c"}, f.in_memory_set
    assert f.in_memory_set is not old_store
    assert f.find_all("a b c d e") == {"A B C"}


# --- find_all ----------------------------------------------------------------

def find_uninitialised(options):
    f = F.__new__(F)
    assert f.find_all("") == set()
    assert f.find_all(" \t\n\r") == set()
    f.sliding_window_max_size = 0
    assert f.find_all("a b") == set()      # the limit test comes first
    f.sliding_window_max_size = 3
    expect(RuntimeError, lambda: f.find_all("a b"),
           "find_all reached the Bloom step without an error")


def find_limit_reinit(options):
    f = loaded(["New York", "York", "Paris"])

    class Reinit(object):
        calls = 0

        def __gt__(self, other):
            Reinit.calls += 1
            if Reinit.calls == 2:   # word "new", before the run "new york"
                f.__init__(300000, 1e-6, True)   # a new, larger bit array
                f.add("York")
                f.add("One Two Three")           # the limit is now the int 3
            return 5 > other

    f.sliding_window_max_size = Reinit()   # freed by the re-initialisation
    found = f.find_all("new york york paris")
    assert found == {"York"}, found
    assert Reinit.calls == 2, Reinit.calls
    assert f.find_all("one two three paris") == {"One Two Three"}


def find_limit_replaces_fields(options):
    f = loaded(["New York", "York"], error_rate=1e-6)

    class Replace(object):
        def __gt__(self, other):
            # The old set and this object lose their last reference here.
            f.in_memory_set = {b"york"}
            f.sliding_window_max_size = 1
            return True

    f.sliding_window_max_size = Replace()
    found = f.find_all("new york")
    assert found == {"York"}, found

    class Drop(object):
        def __gt__(self, other):
            f.use_in_memory_set = False
            f.in_memory_set = None
            del f.sliding_window_max_size
            f.sliding_window_max_size = 2
            return True

    f.use_in_memory_set = True
    f.in_memory_set = set()
    f.sliding_window_max_size = Drop()
    found = f.find_all("new york")
    assert found >= {"New York", "York"}, found   # exact set off from here on


def find_store_reinit(options):
    f = loaded(["New York", "York"], error_rate=1e-6)

    class Reinit(set):
        def __contains__(self, key):
            self.asked.append(key)
            f.__init__(300000, 1e-6, True)   # replaces this set and the limit
            return True

    store = Reinit(f.in_memory_set)
    store.asked = []
    f.in_memory_set = store
    del store
    found = f.find_all("new york")
    # The first hit is "new york"; after it the limit is 0 and nothing more runs.
    assert found == {"New York"}, found
    assert f.in_memory_set == set() and f.sliding_window_max_size == 0


def find_lower_reinit(options):
    f = loaded(["New York", "Old Town Road"], error_rate=1e-6)

    class Reinit(str):
        def lower(self):
            f.__init__(300000, 1e-6, True)
            f.add("New York")
            return str.lower(self)

    found = f.find_all(Reinit("old town road NEW YORK"))
    assert found == {"New York"}, found


GROUPS = dict((g.__name__, g) for g in (
    add_uninitialised, add_store_reinit, add_lower_reinit, find_uninitialised, find_limit_reinit,
    find_limit_replaces_fields, find_store_reinit, find_lower_reinit))

if __name__ == "__main__":
    main(GROUPS)
