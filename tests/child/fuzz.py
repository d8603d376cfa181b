"""Random bad input to every method.

Each group runs many seeded random cases. A case may raise any ordinary
exception, but never SystemError (an internal error, e.g. a failure without an
exception set), never crash, hang or print to stdout, and the filter must stay
usable afterwards. Before each case the program writes its label to stderr, so
a crash shows which case it was; at the end it writes "all cases done".

    python -m tests.child.fuzz GROUP --seed N --cases N
"""
import copy
import faulthandler
import gc
import io
import os
import pickle
import random
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import skorvel

from tests.child import main
from tests.support.filters import PROPERTIES, STATE_KEYS, loaded

F = skorvel.SkorvelBloomFilter
rng = random.Random()  # seeded by the command line
_sink = io.StringIO()


class Boom(Exception):
    pass


def label(text):
    os.write(2, ("case " + text[:300] + "\n").encode("ascii", "backslashreplace"))


def run(call, *args, **kwargs):
    """One call: any ordinary exception is fine, an internal error is not.

    The restore's error display and unraisable reports (and those of __del__
    methods) go to a sink."""
    saved = sys.stderr
    sys.stderr = _sink
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        return None
    finally:
        sys.stderr = saved
        if _sink.tell() > (1 << 20):
            _sink.seek(0)
            _sink.truncate()


# --- re-entry: a callback acts on the filter under test ---------------------

TARGET = [None]
_depth = [0]


def reenter():
    """Runs one random action on TARGET[0]; sometimes lets its error escape."""
    f = TARGET[0]
    if f is None or _depth[0] >= 2:
        return
    _depth[0] += 1
    try:
        action = rng.choice(ACTIONS)
        if rng.random() < 0.3:
            action(f)
        else:
            run(action, f)
    finally:
        _depth[0] -= 1


ENTITIES = ("new york", "new york city", "paris")


def _loaded(size, rate):
    return loaded(ENTITIES, size, rate)


SMALL = _loaded(5000, 0.01)
SNAP = SMALL._bf_to_bytes()
STATE = SMALL.__getstate__()
BIG_SNAP = _loaded(100000, 0.001)._bf_to_bytes()
del SMALL

ACTIONS = [
    lambda f: f.__init__(rng.choice([1000, 5000, 100000]), rng.choice([1e-6, 0.01, 0.5, 1.0]),
                         rng.choice([True, False, 1, None])),
    lambda f: f.__init__(10, 2.0),
    lambda f: f.__init__("x", 0.01),
    lambda f: f._set_state(SNAP, 5000, 0.01, 3, True, {b"new york"}),
    lambda f: f._set_state(BIG_SNAP, 100000, 0.001, 2 ** 64 - 1, True, set()),
    lambda f: f._set_state(b"", 5000, 0.01, 3, True, set()),
    lambda f: f._set_state(None, 5000, 0.01, 1, False, None),
    lambda f: f._set_state(SNAP, 10, 0.01, 0, 1, set()),
    lambda f: f._set_state(SNAP, 5000, float("nan"), 0, 1, set()),
    lambda f: f._set_state(bytearray(SNAP), 5000, 0.01, 0, 1, set()),
    lambda f: f.__setstate__(dict(STATE, in_memory_set=set(STATE["in_memory_set"]))),
    lambda f: f.__setstate__({}),
    lambda f: delattr(f, "in_memory_set"),
    lambda f: delattr(f, "sliding_window_max_size"),
    lambda f: delattr(f, "use_in_memory_set"),
    lambda f: setattr(f, "sliding_window_max_size", rng.choice([0, 1, 10 ** 30, 2.5, None])),
    lambda f: setattr(f, "in_memory_set", rng.choice([set(), None, [], frozenset()])),
    lambda f: setattr(f, "use_in_memory_set", rng.choice([True, False, None])),
    lambda f: f.add(rng.choice(["new york", "a b c d e", "", "\u00e9t\u00e9 x"])),
    lambda f: f.find_all("new york city new york"),
    lambda f: f.__getstate__(),
    lambda f: f._bf_to_bytes(),
    lambda f: f.add_from_iterator(["x y", "new york"]),
    lambda f: pickle.dumps(f),
    lambda f: gc.collect(),
]


