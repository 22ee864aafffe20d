"""Waits on a Screen that another thread applies frames to, driven by damage.

A Screen notifies a condition variable (under its lock) after every applied
frame and keeps the damage of its last frames. A wait checks the current
picture first; then it sleeps on that condition and, when woken, checks again
only if the damage of the frames since touches what it looks at (a needle's
areas with their margins, a region). Nothing sleeps a fixed time: the only
timed sleep is the condition's own timeout, at the wait's deadline (or, for
`wait_still`, at the moment the picture has been still long enough).

A needle is matched on a copy of the picture taken under the Screen's lock
(one array per wait, copied into for each check), so a frame being applied
is never seen half drawn and the frame that applies never waits for the
match. `wait_change` and `wait_still` compare, under the lock, only the
damaged rectangles with the picture as they last saw it, and bring that up
to date there.
"""

from __future__ import annotations

import math
import time
from typing import Any

from .needle import Match, Needle, check_region

__all__ = ["MatchTimeout", "wait_change", "wait_for", "wait_for_any", "wait_still"]


class MatchTimeout(TimeoutError):
    """A wait that ran out of time. `best` is the best Match seen (None for a
    Text needle, `wait_change` and `wait_still`), `picture` a copy of the last
    picture as an (h, w, 3) uint8 array."""

    def __init__(self, message: str, *, best: Match | None = None, picture: Any = None) -> None:
        super().__init__(message)
        self.best = best
        self.picture = picture


def _timeout(value: Any, name: str = "timeout") -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number of seconds from 0 up, not {value!r}")
    return float(value)


def _copy(screen: Any, into: Any = None) -> Any:
    """With the lock held: a copy of the picture (into `into`, a copy taken
    before, where given: a wait copies into one array for all its checks)."""
    import numpy as np

    if into is None:
        return np.array(np.asarray(screen), copy=True)
    np.copyto(into, np.asarray(screen))
    return into


def _update(picture: Any, live: Any, rects: list[tuple[int, int, int, int]]) -> None:
    """With the lock held: `picture`, a copy taken before, brought up to date
    from `live`, the Screen's own pixels, in `rects`, the only places that
    frames changed since."""
    for x, y, w, h in rects:
        picture[y : y + h, x : x + w] = live[y : y + h, x : x + w]


def _touches(damage: list[tuple[int, int, int, int]] | None, rects: list[tuple[int, int, int, int]]) -> bool:
    if damage is None:
        return True
    for dx, dy, dw, dh in damage:
        for x, y, w, h in rects:
            if dx < x + w and x < dx + dw and dy < y + h and y < dy + dh:
                return True
    return False


def _clip(
    damage: list[tuple[int, int, int, int]] | None, region: tuple[int, int, int, int]
) -> list[tuple[int, int, int, int]]:
    x, y, w, h = region
    if damage is None:
        return [region]
    out = []
    for dx, dy, dw, dh in damage:
        x0, y0 = max(x, dx), max(y, dy)
        x1, y1 = min(x + w, dx + dw), min(y + h, dy + dh)
        if x0 < x1 and y0 < y1:
            out.append((x0, y0, x1 - x0, y1 - y0))
    return out


def _looks_at(needle: Any, width: int, height: int) -> list[tuple[int, int, int, int]]:
    if isinstance(needle, Needle):
        if (needle.width, needle.height) != (width, height):
            raise ValueError(
                f"a {width}x{height} screen, but the {needle.describe()} is {needle.width}x{needle.height}"
            )
        return needle.looks_at()
    looks = getattr(needle, "looks_at_picture", None)
    if looks is None:
        raise TypeError(f"wait_for takes a Needle or a Text, not {type(needle).__name__}")
    return looks(width, height)


def wait_for(screen: Any, needle: Any, *, timeout: float) -> Match:
    """`Screen.wait_for`: the Match of `needle` once the screen shows it."""
    return wait_for_any(screen, [needle], timeout=timeout)[1]


def wait_for_any(screen: Any, needles: Any, *, timeout: float) -> tuple[int, Match]:
    """`Screen.wait_for_any`: (index, Match) of the first of `needles` to match."""
    limit = _timeout(timeout)
    needles = list(needles)
    if not needles:
        raise ValueError("wait_for_any needs at least one needle")
    deadline = time.monotonic() + limit
    width, height = screen.width, screen.height
    rects = [_looks_at(n, width, height) for n in needles]
    best: list[Match | None] = [None] * len(needles)
    cond = screen._changed
    with cond:
        frames = screen._frames
        picture = _copy(screen)
    todo: list[int] | range = range(len(needles))
    while True:
        for i in todo:
            needle = needles[i]
            if isinstance(needle, Needle):
                m = needle.best(picture)
                if needle._passes(m):
                    return i, m
                if best[i] is None or m.score > best[i].score:  # type: ignore[union-attr]
                    best[i] = m
            else:
                m = needle.match(picture)
                if m is not None:
                    return i, m
        with cond:
            while True:
                if not screen._wait_frames(frames, deadline):
                    raise _timed_out(needles, best, limit, picture)
                damage = screen._damage_since(frames)
                frames = screen._frames
                todo = [i for i in range(len(needles)) if _touches(damage, rects[i])]
                if todo:
                    picture = _copy(screen, into=picture)
                    break


