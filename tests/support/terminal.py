"""The command on a pseudo-terminal: what the terminal showed."""
import os
import pty
import sys

from tests.support.processes import start
from tests.support.sanitizer_reports import assert_no_reports


def read_terminal(master):
    """All a pseudo-terminal shows until the last process holding its other
    end has closed it."""
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the child's end is closed
            return shown
        if not chunk:
            return shown
        shown += chunk


def on_terminal(args, streams, tmp_path, typed=b""):
    """Runs the command with `streams` ("stdin", "stdout", "stderr") on one
    pseudo-terminal, typing `typed`, and the others to files. Returns the
    exit status, what the terminal showed, and what reached the files."""
    master, slave = pty.openpty()
    files = {}
    try:
        redirect = {}
        for name in ("stdin", "stdout", "stderr"):
            if name in streams:
                redirect[name] = slave
            elif name == "stdin":
                continue  # start's: nothing to read
            else:
                files[name] = redirect[name] = open(str(tmp_path / name), "w+b")
        proc = start([sys.executable, "-m", "skorvel_scan"] + list(args), text=False, **redirect)
        os.close(slave)
        slave = None
        if typed:
            os.write(master, typed)
        shown = read_terminal(master)
        status = proc.wait(timeout=300)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    written = {}
    for name, fh in files.items():
        fh.seek(0)
        written[name] = fh.read()
        fh.close()
    for said in [shown] + list(written.values()):
        assert_no_reports(said.decode("utf-8", "replace"), "what skorvel-scan showed or wrote")
    return status, shown, written
