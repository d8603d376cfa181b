"""Bulk feeders: add_from_iterator and the feeding generator of add_from_coroutine."""
from __future__ import generator_stop  # the reference generator behaves as on 3.7+

import builtins
import collections.abc
import gc
import logging
import sys
import warnings
import weakref

import pytest

import skorvel
from skorvel import SkorvelBloomFilter


class Plain(SkorvelBloomFilter):
    """Does not override add, but takes the looked-up path."""


FILTER_CLASSES = [SkorvelBloomFilter, Plain]


def new_filter(cls=SkorvelBloomFilter):
    return cls(1000, 0.001, True)


def reference_feeder(f):
    """A host generator with the feeding generator's body."""
    n = 0
    while True:
        item = yield
        f.add(item)
        n += 1
        if n % 100000 == 0:
            skorvel.logging.debug("Processed %d items", n)


def feed_iterator(f, items):
    f.add_from_iterator(items)


def feed_coroutine(f, items):
    g = f.add_from_coroutine()
    assert next(g) is None
    for item in items:
        assert g.send(item) is None
    return g


FEEDERS = [feed_iterator, feed_coroutine]


class FakeLogging(object):
    def __init__(self, f=None):
        self.f = f
        self.calls = []

    def debug(self, *args, **kwargs):
        seen = len(self.f.in_memory_set) if self.f is not None else None
        self.calls.append((args, kwargs, seen))


# --- the generator protocol, step by step against a host generator ---------


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", call())
        except BaseException as e:  # noqa: B902 - GeneratorExit is an outcome too
            result = ("raised", type(e), e.args, type(e.__cause__))
    return result + (tuple((w.category, str(w.message)) for w in caught),)


def step(gen, op):
    name, args = op[0], op[1:]
    if name == "next":
        return lambda: next(gen)
    return lambda: getattr(gen, name)(*args)


SCRIPTS = {
    "prime with next, three items": [("next",), ("send", "New York"), ("send", "paris"),
                                     ("send", " Big  Apple\n")],
    "prime with send(None)": [("send", None), ("send", "x")],
    "send before priming": [("send", "a"), ("send", "a"), ("next",), ("send", "a")],
    "failed item finishes": [("next",), ("send", "a"), ("send", b"bytes"), ("send", "b"),
                             ("next",), ("send", None)],
    "next after priming": [("next",), ("next",), ("next",)],
    "close primed": [("next",), ("send", "a"), ("close",), ("send", "b"), ("close",),
                     ("next",)],
    "close unprimed": [("close",), ("send", None), ("next",)],
    "throw unprimed": [("throw", KeyError), ("send", None)],
    "throw class": [("next",), ("throw", KeyError), ("send", "a"), ("close",)],
    "throw class and value": [("next",), ("throw", ValueError, "msg")],
    "throw class and tuple": [("next",), ("throw", ValueError, ("a", 1))],
    "throw class and instance": [("next",), ("throw", LookupError, KeyError("k"))],
    "throw after finishing": [("next",), ("close",), ("throw", ValueError("late"))],
    "throw GeneratorExit": [("next",), ("throw", GeneratorExit), ("next",)],
    "throw StopIteration": [("next",), ("throw", StopIteration), ("next",)],
    "throw StopIteration unprimed": [("throw", StopIteration), ("next",)],
    "throw StopIteration instance unprimed": [("throw", StopIteration("v")), ("send", None)],
    "throw with None value and tb": [("next",), ("throw", ValueError, None, None)],
    "throw instance with value": [("next",), ("throw", ValueError("v"), "x"), ("send", "a")],
    "throw non-exception": [("next",), ("throw", 1), ("throw", int), ("send", "a")],
    "throw bad traceback": [("next",), ("throw", ValueError, None, "tb"), ("send", "a")],
    "throw failing constructor": [("next",), ("throw", UnicodeDecodeError, "x"),
                                  ("send", "a")],
}


