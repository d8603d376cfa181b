"""The package's public names, and the old names that stay as deprecated
aliases: each warns, naming the new one, and answers as the new one does."""
import os
import pickle
import re
import sys
import warnings

import pytest

import skorvel_scan
from skorvel_scan import Search, Tagger, build_search
from skorvel_scan.annotator import Annotator
from skorvel_scan.cluster import find_in_texts_packed, unpack_found

from tests.support.processes import ROOT

TEXT = "from New York to Paris and york"
SEARCH = build_search(["New York", "York", "Paris"])
TAGGER = Tagger.from_sources([("New York", {}), ("Paris", {"id": 1})])
ANNOTATOR = Annotator(TAGGER, overlap="longest")

ALIASES = [
    (SEARCH, "find_all", "names", TEXT),
    (SEARCH, "find_all_packed", "names_packed", [TEXT, "", "york"]),
    (TAGGER, "find_all", "keys", TEXT),
    (ANNOTATOR, "find_all", "entities", TEXT),
]


def _seen(answer):
    # A packed answer lists each text's names in no set order.
    return unpack_found(answer) if isinstance(answer, tuple) else answer


@pytest.mark.parametrize("finder, old, new, arg", ALIASES,
                         ids=["%s.%s" % (type(f).__name__, old) for f, old, _, _ in ALIASES])
def test_an_old_method_warns_and_answers_as_the_new_one(finder, old, new, arg):
    with pytest.warns(DeprecationWarning, match=r"\.%s is deprecated: use %s$" % (old, new)):
        answer = _seen(getattr(finder, old)(arg))
    assert answer == _seen(getattr(finder, new)(arg)) and answer
    # A pickle made with the old names still loads and answers.
    assert _seen(getattr(pickle.loads(pickle.dumps(finder)), new)(arg)) == answer


def test_each_finder_answers_a_cluster_task_by_its_own_verb():
    texts = [TEXT, "", "PARIS"]
    assert unpack_found(find_in_texts_packed(texts, SEARCH)) == [SEARCH.names(t) for t in texts]
    assert unpack_found(find_in_texts_packed(texts, ANNOTATOR)) == [
        ANNOTATOR.entities(t) for t in texts]
    assert SEARCH.names(TEXT) == {"New York", "York", "Paris"}
    assert ANNOTATOR.entities(TEXT) == {"New York", "Paris"}
    assert TAGGER.keys(TEXT) == TAGGER.gazetteer.scan(TAGGER.normaliser.normalise(TEXT)[0])


def test_the_public_names_are_few_and_documented():
    public = skorvel_scan.__all__
    assert len(public) <= 16 and sorted(public) == public
    assert "find_all" not in " ".join(public) and "batches_by_size" not in public
    for name in public:
        assert getattr(skorvel_scan, name) is not None
    with open(os.path.join(ROOT, "docs", "api.md")) as fh:
        documented = set(re.findall(r"^::: skorvel_scan\.(\w+)$", fh.read(), re.M))
    assert documented == set(public)
    assert Search is skorvel_scan.Search


@pytest.mark.skipif(sys.version_info < (3, 7), reason="a module's __getattr__ is new in 3.7")
def test_an_old_top_level_name_warns_and_gives_its_modules_object():
    from skorvel_scan.batches import batches_by_size
    with pytest.warns(DeprecationWarning, match=r"use skorvel_scan\.batches\.batches_by_size$"):
        assert skorvel_scan.batches_by_size is batches_by_size
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(AttributeError):
            skorvel_scan.no_such_name
