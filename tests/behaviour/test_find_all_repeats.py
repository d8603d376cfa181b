"""find_all on long texts whose candidates repeat, or hardly ever do: the
answers of repeated candidates are the answers of testing every one."""
import random

import pytest

import skorvel

from tests.support import model

F = skorvel.SkorvelBloomFilter


ENTITIES = ["New York", "York", "the end", "Zürich See", "a b c d", "b"]


def texts():
    rng = random.Random(5)
    common = ["new", "york", "the", "end", "zürich", "see", "a", "b", "c", "d", "of", "and"]
    distinct = ["w%d" % i for i in range(6000)]
    repeated = " ".join(rng.choice(common) for _ in range(20000))
    return [
        ("repeats", repeated),
        # hardly any repeat for a long stretch, then nothing but repeats
        ("distinct then repeats", " ".join(distinct) + " " + repeated),
        ("repeats then distinct", repeated + "\n" + " ".join(distinct) + " new york"),
        # many distinct candidates that share slots of any small table
        ("many distinct runs", " ".join(rng.choice(common + distinct[:3000]) for _ in range(60000))),
        ("one word", "b " * 10000),
    ]


@pytest.mark.parametrize("name,text", texts(), ids=[t[0] for t in texts()])
@pytest.mark.parametrize("limit", [1, 2, 4, 9])
def test_repeated_candidates_answer_as_tested_once_each(name, text, limit):
    f = F(1000, 1e-7, True)
    for e in ENTITIES:
        f.add(e)
    f.sliding_window_max_size = limit
    want = model.find_all(f.in_memory_set, text, limit)
    assert f.find_all(text) == want
    assert f.find_all(text.upper()) == want
    # Bloom only: the exact answer is among the reported ones.
    f.use_in_memory_set = False
    assert f.find_all(text) >= want
