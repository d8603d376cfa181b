"""Subclasses of the built-in types that override nothing.

The module has shortcuts for exact str, set and int; an instance of one of
these takes the ordinary lookup and protocol path with the same value, so
tests can compare the two paths on the same inputs.
"""


class Str(str):
    """Forces the lookup path for an entity or a text."""


class Set(set):
    """Forces the protocol path for the exact store."""


class Int(int):
    """Forces the protocol path for the limit."""


def short_id(value):
    """A readable test id for a long or unprintable value."""
    text = ascii(value)
    return text if len(text) <= 40 else text[:37] + "..."
