"""Child programs: each module is run as

    python -m tests.child.<module> <group> [--seed N] [--cases N] [--scale F] [params...]

from the checkout's root, with the module under test on PYTHONPATH. A group
exits 0 when all is well; a crash, an assertion or an uncaught exception is a
non-zero exit that the calling test reports together with the command.
"""
import argparse
import sys


def main(groups, seed=None, cases=None, scale=None):
    """Parses the command line and runs one of ``groups`` (name -> function
    of the parsed options). Options whose default is None are not offered."""
    spec = getattr(sys.modules["__main__"], "__spec__", None)
    parser = argparse.ArgumentParser(prog="python -m %s" % (spec.name if spec else "?"))
    parser.add_argument("group", choices=sorted(groups))
    if seed is not None:
        parser.add_argument("--seed", type=int, default=seed)
    if cases is not None:
        parser.add_argument("--cases", type=int, default=cases)
    if scale is not None:
        parser.add_argument("--scale", type=float, default=scale, help="scales every loop")
    parser.add_argument("params", nargs="*", help="values some groups take")
    options = parser.parse_args()
    groups[options.group](options)
