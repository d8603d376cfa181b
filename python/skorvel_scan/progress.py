"""The command's messages on standard error, and its one-line progress."""
import math
import sys
import time
from typing import Optional, TextIO

PROG = "skorvel-scan"


class Progress(object):
    """A one-line status on standard error, redrawn at most a few times a
    second; does nothing when disabled."""

    def __init__(self, enabled: bool, stream: Optional[TextIO] = None) -> None:
        self.enabled = enabled
        self.stream = stream or sys.stderr
        self.start = time.time()
        self.last = 0.0
        self.shown = 0  # the width of the line on screen
        self.time_left = TimeLeft(self.start)

    def restart(self) -> None:
        self.start = time.time()
        self.last = 0.0
        self.time_left = TimeLeft(self.start)

    def show(self, what: str, done: float, total: Optional[float], unit: float = 1e6,
             unit_name: str = "MB") -> None:
        if not self.enabled:
            return
        now = time.time()
        if now - self.last < 0.2:
            return
        self.last = now
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        text = "%s: %.1f %s" % (what, done / unit, unit_name)
        if total:
            text += " of %.1f" % (total / unit)
        text += ", %.1f %s/s" % (rate / unit, unit_name)
        left = self.time_left.update(done, total, now)
        if left is not None:
            text += ", %s left" % clock(left)
        text = text.ljust(70)[:200]
        self.stream.write("\r" + text)
        self.stream.flush()
        self.shown = len(text)

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()
            self.shown = 0

    def say(self, message: str) -> None:
        """A message on its own line, the progress line cleared first."""
        self.clear()
        sys.stderr.write("%s: %s\n" % (PROG, message))
        sys.stderr.flush()


class TimeLeft(object):
    """The time a run of known size still needs, at its rate smoothed over
    the last SMOOTHING seconds or so (an exponential average weighted by
    time: a burst of small files, or a slow start, moves it only a
    little). None until it can be told: the total known, and SETTLE_SECONDS
    gone or SETTLE_FRACTION of it done."""
    SETTLE_SECONDS = 3.0
    SETTLE_FRACTION = 0.03
    SMOOTHING = 5.0

    def __init__(self, start: float) -> None:
        self.start = start
        self.rate: Optional[float] = None
        self._done = 0.0
        self._at = start

    def update(self, done: float, total: Optional[float], now: float) -> Optional[float]:
        """Seconds left once `done` of `total` (None: not yet known) is
        done at time `now`, or None."""
        if now > self._at:
            latest = (done - self._done) / (now - self._at)
            if self.rate is None:
                self.rate = latest
            else:
                self.rate += (1.0 - math.exp((self._at - now) / self.SMOOTHING)) * (latest - self.rate)
            self._done, self._at = done, now
        if not total or done > total or not self.rate or self.rate <= 0:
            return None
        if now - self.start < self.SETTLE_SECONDS and done < self.SETTLE_FRACTION * total:
            return None
        return (total - done) / self.rate


def clock(seconds: float) -> str:
    """Seconds as M:SS, or H:MM:SS from an hour on."""
    seconds = int(seconds + 0.5)
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return "%d:%02d" % (minutes, seconds)
    return "%d:%02d:%02d" % (minutes // 60, minutes % 60, seconds)


def plural(count: int, one: str, many: str) -> str:
    return "%d %s" % (count, one if count == 1 else many)
