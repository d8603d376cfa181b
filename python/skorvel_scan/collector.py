"""The cyclic garbage collector paused while a gazetteer is loaded."""
import contextlib
import gc
from typing import Iterator


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """The collector off meanwhile: loading makes millions of objects and no
    cycle, and the collections their number sets off took half of the
    loading time."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()