@pytest.mark.parametrize("cls", FILTER_CLASSES)
@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_generator_matches_host_generator(cls, script):
    ours_filter, host_filter = new_filter(cls), new_filter()
    ours, host = ours_filter.add_from_coroutine(), reference_feeder(host_filter)
    for op in SCRIPTS[script]:
        assert outcome(step(ours, op)) == outcome(step(host, op)), op
    assert ours_filter.in_memory_set == host_filter.in_memory_set
    assert ours_filter.sliding_window_max_size == host_filter.sliding_window_max_size


@pytest.mark.parametrize("reenter", [
    lambda g: g.send("x"), lambda g: next(g), lambda g: g.throw(KeyError), lambda g: g.close(),
])
def test_reentry_while_running(reenter):
    errors = []

    class Reentrant(SkorvelBloomFilter):
        def add(self, item):
            try:
                reenter(self.gen)
            except ValueError as e:
                errors.append(str(e))
            return super(Reentrant, self).add(item)

    f = Reentrant(1000, 0.001, True)
    f.gen = f.add_from_coroutine()
    next(f.gen)
    assert f.gen.send("a") is None
    assert f.gen.send("b") is None  # re-entry left it paused, not finished
    assert errors == ["generator already executing"] * 2
    assert f.in_memory_set == {b"a", b"b"}


def test_primed_generator_holds_items_sent():
    f = new_filter()
    g = f.add_from_coroutine()
    results = [next(g)] + [g.send(e) for e in ("New York", "Paris", "Rio de Janeiro")]
    assert results == [None] * 4
    assert f.in_memory_set == {b"new york", b"paris", b"rio de janeiro"}
    assert f.sliding_window_max_size == 3


def test_thrown_instance_is_raised_itself_with_its_traceback():
    try:
        raise KeyError("k")
    except KeyError:
        tb = sys.exc_info()[2]
    g = new_filter().add_from_coroutine()
    next(g)
    error = ValueError("v")
    with pytest.raises(ValueError) as info, warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+: three-argument form
        g.throw(type(error), error, tb)
    assert info.value is error
    chain = []
    t = info.value.__traceback__
    while t is not None:
        chain.append(t)
        t = t.tb_next
    assert tb in chain


def traceback_length(error):
    n, t = 0, error.__traceback__
    while t is not None:
        n, t = n + 1, t.tb_next
    return n


@pytest.mark.parametrize("throw", [
    lambda g, e: g.throw(e), lambda g, e: g.throw(type(e), e),
], ids=["instance", "class and instance"])
def test_rethrown_instance_traceback_as_host(throw):
    # Thrown alone, an instance keeps its old traceback and grows it; with
    # its class, its traceback starts afresh.
    def growth(make_generator):
        error, lengths = KeyError("k"), []
        for _ in range(3):
            g = make_generator()
            next(g)
            with pytest.raises(KeyError), warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                throw(g, error)
            lengths.append(traceback_length(error))
        return lengths[1] > lengths[0], lengths[2] > lengths[1]

    assert growth(lambda: new_filter().add_from_coroutine()) == growth(
        lambda: reference_feeder(new_filter()))


def test_for_loop_stops_with_attribute_error_on_second_step():
    f = new_filter()
    steps = 0
    with pytest.raises(AttributeError):
        for value in f.add_from_coroutine():
            assert value is None
            steps += 1
    assert steps == 1
    assert f.in_memory_set == set()


def test_generator_object():
    g = new_filter().add_from_coroutine()
    assert g.__name__ == "add_from_coroutine"
    assert g.__qualname__ == "SkorvelBloomFilter.add_from_coroutine"
    assert iter(g) is g
    assert isinstance(g, collections.abc.Generator)
    assert issubclass(type(g), collections.abc.Generator)
    with pytest.raises(TypeError):
        type(g)()
    # The filter is not touched before items arrive, so even an
    # uninitialised one can hand out and prime a generator.
    bare = SkorvelBloomFilter.__new__(SkorvelBloomFilter)
    assert next(bare.add_from_coroutine()) is None


