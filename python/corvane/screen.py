"""`Screen`: the picture a viewer keeps, updated frame by frame in place.

A remote console sends a first frame that paints the whole screen and then
frames that repaint only what changed. `Screen.apply` decodes each of them
onto the same packed RGB picture with `decode_into` and returns the damage,
the rectangles the frame wrote, so that a viewer repaints only those.
"""

from __future__ import annotations

import operator
import sys
import threading
import time
from collections import deque
from collections.abc import Buffer, Iterable, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex

from ._codec import decode_into
from ._extras import require

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from PIL import Image

    from .console.needle import Match

__all__ = ["Screen"]

# Frames whose damage a Screen keeps for its waiters; one that sleeps through
# more (it was matching for longer than that many frames took) re-checks everything.
_DAMAGE_KEPT = 64


def _dimension(name: str, value: SupportsIndex) -> int:
    if isinstance(value, bool):
        raise TypeError(f"Screen {name} must be an integer, not bool")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"Screen {name} must be an integer, not {type(value).__name__}") from None
    if n <= 0:
        raise ValueError(f"Screen {name} must be at least 1, not {n}")
    return n


class Screen:
    """A packed RGB picture of `width` x `height` pixels that frames are applied to.

    It starts black. `apply` decodes one frame onto it in place and returns
    the damage: the (x, y, w, h) rectangles the frame wrote, sorted by (y, x).
    Pixels outside them keep their values, and a frame that fails leaves the
    whole picture as it was.

    The picture is a buffer of shape (height, width, 3) and format "B" (rows
    top to bottom, red, green, blue per pixel): ``memoryview(screen)`` and
    ``numpy.asarray(screen)`` see it without a copy, and so does `array`.
    Those views are writable and live: they show every later `apply`, and a
    frame that another thread is applying can be seen half-drawn through
    them. `tobytes` and `image` take a copy between frames.

    Calls of `apply` on one Screen from several threads run one at a time (each
    Screen has a lock). The decoder releases the interpreter lock while it
    works, so frames for different Screens decode in parallel.
    """

    __slots__ = (
        "__weakref__",
        "_changed",
        "_damage",
        "_frames",
        "_height",
        "_lock",
        "_pixels",
        "_text",
        "_width",
    )

    def __init__(self, width: SupportsIndex, height: SupportsIndex) -> None:
        w = _dimension("width", width)
        h = _dimension("height", height)
        size = 3 * w * h
        if size > sys.maxsize:
            raise MemoryError(f"a {w}x{h} screen needs {size:,} bytes, more than this process can address")
        try:
            pixels = bytearray(size)
        except MemoryError:
            raise MemoryError(f"cannot allocate a {w}x{h} screen ({size:,} bytes)") from None
        self._width = w
        self._height = h
        self._pixels = pixels
        self._lock = threading.Lock()
        # Whoever waits for the picture (the console waits) sleeps on this
        # condition; apply notifies it after every frame. `_frames` counts the
        # frames applied, `_damage` keeps the damage of the last ones so that a
        # waiter that slept through several frames still learns where they wrote.
        self._changed = threading.Condition(self._lock)
        self._frames = 0
        self._damage: deque[tuple[int, list[tuple[int, int, int, int]]]] = deque(maxlen=_DAMAGE_KEPT)
        self._text: Any = None  # the last text read from it (console.text)

    @property
    def width(self) -> int:
        """Width of the picture in pixels."""
        return self._width

    @property
    def height(self) -> int:
        """Height of the picture in pixels."""
        return self._height

    def __repr__(self) -> str:
        return f"<corvane.Screen {self._width}x{self._height}>"

    def apply(self, codec_data: Buffer) -> list[tuple[int, int, int, int]]:
        """Decode one frame onto the picture; returns the damage, the (x, y, w, h)
        rectangles its blocks wrote, sorted by (y, x). The frame may be any
        buffer of bytes (bytes, a bytearray it was received into, a memoryview).

        Raises what `decode_frame` raises for the same frame (ValueError with the
        decoder's message for a frame that is not valid), and then leaves the
        picture unchanged.
        """
        with self._lock:
            damage = decode_into(codec_data, self._width, self._height, self._pixels)
            if damage:
                self._changed_by(damage)
            return damage

    def clear(self) -> None:
        """Make the whole picture black again."""
        with self._lock:
            self._pixels[:] = bytes(len(self._pixels))
            self._changed_by([(0, 0, self._width, self._height)])

    def _changed_by(self, damage: list[tuple[int, int, int, int]]) -> None:
        # Called with the lock held.
        self._frames += 1
        self._damage.append((self._frames, damage))
        self._changed.notify_all()

    def _damage_since(self, seen: int) -> list[tuple[int, int, int, int]] | None:
        """With the lock held: the damage of the frames after frame number
        `seen`, or None when they are no longer all kept (count it all as changed)."""
        if self._frames == seen:
            return []
        if not self._damage or self._damage[0][0] > seen + 1:
            return None
        return [r for n, rects in self._damage if n > seen for r in rects]

    def _wait_frames(self, seen: int, deadline: float) -> bool:
        """With the lock held: sleep until a frame after number `seen` is applied
        (True) or the monotonic `deadline` passes (False)."""
        while self._frames == seen:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._changed.wait(left)
        return True

    # -- waiting for the console (corvane.console.wait) --------------------------

    def wait_for(self, needle: Any, *, timeout: float) -> Match:
        """Wait until `needle` (a `Needle` or `Text`) matches the picture and
        return its Match: the current picture is checked first, then again after
        each frame whose damage touches what the needle looks at. Raises
        `MatchTimeout` (a TimeoutError) after `timeout` seconds."""
        from .console.wait import wait_for

        return wait_for(self, needle, timeout=timeout)

    def wait_for_any(self, needles: Sequence[Any], *, timeout: float) -> tuple[int, Match]:
        """Wait until one of `needles` matches; returns (its index, its Match).
        The first in the sequence wins when several match the same picture."""
        from .console.wait import wait_for_any

        return wait_for_any(self, needles, timeout=timeout)

    def wait_change(
        self, *, region: tuple[int, int, int, int] | None = None, timeout: float
    ) -> list[tuple[int, int, int, int]]:
        """Wait until a frame changes pixels inside `region` (default: the whole
        picture); returns the rectangles of that frame's damage that changed
        them, clipped to the region."""
        from .console.wait import wait_change

        return wait_change(self, region=region, timeout=timeout)

    def wait_still(
        self,
        seconds: float,
        *,
        region: tuple[int, int, int, int] | None = None,
        ignore: Iterable[tuple[int, int, int, int]] = (),
        timeout: float,
    ) -> None:
        """Wait until no pixel of `region` outside the `ignore` rectangles (a
        blinking cursor's cell, a clock) has changed for `seconds`."""
        from .console.wait import wait_still

        wait_still(self, seconds, region=region, ignore=ignore, timeout=timeout)

    def text(
        self, font: Any = None, *, cell: tuple[int, int] | None = None, origin: tuple[int, int] | None = None
    ) -> Any:
        """The console text on the picture: `corvane.read_text` on this Screen.
        A second read re-reads only the cells that frames wrote since the first."""
        from .console.text import read_text

        return read_text(self, font, cell=cell, origin=origin)

    def tobytes(self) -> bytes:
        """A copy of the picture as packed RGB, height * width * 3 bytes."""
        with self._lock:
            return bytes(self._pixels)

    def image(self) -> Image.Image:
        """A copy of the picture as a Pillow image of mode "RGB". Needs Pillow
        (``pip install 'corvane[image]'``)."""
        require("PIL", "Screen.image")
        from PIL import Image

        with self._lock:
            return Image.frombytes("RGB", (self._width, self._height), self._pixels)

    def array(self) -> npt.NDArray[np.uint8]:
        """The picture itself as a NumPy array of shape (height, width, 3), dtype
        uint8: a writable view, not a copy, that shows every later `apply`
        (``.copy()`` gives a snapshot). Needs NumPy (``pip install 'corvane[array]'``)."""
        require("numpy", "Screen.array")
        import numpy as np

        return np.frombuffer(self._pixels, dtype=np.uint8).reshape(self._height, self._width, 3)

    def __buffer__(self, flags: int, /) -> memoryview:
        return memoryview(self._pixels).cast("B", (self._height, self._width, 3))

    def __release_buffer__(self, view: memoryview, /) -> None:
        view.release()
