"""How work is cut into tasks: about a megabyte of text each."""
import os
from typing import Callable, Iterable, Iterator, List, TypeVar

T = TypeVar("T")

# Work sent to a worker at a time, in bytes of text: big enough that the
# pool's messaging is noise, small enough that the workers finish together.
TASK_BYTES = 1 << 20
# Never smaller than this, however small the input.
MIN_TASK_BYTES = 64 << 10


def batches_by_size(items: Iterable[T], size_of: Callable[[T], int],
                    task_bytes: int = TASK_BYTES) -> Iterator[List[T]]:
    """Consecutive groups of `items` of about `task_bytes` each by `size_of`."""
    batch: List[T] = []
    size = 0
    for item in items:
        batch.append(item)
        size += size_of(item)
        if size >= task_bytes:
            yield batch
            batch = []
            size = 0
    if batch:
        yield batch


def file_batches(paths: Iterable[str], task_bytes: int = TASK_BYTES) -> List[List[str]]:
    """Consecutive groups of files of about `task_bytes` each."""
    return list(batches_by_size(paths, os.path.getsize, task_bytes))


def task_bytes_for(total_bytes: int, workers: int) -> int:
    """About a megabyte, or less when the input is small, so that every
    worker still gets several tasks."""
    share = total_bytes // max(1, workers * 8)
    return max(MIN_TASK_BYTES, min(TASK_BYTES, share))


def growing_task_sizes(workers: int, task_bytes: int = TASK_BYTES) -> Iterator[int]:
    """Task sizes for an input of unknown length, listed as it is scanned:
    MIN_TASK_BYTES for each worker's first task, doubling with each round
    of `workers` tasks up to `task_bytes`. A small input is still cut into
    several tasks per worker, and a large one soon goes in full tasks,
    without a pass over the whole input to measure it first."""
    size = min(MIN_TASK_BYTES, task_bytes)
    while True:
        for _ in range(max(1, workers)):
            yield size
        size = min(task_bytes, size * 2)