# --- hostile objects ----------------------------------------------------------

class RaisingBool(object):
    def __bool__(self):
        raise Boom("bool")


class RaisingLen(object):
    def __len__(self):
        raise Boom("len")


class Len(object):
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


def act(plan, name, default):
    """What a hostile method does: its normal work, raise, re-enter first,
    or return a fixed (usually wrong) value."""
    how = plan.get(name, "ok")
    if how == "raise":
        raise Boom(name)
    if how == "reenter":
        reenter()
        return default()
    if isinstance(how, tuple):
        return how[1]
    return default()


class Hostile(str):
    """A str whose lower, strip, encode and split follow `plan`; the results
    of lower and strip carry the same plan."""
    plan = {}

    def _wrap(self, value):
        if type(value) is str:
            value = Hostile(value)
            value.plan = self.plan
        return value

    def lower(self):
        return act(self.plan, "lower", lambda: self._wrap(str.lower(self)))

    def strip(self, *args):
        return act(self.plan, "strip", lambda: self._wrap(str.strip(self, *args)))

    def encode(self, *args):
        return act(self.plan, "encode", lambda: str.encode(self, *args))

    def split(self, *args):
        return act(self.plan, "split", lambda: str.split(self, *args))


class Duck(object):
    """Not a str at all: lower() hands over a Hostile."""

    def __init__(self, text, plan):
        self.text, self.plan = text, plan

    def lower(self):
        def default():
            h = Hostile(self.text.lower())
            h.plan = self.plan
            return h
        return act(self.plan, "lower", default)

    def split(self):
        return act(self.plan, "split", lambda: self.text.split())


class Limit(object):
    """A sliding_window_max_size: add compares `n > limit` (reaching __lt__),
    find_all `n < limit` (reaching __gt__)."""

    def __init__(self, value, plan):
        self.value, self.plan = value, plan

    def __lt__(self, other):
        return act(self.plan, "lt", lambda: self.value < other)

    def __gt__(self, other):
        return act(self.plan, "gt", lambda: self.value > other)


class Flag(object):
    def __init__(self, value, plan):
        self.value, self.plan = value, plan

    def __bool__(self):
        return act(self.plan, "bool", lambda: self.value)


class Store(set):
    def __init__(self, items, plan):
        set.__init__(self, items)
        self.plan = plan

    def add(self, item):
        return act(self.plan, "add", lambda: set.add(self, item))

    def __contains__(self, item):
        return act(self.plan, "contains", lambda: set.__contains__(self, item))


class DuckStore(object):
    def __init__(self, plan):
        self.items, self.plan = set(), plan

    def add(self, item):
        return act(self.plan, "add", lambda: self.items.add(item))

    def __contains__(self, item):
        return act(self.plan, "contains", lambda: item in self.items)


class OnRelease(object):
    """Re-enters the filter under test when the last reference goes away."""

    def __del__(self):
        reenter()


class Num(object):
    """A size, rate or word count whose conversions follow `plan`."""

    def __init__(self, value, plan):
        self.value, self.plan = value, plan

    def __lt__(self, other):
        return act(self.plan, "lt", lambda: self.value < other)

    def __int__(self):
        return act(self.plan, "int", lambda: int(self.value))

    def __float__(self):
        return act(self.plan, "float", lambda: float(self.value))


