"""Filters and measurements shared by the tests and the child programs."""
import os
import resource

from skorvel import SkorvelBloomFilter

PROPERTIES = ("use_in_memory_set", "in_memory_set", "sliding_window_max_size")
# The state dictionary's keys, in order; also the _set_state parameters.
STATE_KEYS = ("bf_bytes", "size", "error_rate", "max_word_amount_per_entity",
              "use_in_memory_set", "in_memory_set")
# What a failed restore names in its unraisable report.
SET_STATE_CONTEXT = "skorvel.SkorvelBloomFilter._set_state"


def loaded(entities, size=1000, error_rate=0.01, exact=True, cls=SkorvelBloomFilter):
    """A filter of class ``cls`` with ``entities`` added."""
    f = cls(size, error_rate, exact)
    for entity in entities:
        f.add(entity)
    return f


def fields(f):
    """The three properties, in order."""
    return tuple(getattr(f, name) for name in PROPERTIES)


def state_args(f):
    """The six _set_state arguments that rebuild ``f``."""
    state = f.__getstate__()
    return [state[key] for key in STATE_KEYS]


def assert_restore_reported(err, message, times=1):
    """``err`` shows ``times`` failed restores that raised ``message``: each is
    displayed, then reported as unraisable, naming _set_state."""
    assert err.count(message) == 2 * times, err
    assert err.count("Exception ignored in: '%s'" % SET_STATE_CONTEXT) == times, err


def rss():
    """This process's resident size in bytes."""
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def limit_address_space(extra):
    """Caps this process's address space at its present size plus ``extra``
    bytes, so that a large allocation fails."""
    with open("/proc/self/status") as status:
        vm = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, hard))


def available_memory():
    """MemAvailable in bytes, 0 if unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0
