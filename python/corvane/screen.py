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
from collections.abc import Buffer
from typing import TYPE_CHECKING, SupportsIndex

from ._codec import decode_into
from ._extras import require

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from PIL import Image

__all__ = ["Screen"]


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

    __slots__ = ("_height", "_lock", "_pixels", "_width")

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
            return decode_into(codec_data, self._width, self._height, self._pixels)

    def clear(self) -> None:
        """Make the whole picture black again."""
        with self._lock:
            self._pixels[:] = bytes(len(self._pixels))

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