class EvilKey(str):
    """A keyword whose comparison (run by a dict lookup) empties every dict
    that holds it, so the values bound before it lose their references."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, dict):
                referrer.clear()
        return str.__eq__(self, other)


class Emptying(object):
    """A number whose conversion empties every dict holding a keyword
    argument of the call being converted."""

    def __init__(self, value):
        self.value = value

    def _empty(self):
        for obj in gc.get_objects():
            # Class dictionaries (they hold "__doc__") are left alone: clearing
            # the class's own dict breaks the interpreter, not the call.
            if type(obj) is dict and obj is not self.__dict__ and "__doc__" not in obj and (
                    "size" in obj or "use_in_memory_set" in obj or "in_memory_set" in obj):
                obj.clear()

    def __lt__(self, other):
        return self.value < other

    def __int__(self):
        self._empty()
        return int(self.value)

    def __float__(self):
        self._empty()
        return float(self.value)


WRONG = [None, 1, -1, 2 ** 100, "str", b"bytes", bytearray(b"new york"), BytesSub(b"new york"),
         memoryview(b"new york"), [], RaisingLen(), Len(-1), Len(2 ** 70), object(),
         NotImplemented, RaisingBool(), b"\xff\xfe new york", b"new\x00york", 1.5, "\ud800"]


def random_plan(names):
    plan = {}
    for name in names:
        r = rng.random()
        if r < 0.55:
            continue
        if r < 0.7:
            plan[name] = "raise"
        elif r < 0.85:
            plan[name] = "reenter"
        else:
            plan[name] = ("return", rng.choice(WRONG))
    return plan


WORDS = ["new", "york", "city", "paris", "NEW", "\u00e9t\u00e9", "stra\u00dfe", "x", "",
         "\x00", "\ud800", "a\u0301", "\xa0", "long" * 500]


def random_text():
    n = rng.randrange(0, 8)
    return "".join(rng.choice(WORDS) + rng.choice([" ", "\t", "\n", "\r\n", "  ", "\x0c"])
                   for _ in range(n))


def random_item():
    r = rng.random()
    text = random_text()
    if r < 0.35:
        return text
    if r < 0.75:
        h = Hostile(text)
        h.plan = random_plan(["lower", "strip", "encode", "split"])
        return h
    if r < 0.85:
        return Duck(text, random_plan(["lower", "strip", "encode", "split"]))
    return rng.choice(WRONG + [b"new york", 3, None, "\udfff x", Hostile("\ud800")])


def random_limit():
    return rng.choice([
        0, 1, 3, 2 ** 64, 10 ** 30, -1, 2.5, float("nan"), float("inf"), True, None, "3",
        IntSub(3), Limit(3, random_plan(["lt", "gt"])), Limit(2, {"gt": "reenter", "lt": "reenter"}),
        RaisingBool(), OnRelease(),
    ])


def random_flag():
    return rng.choice([True, False, 1, 0, None, [], [1], RaisingBool(), RaisingLen(),
                       Flag(True, random_plan(["bool"])), Flag(True, {"bool": "reenter"}),
                       Flag(True, {"bool": ("return", 1)}), OnRelease()])


def random_store():
    return rng.choice([set(), {b"new york"}, None, [], [b"new york"], frozenset([b"new york"]),
                       {}, Store([b"new york"], random_plan(["add", "contains"])),
                       Store([], {"add": "reenter", "contains": "reenter"}),
                       DuckStore(random_plan(["add", "contains"])), RaisingLen(), OnRelease()])


def fresh_filter(cls=F):
    if rng.random() < 0.1:
        return cls.__new__(cls)  # never constructed
    return cls(rng.choice([1000, 5000]), rng.choice([1e-6, 0.01, 0.5, 1.0, 0.9999]),
               rng.choice([True, False, 1]))


def disturb(f):
    """Sometimes installs hostile field values."""
    if rng.random() < 0.4:
        f.sliding_window_max_size = random_limit()
    if rng.random() < 0.4:
        f.use_in_memory_set = random_flag()
    if rng.random() < 0.4:
        f.in_memory_set = random_store()


EXERCISE_TEXTS = ["new york city", "", "a b c d e f g", "\u00e9t\u00e9 new\tyork\r\nparis",
                  "NEW YORK\x00 x"]


def exercise(f):
    """The filter must still answer (or raise) after any case."""
    run(f.add, "new york")
    run(f.add, "Stra\u00dfe \u00dcn\u00ef  x")
    for t in EXERCISE_TEXTS:
        run(f.find_all, t)
    run(f._bf_to_bytes)
    run(f.__getstate__)
    run(lambda: pickle.loads(pickle.dumps(f)).find_all("new york"))
    run(copy.copy, f)
    for name in PROPERTIES:
        getattr(f, name)


NUMBERS = [0, 1, -1, 10, 999, 1000, 1001, 5000, 1500.9, 999.5, 2 ** 31 - 1, 2 ** 31, -2 ** 31,
           -2 ** 31 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64, -2 ** 64, 10 ** 100, True, False,
           float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 5e-324, 1e308, 1.0, 2.0, 0.5,
           0.01, 0.9999, 1e-300, -0.5, Decimal("0.01"), Decimal("nan"), Fraction(1, 3),
           complex(1, 1), IntSub(2000), "1000", "0.01", None, b"1", [], object(),
           Num(5000, {}), Num(5000, {"lt": "raise"}), Num(5000, {"int": "raise"}),
           Num(0.01, {"float": "raise"}), Num(5000, {"int": ("return", "x")}),
           Num(5000, {"int": ("return", IntSub(3))}), Num(0.01, {"float": ("return", 1)}),
           Num(5000, {"lt": ("return", RaisingBool())}), Num(5000, {"lt": ("return", NotImplemented)}),
           Num(5000, {"int": ("return", 2 ** 40)}), Num(0.5, {"float": ("return", float("nan"))})]
ANY = NUMBERS + WRONG + [SNAP, SNAP[:10], b"", bytearray(SNAP), BytesSub(SNAP), set(), {b"x"},
                         Store([], {}), F, F.__new__(F)]
KEYWORDS = ["size", "error_rate", "use_in_memory_set", "bf_bytes", "max_word_amount_per_entity",
            "in_memory_set", "bogus", "\ud800"]


def random_args(pool, most):
    args = [rng.choice(pool) for _ in range(rng.randrange(0, most + 1))]
    kwargs = {}
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        kwargs[rng.choice(KEYWORDS)] = rng.choice(pool)
    return args, kwargs


# --- tampered_states -------------------------------------------------------

def tampered_state():
    f = _loaded(rng.choice([1000, 5000, 20000]), rng.choice([1e-6, 0.01, 0.5, 1.0]))
    state = f.__getstate__()
    bf = state["bf_bytes"]
    choices = {
        "bf_bytes": [bf, bf[:len(bf) // 2], bf + b"\xff" * rng.randrange(1, 100), b"", None,
                     bytearray(bf), BytesSub(bf), bytes(len(bf)), SNAP, BIG_SNAP, memoryview(bf),
                     "abc"],
        "size": [10, 0, -5, 999, 1000, 5000, 100000, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 1500.9,
                 True, None, "1000", float("nan")],
        "error_rate": [0, 0.0, -0.01, float("nan"), float("inf"), float("-inf"), 2, 1, 1.0,
                       0.9999, 5e-324, 1e-300, 0.01, "0.01", None],
        "max_word_amount_per_entity": [-1, 0, 3, 2 ** 64 - 1, 2 ** 64, 2.9, True, "3", None,
                                       10 ** 30, IntSub(2)],
        "use_in_memory_set": [True, False, None, RaisingBool(), Flag(True, {"bool": "raise"})],
        "in_memory_set": [set(), None, [], frozenset(), {b"new york"}, RaisingLen(),
                          Store([b"new york"], {"contains": "raise"})],
    }
    for key in list(state):
        r = rng.random()
        if r < 0.5:
            state[key] = rng.choice(choices[key])
        elif r < 0.55:
            del state[key]
    if rng.random() < 0.15:
        state[rng.choice(["bogus", "\ud800", 1, b"size", None, ("size",)])] = 1
    return state


def evil_state():
    state = dict((k, copy.copy(v)) for k, v in STATE.items())
    name = rng.choice(list(state))
    state[EvilKey(name)] = state.pop(name)
    return state


# --- reentrant_callbacks ---------------------------------------------------

class Sub(F):
    plan = {}

    def _bf_to_bytes(self):
        return act(self.plan, "bf", lambda: F._bf_to_bytes(self))

    def add(self, item):
        how = self.plan.get("gen")
        if how == "send" and getattr(self, "gen", None) is not None:
            run(self.gen.send, "x")
        elif how == "close" and getattr(self, "gen", None) is not None:
            run(self.gen.close)
        return act(self.plan, "add", lambda: F.add(self, item))


class ReenteringIterator(object):
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return self

    def __next__(self):
        self.n -= 1
        if self.n < 0:
            raise StopIteration
        reenter()
        return rng.choice(["new york", "x y z", Hostile("a b")])


class ReenteringMapping(object):
    def __init__(self, state):
        self.state = state

    def keys(self):
        reenter()
        return list(self.state)

    def __getitem__(self, key):
        reenter()
        return self.state[key]


def reentering(plan_names):
    return dict((name, "reenter") for name in plan_names if rng.random() < 0.7)


# --- keyword_release -------------------------------------------------------

NAMES = list(STATE_KEYS)


# Values made afresh, not constants that the code object would keep alive.
def fresh_values():
    return [bytes(bytearray(SNAP)), int("5000"), float("0.01"), int("3"), [object()],
            set([b"new york"])]


def fresh_init_keywords():
    return {"size": int("5000"), "error_rate": float("0.01"), "use_in_memory_set": [object()]}


def evil_key_at(kwargs, name):
    """``kwargs``, the key ``name`` replaced by an EvilKey."""
    kwargs[EvilKey(name)] = kwargs.pop(name)
    return kwargs


def emptying_at(kwargs, name):
    """``kwargs``, the value of ``name`` wrapped so that converting it empties
    the call's keywords."""
    kwargs[name] = Emptying(kwargs[name])
    return kwargs


