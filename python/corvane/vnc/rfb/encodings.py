"""The encodings of framebuffer updates: Raw, ZRLE and Tight (lossless: fill,
palette and copy filters with zlib, never JPEG or the gradient filter), the
pseudo-encodings a client can ask for, and the dot cursor.

`Encoders` holds one client's zlib streams, which RFB keeps for the life of a
connection; `encode_update` writes one FramebufferUpdate with them.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .events import Rect
from .pixels import PixelFormat

__all__ = [
    "ENCODING_NAMES",
    "ENC_COMPRESS_LEVEL_0",
    "ENC_CURSOR",
    "ENC_DESKTOP_SIZE",
    "ENC_EXTENDED_DESKTOP_SIZE",
    "ENC_RAW",
    "ENC_TIGHT",
    "ENC_ZRLE",
    "Encoders",
    "encode_update",
    "rect_header",
    "update_header",
]

ENC_RAW = 0
ENC_TIGHT = 7
ENC_ZRLE = 16
ENC_DESKTOP_SIZE = -223
ENC_EXTENDED_DESKTOP_SIZE = -308
ENC_CURSOR = -239
ENC_COMPRESS_LEVEL_0 = -256  # -256 .. -247 ask for zlib levels 0 .. 9
ENCODING_NAMES = {ENC_RAW: "Raw", ENC_TIGHT: "Tight", ENC_ZRLE: "ZRLE"}

ZRLE_TILE = 64
TIGHT_MAX_WIDTH = 2048  # a Tight rectangle is at most 2048 pixels wide
TIGHT_MAX_AREA = 65536  # and is split so that its data stays far below the 2^22 - 1 byte length limit
TIGHT_MIN_TO_COMPRESS = 12  # Tight sends shorter data as it is, without zlib
DEFAULT_LEVEL = 6

#: A 5x5 dot, black ring and white centre, with its hotspot in the middle: the
#: pointer a client draws itself where the console's own is not in the picture.
DOT_CURSOR = (".kkk.", "kwwwk", "kwwwk", "kwwwk", ".kkk.")


def update_header(count: int) -> bytes:
    return struct.pack(">BxH", 0, count)


def rect_header(x: int, y: int, w: int, h: int, encoding: int) -> bytes:
    return struct.pack(">HHHHi", x, y, w, h, encoding)


def compact_length(n: int) -> bytes:
    """Tight's length of 1 to 3 bytes, 7 bits each, low bits first."""
    if n < 0x80:
        return bytes((n,))
    if n < 0x4000:
        return bytes((n & 0x7F | 0x80, n >> 7))
    return bytes((n & 0x7F | 0x80, (n >> 7) & 0x7F | 0x80, n >> 14))


def pack_indices(idx: npt.NDArray[np.uint8], bits: int) -> bytes:
    """Palette indices (h, w) packed `bits` to a byte, leftmost pixel in the
    most significant bits, each row padded to a whole byte."""
    if bits == 8:
        return idx.tobytes()
    h, w = idx.shape
    per = 8 // bits
    nb = -(-w // per)
    padded = np.zeros((h, nb * per), np.uint8)
    padded[:, :w] = idx
    padded = padded.reshape(h, nb, per)
    out = np.zeros((h, nb), np.uint8)
    for k in range(per):
        out |= padded[:, :, k] << np.uint8(8 - bits * (k + 1))
    return out.tobytes()


def _palette(
    values: npt.NDArray[np.uint32], limit: int
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint8]] | None:
    """The distinct values and each pixel's index among them, or None when
    there are more than `limit`."""
    flat = values.ravel()
    first = flat[0]
    if (flat == first).all():
        return np.array([first], np.uint32), np.zeros(values.shape, np.uint8)
    colours, inverse = np.unique(flat, return_inverse=True)
    if len(colours) > limit:
        return None
    return colours, inverse.astype(np.uint8).reshape(values.shape)


