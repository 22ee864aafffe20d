"""RFB pixel formats: the 16 bytes of SetPixelFormat and ServerInit, and how
a picture's RGB becomes a client's PIXELs.

Pictures come in as NumPy arrays of shape (h, w, 3), dtype uint8 (the layout
of a `Screen`); a channel of `max` m gets round(c * m / 255), exact for m = 255.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

__all__ = ["SERVER_FORMAT", "PixelFormat"]


@dataclass(frozen=True)
class PixelFormat:
    """An RFB pixel format (the 16 bytes of SetPixelFormat and ServerInit)."""

    bpp: int
    depth: int
    big_endian: bool
    true_colour: bool
    red_max: int
    green_max: int
    blue_max: int
    red_shift: int
    green_shift: int
    blue_shift: int

    _STRUCT = struct.Struct(">BBBBHHHBBBxxx")

    def pack(self) -> bytes:
        return self._STRUCT.pack(
            self.bpp,
            self.depth,
            self.big_endian,
            self.true_colour,
            self.red_max,
            self.green_max,
            self.blue_max,
            self.red_shift,
            self.green_shift,
            self.blue_shift,
        )

    @classmethod
    def unpack(cls, data: bytes) -> PixelFormat:
        bpp, depth, be, tc, rm, gm, bm, rs, gs, bs = cls._STRUCT.unpack(data)
        return cls(bpp, depth, be != 0, tc != 0, rm, gm, bm, rs, gs, bs)

    def unsupported(self) -> str | None:
        """Why this format cannot be served, or None when it can."""
        if self.bpp not in (8, 16, 32):
            return f"{self.bpp} bits per pixel (8, 16 or 32 are served)"
        if not self.true_colour:
            return "a colour-map pixel format (only true colour is served)"
        for name, m, s in self.channels():
            if m == 0 or m & (m + 1):
                return f"{name} max {m} is not 2^n - 1"
            if (m << s) >= 1 << self.bpp:
                return f"{name} max {m} at shift {s} does not fit {self.bpp} bits"
        return None

    def channels(self) -> tuple[tuple[str, int, int], ...]:
        """(name, max, shift) of red, green and blue."""
        return (
            ("red", self.red_max, self.red_shift),
            ("green", self.green_max, self.green_shift),
            ("blue", self.blue_max, self.blue_shift),
        )

    @property
    def bytes_per_pixel(self) -> int:
        return self.bpp // 8

    @property
    def _dtype(self) -> np.dtype:
        return np.dtype({8: "u1", 16: "u2", 32: "u4"}[self.bpp]).newbyteorder(">" if self.big_endian else "<")

    def values(self, rgb: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint32]:
        """The pixel values of an (h, w, 3) picture, shape (h, w). Bits of a
        32-bit pixel outside the three channels are set: noVNC 1.3 reads the
        padding byte of Raw pixels as alpha."""
        luts = _luts(self)
        v = luts[0][rgb[..., 0]]
        v |= luts[1][rgb[..., 1]]
        v |= luts[2][rgb[..., 2]]
        return v

    def serialize(self, values: npt.NDArray[np.uint32]) -> npt.NDArray[np.uint8]:
        """Pixel values as the bytes of PIXELs, shape (..., bytes_per_pixel)."""
        out = values.astype(self._dtype)
        return out.view(np.uint8).reshape(*values.shape, self.bytes_per_pixel)

    def pixels(self, rgb: npt.NDArray[np.uint8]) -> bytes:
        """The picture as PIXELs, row by row: the data of a Raw rectangle."""
        return self.serialize(self.values(rgb)).tobytes()

    def zrle_cpixel_drop(self) -> int | None:
        """ZRLE's CPIXEL is 3 bytes for a 32-bit format of depth 24 or less
        whose channels fit the low or the high three bytes: the index (in the
        serialized PIXEL) of the byte it leaves out, or None."""
        if self.bpp != 32 or self.depth > 24:
            return None
        used = 0
        for _, m, s in self.channels():
            used |= m << s
        if used < 1 << 24:  # the low three bytes
            return 0 if self.big_endian else 3
        if used & 0xFF == 0:  # the high three bytes
            return 3 if self.big_endian else 0
        return None

    def tight_rgb24(self) -> bool:
        """Tight's TPIXEL is the three bytes R, G, B for a 32-bit format of
        depth 24 with 8-bit channels, otherwise a whole PIXEL."""
        return (
            self.bpp == 32
            and self.depth == 24
            and self.red_max == 255
            and self.green_max == 255
            and self.blue_max == 255
        )


#: The format the server announces: 32 bits, depth 24, little-endian, 0x00RRGGBB.
SERVER_FORMAT = PixelFormat(32, 24, False, True, 255, 255, 255, 16, 8, 0)

_lut_cache: dict[PixelFormat, tuple[npt.NDArray[np.uint32], ...]] = {}


def _luts(fmt: PixelFormat) -> tuple[npt.NDArray[np.uint32], ...]:
    luts = _lut_cache.get(fmt)
    if luts is None:
        c = np.arange(256, dtype=np.uint32)
        luts = tuple((((c * m + 127) // 255) << s).astype(np.uint32) for _, m, s in fmt.channels())
        if fmt.bpp == 32:
            used = (fmt.red_max << fmt.red_shift) | (fmt.green_max << fmt.green_shift)
            used |= fmt.blue_max << fmt.blue_shift
            luts = (luts[0] | np.uint32(~used & 0xFFFFFFFF), luts[1], luts[2])
        if len(_lut_cache) > 64:
            _lut_cache.clear()
        _lut_cache[fmt] = luts
    return luts