# --- threads ---------------------------------------------------------------

class Yielding(str):
    def lower(self):
        time.sleep(0)
        return str.lower(self)


class YieldingLimit(object):
    def __gt__(self, other):
        time.sleep(0)
        return 3 > other

    def __lt__(self, other):
        time.sleep(0)
        return 3 < other


class YieldingStore(set):
    def add(self, item):
        time.sleep(0)
        set.add(self, item)

    def __contains__(self, item):
        time.sleep(0)
        return set.__contains__(self, item)


def wrong_types(options):
    f = fresh_filter()
    for i in range(options.cases):
        if rng.random() < 0.2:
            f = fresh_filter()
        TARGET[0] = f
        which = rng.randrange(12)
        label("%d %d" % (i, which))
        if which == 0:
            args, kwargs = random_args(NUMBERS, 4)
            run(F, *args, **kwargs)
        elif which == 1:
            args, kwargs = random_args(NUMBERS, 4)
            run(f.__init__, *args, **kwargs)
        elif which == 2:
            args, kwargs = random_args(ANY, 7)
            run(f._set_state, *args, **kwargs)
        elif which == 3:
            run(f.__setstate__, rng.choice(ANY + [STATE, list(STATE.items()), {1: 2}, [(1, 2)],
                                                   "ab", [("size",)]]))
        elif which == 4:
            run(f.add, rng.choice(ANY + [random_item()]))
        elif which == 5:
            run(f.find_all, rng.choice(ANY + [random_item()]))
        elif which == 6:
            run(f.add_from_iterator, rng.choice(ANY + [[random_item() for _ in range(3)]]))
        elif which == 7:
            g = f.add_from_coroutine()
            for _ in range(rng.randrange(1, 5)):
                step = rng.randrange(4)
                if step == 0:
                    run(next, g)
                elif step == 1:
                    run(g.send, rng.choice(ANY + [random_item(), None]))
                elif step == 2:
                    run(g.throw, *rng.choice([(rng.choice(ANY),), (ValueError, rng.choice(ANY)),
                                              (ValueError, None, rng.choice(ANY)), (Boom(),),
                                              (GeneratorExit,), (StopIteration,)]))
                else:
                    run(g.close)
        elif which == 8:
            setattr(f, rng.choice(["sliding_window_max_size", "use_in_memory_set", "in_memory_set"]),
                    rng.choice(ANY))
        elif which == 9:
            name = rng.choice(["add", "find_all", "add_from_iterator", "__setstate__", "_set_state",
                               "__getstate__", "_bf_to_bytes", "add_from_coroutine", "__init__"])
            args, kwargs = random_args(ANY, 3)
            run(getattr(F, name), rng.choice([f, None, 1, "x", F.__new__(F)]), *args, **kwargs)
        elif which == 10:
            run(F.__new__, rng.choice([F, int, object, None, type(f)]), *ANY[:rng.randrange(3)])
        else:
            disturb(f)
        exercise(f)


