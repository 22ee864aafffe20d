"""Searching a recording for a needle: `Recording.find`.

The recording is played once, frame by frame, onto one picture (decode_into,
so each frame is decoded once), and the needle is checked only after frames
whose damage touches what it looks at. A hit is reported where the needle
starts to match: at the first frame of a run of frames that match.
"""

from __future__ import annotations

from typing import Any

from .needle import Match, Needle
from .wait import _looks_at, _touches

__all__ = ["find"]


def find(
    recording: Any, needle: Any, *, start: float = 0.0, end: float | None = None
) -> list[tuple[float, Match]]:
    """Every time from `start` to `end` (seconds, inclusive) at which `needle`
    (a Needle or a Text) starts to match, as (t, Match). A Needle is looked
    for only while the recording has its size; a recording that never has
    it is a ValueError."""
    import numpy as np

    from .._codec import decode_into

    start = recording._time(start)
    if end is not None:
        end = recording._time(end)
        if end < start:
            raise ValueError(f"end {end!r} s is before start {start!r} s")
    hits: list[tuple[float, Match]] = []
    pixels: Any = None
    rects: list[tuple[int, int, int, int]] | None = None
    matching = False
    sizes_seen: set[tuple[int, int]] = set()
    lost = sorted(span.offset for span in recording.lost)
    last_offset = -1

    def fits(w: int, h: int) -> list[tuple[int, int, int, int]] | None:
        sizes_seen.add((w, h))
        if isinstance(needle, Needle) and (needle.width, needle.height) != (w, h):
            return None
        return _looks_at(needle, w, h)

    def check(t: float) -> None:
        nonlocal matching
        m = needle.match(pixels)
        if m is not None and not matching:
            hits.append((t, m))
        matching = m is not None

    if start > 0:
        try:
            screen = recording.screen_at(start)
        except ValueError:  # no picture yet at start (or lost there): play from the first frame
            screen = None
        if screen is not None:
            pixels = np.array(np.asarray(screen), copy=True)
            rects = fits(screen.width, screen.height)
            if rects is not None:
                check(start)
    for rec in recording:
        if end is not None and rec.t > end:
            break
        if any(last_offset < off < rec.offset for off in lost):
            # Salvage skipped records before this one: take the picture from the keyframe it resumed at.
            screen = recording.screen_at(rec.t)
            pixels = np.array(np.asarray(screen), copy=True)
            rects = fits(screen.width, screen.height)
            last_offset = rec.offset
            matching = False
            if rects is not None and rec.t >= start:
                check(rec.t)
            continue
        last_offset = rec.offset
        if pixels is not None and rec.t <= start and start > 0:
            continue  # screen_at(start) holds it already
        if pixels is None or pixels.shape[:2] != (rec.height, rec.width):
            # A size change starts from a black picture.
            pixels = np.zeros((rec.height, rec.width, 3), dtype=np.uint8)
            rects = fits(rec.width, rec.height)
            matching = False
            damage = decode_into(rec.frame, rec.width, rec.height, pixels)
            if rects is not None and rec.t >= start:
                check(rec.t)
            continue
        damage = decode_into(rec.frame, rec.width, rec.height, pixels)
        if rects is not None and rec.t >= start and damage and _touches(damage, rects):
            check(rec.t)
    if isinstance(needle, Needle) and (needle.width, needle.height) not in sizes_seen and sizes_seen:
        shown = ", ".join(f"{w}x{h}" for w, h in sorted(sizes_seen))
        raise ValueError(
            f"the {needle.describe()} is {needle.width}x{needle.height}; the recording shows only {shown}"
        )
    return hits