def dot_cursor() -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_], tuple[int, int]]:
    """`DOT_CURSOR` as (rgb, mask, hotspot)."""
    rows = np.array([list(r) for r in DOT_CURSOR])
    rgb = np.where((rows == "w")[..., None], np.uint8(255), np.uint8(0)).astype(np.uint8)
    rgb = np.ascontiguousarray(np.broadcast_to(rgb, (*rows.shape, 3)))
    return rgb, rows != ".", (rows.shape[1] // 2, rows.shape[0] // 2)


def cursor_rect(fmt: PixelFormat) -> bytes:
    """The Cursor pseudo-rectangle of `DOT_CURSOR` in `fmt`."""
    rgb, mask, (hx, hy) = dot_cursor()
    h, w = mask.shape
    return rect_header(hx, hy, w, h, ENC_CURSOR) + fmt.pixels(rgb) + pack_indices(mask.astype(np.uint8), 1)


class Encoders:
    """One client's encoders, with the zlib streams RFB keeps per connection:
    one for ZRLE, four for Tight (0 copy, 1 two-colour, 2 palette)."""

    def __init__(self) -> None:
        self.level = DEFAULT_LEVEL
        self._zrle: zlib._Compress | None = None
        self._tight: list[zlib._Compress | None] = [None] * 4

    def raw(self, fmt: PixelFormat, rgb: npt.NDArray[np.uint8]) -> bytes:
        return fmt.pixels(rgb)

    def zrle(self, fmt: PixelFormat, rgb: npt.NDArray[np.uint8]) -> bytes:
        values = fmt.values(rgb)
        cpix = fmt.serialize(values)
        drop = fmt.zrle_cpixel_drop()
        keep = slice(None) if drop is None else slice(1, None) if drop == 0 else slice(None, 3)
        cpix = cpix[..., keep]
        parts: list[bytes] = []
        h, w = values.shape
        for ty in range(0, h, ZRLE_TILE):
            for tx in range(0, w, ZRLE_TILE):
                tile = values[ty : ty + ZRLE_TILE, tx : tx + ZRLE_TILE]
                pal = _palette(tile, 16)
                if pal is None:
                    parts.append(b"\0")
                    parts.append(cpix[ty : ty + ZRLE_TILE, tx : tx + ZRLE_TILE].tobytes())
                    continue
                colours, idx = pal
                n = len(colours)
                parts.append(bytes((n,)))
                parts.append(fmt.serialize(colours)[..., keep].tobytes())
                if n > 1:
                    parts.append(pack_indices(idx, 1 if n == 2 else 2 if n <= 4 else 4))
        if self._zrle is None:
            self._zrle = zlib.compressobj(self.level)
        z = self._zrle
        data = z.compress(b"".join(parts)) + z.flush(zlib.Z_SYNC_FLUSH)
        return struct.pack(">I", len(data)) + data

    def _tight_data(self, stream: int, data: bytes) -> bytes:
        if len(data) < TIGHT_MIN_TO_COMPRESS:
            return data
        z = self._tight[stream]
        if z is None:
            z = self._tight[stream] = zlib.compressobj(self.level)
        out = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
        return compact_length(len(out)) + out

    def tight(self, fmt: PixelFormat, rgb: npt.NDArray[np.uint8]) -> bytes:
        """One Tight rectangle's data (after its header)."""
        values = fmt.values(rgb)
        if fmt.tight_rgb24():
            tpix = np.ascontiguousarray(rgb)
            shifts = [np.uint32(s) for _, _, s in fmt.channels()]

            def tpixels(vals: npt.NDArray[np.uint32]) -> bytes:
                # The value's channels, each 8 bits wide, back to R, G, B.
                channels = [(vals >> s) & np.uint32(0xFF) for s in shifts]
                return np.stack(channels, axis=-1).astype(np.uint8).tobytes()
        else:
            tpix = fmt.serialize(values)

            def tpixels(vals: npt.NDArray[np.uint32]) -> bytes:
                return fmt.serialize(vals).tobytes()

        pal = _palette(values, 256)
        if pal is None:
            return b"\x00" + self._tight_data(0, tpix.tobytes())
        colours, idx = pal
        n = len(colours)
        if n == 1:
            return b"\x80" + tpixels(colours)
        if n == 2:
            return b"\x50\x01\x01" + tpixels(colours) + self._tight_data(1, pack_indices(idx, 1))
        return b"\x60\x01" + bytes((n - 1,)) + tpixels(colours) + self._tight_data(2, idx.tobytes())


def encode_update(
    fmt: PixelFormat,
    encoding: int,
    encoders: Encoders,
    rects: Sequence[tuple[Rect, npt.NDArray[np.uint8]]],
    *,
    cursor: bool = False,
) -> bytes:
    """A FramebufferUpdate of the given rectangles, each with its pixels (an
    (h, w, 3) array), in `encoding` and `fmt`, led by the dot cursor if asked."""
    parts: list[bytes] = []
    count = 0
    if cursor:
        parts.append(cursor_rect(fmt))
        count += 1
    for (x, y, w, h), rgb in rects:
        if encoding == ENC_TIGHT:
            # Tight limits the width; rows are grouped to keep each piece's data small.
            for sx in range(0, w, TIGHT_MAX_WIDTH):
                sw = min(TIGHT_MAX_WIDTH, w - sx)
                rows = max(1, TIGHT_MAX_AREA // sw)
                for sy in range(0, h, rows):
                    sh = min(rows, h - sy)
                    parts.append(rect_header(x + sx, y + sy, sw, sh, ENC_TIGHT))
                    parts.append(encoders.tight(fmt, rgb[sy : sy + sh, sx : sx + sw]))
                    count += 1
            continue
        parts.append(rect_header(x, y, w, h, encoding))
        parts.append(encoders.zrle(fmt, rgb) if encoding == ENC_ZRLE else encoders.raw(fmt, rgb))
        count += 1
    if count > 0xFFFF:
        raise ValueError(f"{count} rectangles do not fit one update")
    return update_header(count) + b"".join(parts)