def tampered_states(options):
    f = fresh_filter()
    for i in range(options.cases):
        if rng.random() < 0.2:
            f = fresh_filter()
        TARGET[0] = f
        how = rng.randrange(6)
        label("%d %d" % (i, how))
        state = evil_state() if rng.random() < 0.05 else tampered_state()
        if how == 0:
            run(f.__setstate__, state)
        elif how == 1:
            run(lambda: f._set_state(**state))
        elif how == 2:
            run(F.__new__(F).__setstate__, state)
        elif how == 3:
            run(f.__setstate__, list(state.items()))
        elif how == 4:
            run(f._set_state, *[state.get(k) for k in STATE_KEYS])
        else:
            run(f.__setstate__, state)
            run(lambda: pickle.loads(pickle.dumps(f, rng.choice([2, pickle.HIGHEST_PROTOCOL]))))
            run(copy.deepcopy, f)
        exercise(f)


def hostile_methods(options):
    f = fresh_filter()
    for i in range(options.cases):
        if rng.random() < 0.2:
            f = fresh_filter()
        TARGET[0] = f
        disturb(f)
        what = rng.randrange(5)
        label("%d %d" % (i, what))
        if what == 0:
            run(f.add, random_item())
        elif what == 1:
            run(f.find_all, random_item())
        elif what == 2:
            run(f.add_from_iterator, [random_item() for _ in range(rng.randrange(1, 4))])
        elif what == 3:
            g = f.add_from_coroutine()
            run(next, g)
            for _ in range(rng.randrange(1, 4)):
                run(g.send, random_item())
        else:
            run(f.__init__, rng.choice([Num(5000, random_plan(["lt", "int"])), 5000]),
                rng.choice([Num(0.01, random_plan(["float"])), 0.01]), random_flag())
        exercise(f)


