"""Test ids for tables whose cases hold long values."""


def short_id(value):
    """pytest's id for `value`, cut short when it is a long str or bytes: the
    id goes into the environment every child gets (PYTEST_CURRENT_TEST), and
    one over 128 KiB makes starting any of them fail."""
    if isinstance(value, (bytes, str)) and len(value) > 60:
        return "%r...(%d)" % (value[:30], len(value))
    return None
