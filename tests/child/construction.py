"""Construction where a faulty build could print from libbloom or die
dividing by zero: values libbloom cannot size, rates at or near one, and a
filter that was never constructed. Nothing may reach stdout.

    python -m tests.child.construction GROUP [params...]
"""
import ast

import skorvel

from tests.child import main

F = skorvel.SkorvelBloomFilter


def number(text):
    """A parameter as the literal it spells ("1" an int, "1.0" a float), or
    a float for "nan", "inf" and the like."""
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return float(text)


def unsizable(options):
    """Params: size, rate, the text the ValueError must name."""
    size, rate, named = number(options.params[0]), number(options.params[1]), options.params[2]
    try:
        F(size, rate)
    except ValueError as e:
        assert named in str(e), str(e)
    else:
        raise AssertionError("a new filter was built")

    f = F(2000, 0.05, "flag")
    f.add("new york")
    before = f.__getstate__()
    try:
        f.__init__(size, rate, True)
    except ValueError as e:
        assert named in str(e), str(e)
    else:
        raise AssertionError("the filter was re-initialised")
    after = f.__getstate__()
    assert after == before, (after, before)
    assert f.use_in_memory_set == "flag"
    assert f.find_all("in new york") == {"New York"}


def saturated(options):
    """Param: the rate."""
    rate = number(options.params[0])
    f = F(1000, rate)
    assert f._bf_to_bytes() == b""
    assert f.__getstate__()["error_rate"] == rate
    f.add("alpha beta")
    assert f.find_all("gamma delta") == {"Gamma", "Delta", "Gamma Delta"}
    exact = F(1000, rate, True)
    exact.add("alpha")
    assert exact.find_all("alpha beta") == {"Alpha"}
    exact.__init__(1000, 0.01)
    assert exact.find_all("alpha") == set() and len(exact._bf_to_bytes()) == 1199


def raises(exc, call, text=""):
    try:
        call()
    except exc as e:
        assert text in str(e), str(e)
    else:
        raise AssertionError("no %s" % exc.__name__)


def never_constructed(options):
    not_ready = "the Bloom filter is not initialised"
    plain = F.__new__(F)
    refused = F.__new__(F)
    raises(ValueError, lambda: refused.__init__(5000, 0.0))  # stays unconstructed
    for g in (plain, refused):
        assert g._bf_to_bytes() == b""
        raises(TypeError, lambda: g.find_all("x"))  # the limit is None
        assert g.find_all(" \t\n") == set()
        g.sliding_window_max_size = 3
        raises(RuntimeError, lambda: g.find_all("x"), not_ready)
        raises(RuntimeError, lambda: g.add("x"), not_ready)


GROUPS = dict((g.__name__, g) for g in (unsizable, saturated, never_constructed))

if __name__ == "__main__":
    main(GROUPS)
