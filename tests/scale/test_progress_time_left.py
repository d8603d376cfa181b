"""The time left on the progress line: told once the total is known and
the run has settled, from a smoothed rate; the total counted ahead of the
scan's listing, so that it is known early in a folder walk."""
import re

import pytest

from skorvel_scan.cli import _Listing
from skorvel_scan.documents import Document
from skorvel_scan.progress import TimeLeft, clock
from tests.support.terminal import on_terminal

MB = 1000000


def told(updates, start=100.0):
    """What TimeLeft says after each (done, total, seconds since start)."""
    left = TimeLeft(start)
    return [left.update(done, total, start + at) for done, total, at in updates]


@pytest.mark.parametrize("updates, expected", [
    # No total yet, then known: told once SETTLE_SECONDS have gone.
    ([(1 * MB, None, 1.0), (2 * MB, 100 * MB, 2.0), (3 * MB, 100 * MB, 3.0)], [None, None, 97.0]),
    # SETTLE_FRACTION done is enough before that.
    ([(2 * MB, 100 * MB, 0.2), (4 * MB, 100 * MB, 0.4)], [None, 9.6]),
    # Nothing done, more done than the total (a file grew), no total: nothing said.
    ([(0, 100, 5.0)], [None]),
    ([(150, 100, 5.0)], [None]),
    ([(5, 0, 5.0)], [None]),
    ([(50, 100, 5.0), (50, 100, 5.0)], [5.0, 5.0]),  # no time gone: the last rate
])
def test_time_left_is_told_once_it_can_be(updates, expected):
    assert told(updates) == [None if e is None else pytest.approx(e) for e in expected]


def test_a_burst_moves_the_estimate_only_a_little():
    # 10 MB/s for 10 s, then a fifth of a second at 100 MB/s, which alone
    # would say 8.8 s are left; the steady rate says 90, then 88.
    steady = [(i * 10 * MB, 1000 * MB, float(i)) for i in range(1, 11)]
    assert told(steady)[-1] == pytest.approx(90.0)
    assert 60.0 < told(steady + [(120 * MB, 1000 * MB, 10.2)])[-1] < 88.0


def test_time_left_follows_a_lasting_change_of_rate():
    # 10 MB/s for 10 s, then 50 MB/s for 20 s: 900 MB left, 18 s at the new rate.
    slow = [(i * 10 * MB, 2000 * MB, float(i)) for i in range(1, 11)]
    fast = [(100 * MB + i * 50 * MB, 2000 * MB, 10.0 + i) for i in range(1, 21)]
    assert told(slow + fast)[-1] == pytest.approx(18.0, rel=0.05)


@pytest.mark.parametrize("seconds, shown", [
    (0, "0:00"), (0.4, "0:00"), (0.6, "0:01"), (59.4, "0:59"), (59.6, "1:00"),
    (3599.4, "59:59"), (3600, "1:00:00"), (3661, "1:01:01"), (100 * 3600, "100:00:00"),
])
def test_clock(seconds, shown):
    assert clock(seconds) == shown


def documents(sizes):
    return [Document("d%d" % i, "d%d" % i, size) for i, size in enumerate(sizes)]


@pytest.mark.parametrize("count", [1, 2, 15, 16, 17, 160, 1000])
def test_the_total_is_known_once_a_sixteenth_is_listed(count):
    sizes = [i % 7 + 1 for i in range(count)]
    listing = _Listing(iter(documents(sizes)), iter(sizes))
    totals = [listing.total for _ in listing]
    # Each document listed counts AHEAD sizes; the count that falls short ends it.
    known = count // _Listing.AHEAD + 1
    assert totals == [None] * (known - 1) + [sum(sizes)] * (count - known + 1)
    assert listing.total == sum(sizes)


@pytest.mark.parametrize("ahead", [None, [3, None, 4]])
def test_with_a_stream_or_nothing_ahead_the_total_waits_for_the_listing(ahead):
    sizes = [3, None, 4] if ahead else [3, 5, 4]
    listing = _Listing(iter(documents(sizes)), None if ahead is None else iter(ahead))
    totals = [listing.total for _ in listing]
    assert totals == [None, None, None]
    assert listing.total == (None if ahead else 12)


@pytest.mark.slow
def test_a_folder_scan_on_a_terminal_tells_the_time_left_early(tmp_path):
    (tmp_path / "e.txt").write_text("Paris\nNew York\n")
    top = tmp_path / "docs"
    top.mkdir()
    text = "from paris to new york and back. " * 2000  # 66 kB
    for i in range(300):
        (top / ("%03d.txt" % i)).write_text(text)
    status, shown, written = on_terminal(["-j", "2", "--spans", "-o", tmp_path / "out",
                                          tmp_path / "e.txt", top], ("stderr",), tmp_path)
    assert status == 0, shown
    drawn = re.findall(r"scanning: ([\d.]+) MB of ([\d.]+), [\d.]+ MB/s, \d+:\d\d left",
                       shown.decode("utf-8"))
    # Told before the end, with the whole folder's size: how early depends
    # on the machine's speed, which a test does not time (the estimator's
    # own table above says when it speaks).
    assert drawn and float(drawn[0][0]) < float(drawn[0][1]), shown
    assert all(total == drawn[0][1] for _, total in drawn), shown
