"""The command's messages on standard error, and its one-line progress."""
import sys
import time

PROG = "skorvel-scan"


class Progress(object):
    """A one-line status on standard error, redrawn at most a few times a
    second; does nothing when disabled."""

    def __init__(self, enabled, stream=None):
        self.enabled = enabled
        self.stream = stream or sys.stderr
        self.start = time.time()
        self.last = 0.0
        self.shown = 0  # the width of the line on screen

    def restart(self):
        self.start = time.time()
        self.last = 0.0

    def show(self, what, done, total, unit=1e6, unit_name="MB"):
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
        if total and rate > 0 and done <= total:
            left = int((total - done) / rate)
            text += ", %d:%02d left" % (left // 60, left % 60)
        text = text.ljust(70)[:200]
        self.stream.write("\r" + text)
        self.stream.flush()
        self.shown = len(text)

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()
            self.shown = 0

    def say(self, message):
        """A message on its own line, the progress line cleared first."""
        self.clear()
        sys.stderr.write("%s: %s\n" % (PROG, message))
        sys.stderr.flush()


def plural(count, one, many):
    return "%d %s" % (count, one if count == 1 else many)
