"""The part of a client's screen that changed since its last update.

A `DamageRegion` is a grid of cells of `CELL` x `CELL` pixels, one byte each
(nonzero = changed): its memory is fixed by the size, whatever is added. The
rectangles it gives come from the core's damage merge, the same one that
reports the damage of a decode, so a client gets the rectangles a frame names.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np

from .._codec import damage_rectangles
from .rfb import Rect

__all__ = ["CELL", "DamageRegion"]

CELL = 16  # a 4:2:0 macroblock; 4:4:4 damage (8 pixels) rounds up to it


class DamageRegion:
    """The changed part of a width x height screen, in cells of CELL pixels."""

    MAX_RECTS = 512  # beyond this many rectangles an update goes out as their bounding box

    def __init__(self, width: int, height: int, *, full: bool = False) -> None:
        self.width, self.height = width, height
        self._cells = np.full((-(-height // CELL), -(-width // CELL)), full, dtype=np.uint8)

    def __bool__(self) -> bool:
        return bool(self._cells.any())

    def add(self, rects: Iterable[tuple[int, int, int, int]]) -> None:
        for x, y, w, h in rects:
            x0, y0 = max(x, 0), max(y, 0)
            x1, y1 = min(x + w, self.width), min(y + h, self.height)
            if x0 < x1 and y0 < y1:
                self._cells[y0 // CELL : -(-y1 // CELL), x0 // CELL : -(-x1 // CELL)] = 1

    def take(self, area: tuple[int, int, int, int]) -> list[Rect]:
        """The changed cells that meet `area`, as rectangles clipped to the
        screen, and forgets them."""
        x, y, w, h = area
        c0, r0 = max(x, 0) // CELL, max(y, 0) // CELL
        c1 = min(-(-(x + w) // CELL), self._cells.shape[1])
        r1 = min(-(-(y + h) // CELL), self._cells.shape[0])
        if c0 >= c1 or r0 >= r1:
            return []
        sub = self._cells[r0:r1, c0:c1]
        if not sub.any():
            return []
        # The merge takes a whole grid clipped to a picture: the sub-grid's own
        # picture ends where the screen does.
        px0, py0 = c0 * CELL, r0 * CELL
        rects = damage_rectangles(
            np.ascontiguousarray(sub),  # a copy only where the area is a part of the rows
            sub.shape[1],
            CELL,
            min((c1 - c0) * CELL, self.width - px0),
            min((r1 - r0) * CELL, self.height - py0),
        )
        sub[:] = 0
        if len(rects) > self.MAX_RECTS:
            left = min(r[0] for r in rects)
            top = min(r[1] for r in rects)
            right = max(r[0] + r[2] for r in rects)
            bottom = max(r[1] + r[3] for r in rects)
            rects = [(left, top, right - left, bottom - top)]
        return [Rect(px0 + rx, py0 + ry, rw, rh) for rx, ry, rw, rh in rects]