# --- progress messages -------------------------------------------------------


@pytest.mark.parametrize("feeder", FEEDERS)
@pytest.mark.parametrize("count, expected", [
    (0, []), (99999, []), (100000, [100000]), (250000, [100000, 200000]),
])
def test_progress_messages(monkeypatch, feeder, count, expected):
    f = new_filter()
    fake = FakeLogging(f)
    monkeypatch.setattr(skorvel, "logging", fake)
    feeder(f, ("e%d" % i for i in range(count)))
    assert fake.calls == [(("Processed %d items", n), {}, n) for n in expected]
    assert all(type(args[1]) is int for args, _, _ in fake.calls)


def test_progress_goes_through_logging_debug(caplog):
    caplog.set_level(logging.DEBUG)
    new_filter().add_from_iterator("e%d" % i for i in range(100000))
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Processed 100000 items")]


@pytest.mark.parametrize("feeder", FEEDERS)
def test_each_feeder_counts_on_its_own(monkeypatch, feeder):
    f = new_filter()
    fake = FakeLogging(f)
    monkeypatch.setattr(skorvel, "logging", fake)
    if feeder is feed_iterator:
        f.add_from_iterator("a%d" % i for i in range(60000))
        f.add_from_iterator("b%d" % i for i in range(60000))
    else:
        g1, g2 = f.add_from_coroutine(), f.add_from_coroutine()
        next(g1)
        next(g2)
        for i in range(60000):
            g1.send("a%d" % i)
            g2.send("b%d" % i)
    assert len(f.in_memory_set) == 120000
    assert fake.calls == []


def test_logging_falls_back_to_builtins(monkeypatch):
    fake = FakeLogging()
    monkeypatch.delattr(skorvel, "logging")
    monkeypatch.setattr(builtins, "logging", fake, raising=False)
    new_filter().add_from_iterator("e%d" % i for i in range(100000))
    assert [c[0] for c in fake.calls] == [("Processed %d items", 100000)]


class NoDebug(object):
    pass


class FailingDebug(object):
    def debug(self, *args):
        raise ZeroDivisionError("debug")


@pytest.mark.parametrize("feeder", FEEDERS)
@pytest.mark.parametrize("logging_object, error, message", [
    (None, NameError, "name 'logging' is not defined"),
    (NoDebug(), AttributeError, None),
    (FailingDebug(), ZeroDivisionError, "debug"),
])
def test_failing_progress_message(monkeypatch, feeder, logging_object, error, message):
    if logging_object is None:
        monkeypatch.delattr(skorvel, "logging")
        monkeypatch.delattr(builtins, "logging", raising=False)
    else:
        monkeypatch.setattr(skorvel, "logging", logging_object)
    f = new_filter()
    items = ["e%d" % i for i in range(100002)]
    if feeder is feed_iterator:
        with pytest.raises(error) as info:
            f.add_from_iterator(items)
    else:
        g = f.add_from_coroutine()
        next(g)
        for item in items[:99999]:
            g.send(item)
        with pytest.raises(error) as info:
            g.send(items[99999])
        with pytest.raises(StopIteration):
            g.send(items[100000])
    if message is not None:
        assert str(info.value) == message
    # The item that triggered the message is in; nothing after it.
    assert len(f.in_memory_set) == 100000
    assert items[99999].encode() in f.in_memory_set


# --- items, add and iterables ------------------------------------------------


@pytest.mark.parametrize("feeder", FEEDERS)
def test_add_is_looked_up_for_every_item(feeder):
    seen = []

    class Recording(SkorvelBloomFilter):
        def add(self, item):
            seen.append(("class", item))
            if len(seen) == 2:
                self.add = lambda item: seen.append(("instance", item))
            return super(Recording, self).add(item)

    items = ["One", " two ", "Three Four", "five"]
    f = Recording(1000, 0.001, True)
    feeder(f, iter(items))
    assert [kind for kind, _ in seen] == ["class", "class", "instance", "instance"]
    assert all(a is b for (_, a), b in zip(seen, items))
    assert f.in_memory_set == {b"one", b"two"}