def _timed_out(needles: list[Any], best: list[Match | None], limit: float, picture: Any) -> MatchTimeout:
    parts = []
    for needle, m in zip(needles, best, strict=True):
        if m is None:
            parts.append(f"{needle.describe()}: not seen")
        else:
            parts.append(f"{needle.describe()}: best score {m.score!r} at ({m.x}, {m.y})")
    seen = [m for m in best if m is not None]
    top = max(seen, key=lambda m: m.score) if seen else None
    head = "no match" if len(needles) == 1 else f"none of {len(needles)} needles matched"
    return MatchTimeout(f"{head} within {limit:g} s: " + "; ".join(parts), best=top, picture=picture)


def _region(screen: Any, region: Any) -> tuple[int, int, int, int]:
    if region is None:
        return 0, 0, screen.width, screen.height
    return check_region(region, screen.width, screen.height)


def wait_change(screen: Any, *, region: Any = None, timeout: float) -> list[tuple[int, int, int, int]]:
    """`Screen.wait_change`: the damage rectangles (clipped to `region`) of
    the first frame that changes a pixel in it."""
    import numpy as np

    limit = _timeout(timeout)
    deadline = time.monotonic() + limit
    area = _region(screen, region)
    cond = screen._changed
    with cond:
        frames = screen._frames
        picture = _copy(screen)
        while True:
            if not screen._wait_frames(frames, deadline):
                raise MatchTimeout(f"nothing changed in {area} within {limit:g} s", picture=_copy(screen))
            rects = _clip(screen._damage_since(frames), area)
            frames = screen._frames
            if not rects:
                continue
            live = np.asarray(screen)
            changed = [r for r in rects if _differs(picture, live, r)]
            if changed:
                return changed
            _update(picture, live, rects)


def _differs(old: Any, new: Any, rect: tuple[int, int, int, int], keep: Any = None) -> bool:
    import numpy as np

    x, y, w, h = rect
    diff = old[y : y + h, x : x + w] != new[y : y + h, x : x + w]
    if keep is None:
        return bool(diff.any())
    return bool((np.any(diff, axis=2) & keep[y : y + h, x : x + w]).any())


def wait_still(screen: Any, seconds: float, *, region: Any = None, ignore: Any = (), timeout: float) -> None:
    """`Screen.wait_still`: return once no pixel of `region` outside `ignore`
    has changed for `seconds` (counted from the call at the earliest)."""
    import numpy as np

    still = _timeout(seconds, "seconds")
    limit = _timeout(timeout)
    if still > limit:
        raise ValueError(f"a still time of {still:g} s cannot be reached within a timeout of {limit:g} s")
    start = time.monotonic()
    deadline = start + limit
    area = _region(screen, region)
    keep = np.zeros((screen.height, screen.width), dtype=bool)
    x, y, w, h = area
    keep[y : y + h, x : x + w] = True
    for i, r in enumerate(ignore):
        ix, iy, iw, ih = check_region(r, screen.width, screen.height, f"ignore[{i}]")
        keep[iy : iy + ih, ix : ix + iw] = False
    last_change = start
    where: tuple[int, int, int, int] | None = None
    cond = screen._changed
    with cond:
        frames = screen._frames
        picture = _copy(screen)
        while True:
            quiet_at = last_change + still
            if time.monotonic() >= quiet_at:
                return
            if quiet_at > deadline:
                # The last change came too late for the still time to end in time.
                raise MatchTimeout(
                    f"{area} was not still for {still:g} s within {limit:g} s: it changed at "
                    f"{last_change - start:.3f} s in {where}",
                    picture=_copy(screen),
                )
            if not screen._wait_frames(frames, quiet_at):
                continue
            rects = _clip(screen._damage_since(frames), area)
            frames = screen._frames
            if not rects:
                continue
            live = np.asarray(screen)
            changed = [r for r in rects if _differs(picture, live, r, keep)]
            _update(picture, live, rects)
            if changed:
                last_change = time.monotonic()
                where = changed[0]