def reentrant_callbacks(options):
    for i in range(options.cases):
        cls = Sub if rng.random() < 0.5 else F
        f = fresh_filter(cls)
        if cls is Sub:
            f.plan = reentering(["bf", "add"])
            f.plan["gen"] = rng.choice([None, "send", "close"])
        TARGET[0] = f
        site = rng.randrange(9)
        label("%d %d" % (i, site))
        if site == 0:
            item = Hostile(random_text() or "new york")
            item.plan = reentering(["lower", "strip", "encode", "split"])
            if rng.random() < 0.5:
                f.sliding_window_max_size = Limit(rng.choice([0, 3]), reentering(["lt"]))
            if rng.random() < 0.5:
                f.use_in_memory_set = Flag(True, reentering(["bool"]))
                f.in_memory_set = Store([], reentering(["add"]))
            run(f.add, item)
        elif site == 1:
            run(f.add, "New York City")
            text = Hostile("new york city new york paris x")
            text.plan = reentering(["lower", "encode"])
            if rng.random() < 0.5:
                f.sliding_window_max_size = Limit(3, reentering(["gt"]))
            if rng.random() < 0.5:
                f.use_in_memory_set = Flag(True, reentering(["bool"]))
                f.in_memory_set = Store([b"new york", b"paris"], reentering(["contains"]))
            run(f.find_all, text)
        elif site == 2:
            if cls is F:
                f = Sub(5000, 0.01, True)
                f.plan = {"bf": "reenter"}
                TARGET[0] = f
            run(f.__getstate__)
            run(pickle.dumps, f)
        elif site == 3:
            # The fields' old values re-enter when the restore releases them.
            for name in PROPERTIES:
                setattr(f, name, OnRelease())
            args = rng.choice([(SNAP, 5000, 0.01, 3, True, set()), (b"", 5000, 0.01, 3, True, set()),
                               (None, 10, 2.0, 0, None, None), (BIG_SNAP, 100000, 0.001, 1, 1, set())])
            run(f._set_state, *args)
        elif site == 4:
            for name in PROPERTIES:
                setattr(f, name, OnRelease())
            run(f.__init__, rng.choice([5000, Num(5000, {"lt": "reenter", "int": "reenter"})]),
                rng.choice([0.01, Num(0.01, {"float": "reenter"})]), OnRelease())
        elif site == 5:
            run(f.__setstate__, ReenteringMapping(dict(STATE, in_memory_set=set())))
        elif site == 6:
            run(f.add_from_iterator, ReenteringIterator(rng.randrange(1, 5)))
        elif site == 7:
            g = f.add_from_coroutine()
            if cls is Sub:
                f.gen = g
            run(next, g)
            for _ in range(rng.randrange(1, 4)):
                item = OnRelease() if rng.random() < 0.3 else Hostile("new york")
                if type(item) is Hostile:
                    item.plan = reentering(["lower", "split"])
                run(g.send, item)
            if cls is Sub:
                f.gen = None
            run(g.close)
        else:
            run(f._set_state, SNAP, Num(5000, {"int": "reenter"}), Num(0.01, {"float": "reenter"}),
                Num(3, {"int": "reenter"}), Flag(True, {}), Store([], {}))
        exercise(f)


