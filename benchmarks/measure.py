"""Timing and memory measurement.

Times are only ever compared within one run: the contestants of a group take turns, repetition after
repetition (the order reversed every other time), so that a slow moment of a shared machine hits them
alike, and each ratio is the median of the ratios of the same repetition.
"""
import gc
import statistics
import sys
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass


@dataclass
class Timing:
    seconds: list[float]

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)

    def per_second(self, rows: int) -> float:
        return rows / self.median

    def ratio_to(self, other: "Timing") -> tuple[float, float, float]:
        """How many times longer `other` took than this, repetition by repetition: median, min, max."""
        return _spread([theirs / ours for ours, theirs in zip(self.seconds, other.seconds)])

    def excess_over(self, floor: "Timing") -> tuple[float, float, float]:
        """How much longer this took than `floor`, as a multiple of `floor`, repetition by repetition."""
        return _spread([(ours - theirs) / theirs for ours, theirs in zip(self.seconds, floor.seconds)])


def _spread(values: list[float]) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def interleaved(contestants: dict[str, Callable[[], object]], repeat: int,
                setup: dict[str, Callable[[], object]] | None = None) -> dict[str, Timing]:
    """Times each contestant `repeat` times, taking turns; `setup[name]` runs untimed before each turn.
    A first, untimed turn warms every contestant up."""
    setup = setup or {}
    names = list(contestants)
    timings = {name: Timing([]) for name in names}
    for repetition in range(repeat + 1):
        for name in names if repetition % 2 == 0 else reversed(names):
            if name in setup:
                setup[name]()
            gc.collect()
            start = time.perf_counter()
            result = contestants[name]()
            elapsed = time.perf_counter() - start
            del result  # freeing what the contestant built is not part of its time
            if repetition:
                timings[name].seconds.append(elapsed)
    return timings


def _allocated_during_trace(obj) -> bool:
    return tracemalloc.get_object_traceback(obj) is not None


def owned_size(result) -> int:
    """Bytes of the objects reachable from `result` that were allocated while tracing: the Python
    objects a read built (shared objects such as small ints, None or time zones are not counted)."""
    seen, size, pending = set(), 0, [result]
    while pending:
        obj = pending.pop()
        if id(obj) in seen or not _allocated_during_trace(obj):
            continue
        seen.add(id(obj))
        size += sys.getsizeof(obj)
        pending.extend(gc.get_referents(obj))
    return size


def read_memory(read: Callable[[], object]) -> tuple[int, int]:
    """(peak bytes allocated during `read` beyond what was allocated before, bytes of its result)."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = read()
        peak = tracemalloc.get_traced_memory()[1] - before
        return peak, owned_size(result)
    finally:
        tracemalloc.stop()