def make_file(tmp_path, lines):
    path = tmp_path / "entities.txt"
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return path.open(encoding="utf-8")


ENTITIES = ["New York", "Straße Ünï", "rio de janeiro", "Paris"]


@pytest.mark.parametrize("cls", FILTER_CLASSES)
@pytest.mark.parametrize("make", [
    lambda tmp: (e for e in ENTITIES), lambda tmp: list(ENTITIES), lambda tmp: tuple(ENTITIES),
    lambda tmp: set(ENTITIES), lambda tmp: make_file(tmp, ENTITIES),
], ids=["generator", "list", "tuple", "set", "text file"])
def test_accepted_iterables(tmp_path, cls, make):
    f = new_filter(cls)
    source = make(tmp_path)
    try:
        assert f.add_from_iterator(source) is None
    finally:
        if hasattr(source, "close"):
            source.close()
    assert f.in_memory_set == {e.lower().encode("utf-8") for e in ENTITIES}
    assert f.sliding_window_max_size == 3
    assert f.find_all("I flew from new york to RIO DE JANEIRO") == {"New York", "Rio De Janeiro"}


def broken_iterator():
    yield "a"
    yield "b"
    raise KeyError("iterator")


@pytest.mark.parametrize("cls", FILTER_CLASSES)
@pytest.mark.parametrize("source, error, kept", [
    (42, TypeError, set()),
    ([], None, set()),
    (broken_iterator, KeyError, {b"a", b"b"}),
    (["a", "b", b"c", "d"], AttributeError, {b"a", b"b"}),
    (["a", 7, "d"], AttributeError, {b"a"}),
])
def test_add_from_iterator_results_and_failures(cls, source, error, kept):
    f = new_filter(cls)
    if callable(source):
        source = source()
    if error is None:
        assert f.add_from_iterator(source) is None
    else:
        with pytest.raises(error):
            f.add_from_iterator(source)
    assert f.in_memory_set == kept


def test_stop_iteration_from_add_does_not_end_the_feeders():
    class Stopping(SkorvelBloomFilter):
        def add(self, item):
            raise StopIteration

    f = Stopping(1000, 0.001)
    with pytest.raises(StopIteration):
        f.add_from_iterator(["a"])
    g = f.add_from_coroutine()
    next(g)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        g.send("a")


# --- lifetime ----------------------------------------------------------------


def finish_by_close(g):
    g.close()


def finish_by_throw(g):
    with pytest.raises(KeyError):
        g.throw(KeyError)


def finish_by_failed_item(g):
    with pytest.raises(AttributeError):
        g.send(b"bytes")


def finish_by_deletion(g):
    del g  # the caller's reference is the last one


@pytest.mark.parametrize("finish", [finish_by_close, finish_by_throw, finish_by_failed_item])
@pytest.mark.parametrize("primed", [True, False])
def test_generator_keeps_filter_alive_until_finished(finish, primed):
    f = new_filter(Plain)
    alive = weakref.ref(f)
    g = f.add_from_coroutine()
    if primed or finish is finish_by_failed_item:
        next(g)
        g.send("kept")
    del f
    gc.collect()
    assert alive() is not None
    assert alive().in_memory_set == ({b"kept"} if primed or finish is finish_by_failed_item
                                     else set())
    finish(g)
    assert alive() is None


def test_destroying_unfinished_generator_releases_filter_and_item():
    class Item(str):
        pass

    f, item = new_filter(Plain), Item("item")
    f_alive, item_alive = weakref.ref(f), weakref.ref(item)
    g = f.add_from_coroutine()
    next(g)
    g.send(item)
    del f, item
    assert f_alive() is not None and item_alive() is not None
    del g
    assert f_alive() is None and item_alive() is None