def keyword_release(options):
    for i in range(max(options.cases // 20, 6)):
        TARGET[0] = f = F(5000, 0.01, True)
        for evil in NAMES:
            label("%d set_state key %s" % (i, evil))
            state = dict(zip(NAMES, fresh_values()))
            state[EvilKey(evil)] = state.pop(evil)
            run(f.__setstate__, state)
            del state
            exercise(f)
        # From here on each call gets keywords of its own that no name holds,
        # so that emptying them leaves the call the values' only owner (and
        # the second of two calls is not handed the first one's emptied dict).
        for evil in ("size", "error_rate", "use_in_memory_set"):
            label("%d init key %s" % (i, evil))
            run(lambda: F(**evil_key_at(fresh_init_keywords(), evil)))
        for at in (1, 2, 3):
            label("%d set_state conversion %d" % (i, at))
            run(lambda: f._set_state(**emptying_at(dict(zip(NAMES, fresh_values())), NAMES[at])))
            exercise(f)
        for at in ("size", "error_rate"):
            label("%d init conversion %s" % (i, at))
            run(lambda: F(**emptying_at(fresh_init_keywords(), at)))
            run(lambda: f.__init__(**emptying_at(fresh_init_keywords(), at)))
            exercise(f)


def threads(options):
    sys.setswitchinterval(1e-6)
    f = F(5000, 0.01, True)
    TARGET[0] = None  # the threads act directly
    internal_errors = []

    def worker(seed):
        local = random.Random(seed)
        for _ in range(options.cases):
            a = local.randrange(12)
            try:
                if a == 0:
                    f.add(Yielding("new york city"))
                elif a == 1:
                    f.find_all(Yielding("new york city new york " * 20))
                elif a == 2:
                    f.__init__(local.choice([1000, 100000]), local.choice([0.01, 1.0, 1e-6]),
                               local.choice([True, False]))
                elif a == 3:
                    f._set_state(local.choice([SNAP, BIG_SNAP, b""]), local.choice([5000, 100000, 10]),
                                 local.choice([0.01, 0.001]), 3, True, YieldingStore())
                elif a == 4:
                    f.sliding_window_max_size = local.choice([YieldingLimit(), 3, None, 10 ** 30])
                elif a == 5:
                    f.in_memory_set = local.choice([YieldingStore(), None, set()])
                elif a == 6:
                    del f.in_memory_set
                elif a == 7:
                    pickle.loads(pickle.dumps(f))
                elif a == 8:
                    f.add_from_iterator([Yielding("a b"), "new york"])
                elif a == 9:
                    g = f.add_from_coroutine()
                    next(g)
                    g.send(Yielding("x y"))
                    g.close()
                elif a == 10:
                    f.find_all("new york " * 50)
                else:
                    f.__setstate__(f.__getstate__())
            except SystemError as e:
                internal_errors.append(e)
            except Exception:
                pass

    sys.stderr = _sink
    workers = [threading.Thread(target=worker, args=(options.seed + i,)) for i in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    sys.stderr = sys.__stderr__
    assert not internal_errors, internal_errors[:3]
    exercise(f)


def run_group(group):
    def run_cases(options):
        faulthandler.enable()
        rng.seed(options.seed)
        group(options)
        TARGET[0] = None
        gc.collect()
        os.write(2, b"all cases done\n")
    return run_cases


GROUPS = dict((g.__name__, run_group(g)) for g in (
    wrong_types, tampered_states, hostile_methods, reentrant_callbacks, keyword_release, threads))

if __name__ == "__main__":
    main(GROUPS, seed=20240611, cases=400)
