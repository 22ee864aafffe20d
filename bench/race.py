"""Timing by turns: each candidate called in turn, many times, and the median kept,
so that the load of a shared machine falls on every candidate alike."""

from __future__ import annotations

import statistics
import time


def timed(fn, inner: int) -> float:
    t0 = time.perf_counter_ns()
    for _ in range(inner):
        fn()
    return (time.perf_counter_ns() - t0) / inner


def race(candidates: dict, repeat: int, inner: int = 1) -> dict[str, float]:
    """Median nanoseconds per call of each candidate, taking turns."""
    for fn in candidates.values():  # warm up caches and lazy imports
        timed(fn, inner)
    samples: dict[str, list[float]] = {name: [] for name in candidates}
    for _ in range(repeat):
        for name, fn in candidates.items():
            samples[name].append(timed(fn, inner))
    return {name: statistics.median(s) for name, s in samples.items()}
