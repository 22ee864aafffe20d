"""The server side of one RFB (VNC) connection, without I/O.

`RfbConnection` is fed the bytes a client sends (`receive_data`) and returns
what they meant as events; what the server must send waits in `data_to_send`.
It speaks RFB 3.8, 3.7 and 3.3, offers the security types None or (with a
password) VNC Authentication only, and encodes framebuffer updates in Raw,
ZRLE or Tight (lossless: fill, palette and copy filters with zlib, never JPEG
or the gradient filter), in any true-colour pixel format of 8, 16 or 32 bits
per pixel in either byte order, plus the DesktopSize, ExtendedDesktopSize and
Cursor pseudo-encodings.

Every length a client sends is checked against a bound before anything is
allocated for it: at most `MAX_ENCODINGS` encodings, cut text of at most
`max_cut_text` bytes, at most `MAX_SCREENS` screens in SetDesktopSize. A
client that breaks the protocol raises `ProtocolError`, whose text is the one
line the server logs when it drops that client; bytes it should still get
(a 3.8 authentication failure's reason) are in `data_to_send` then.

npt.NDArray[np.uint8] come in as NumPy arrays of shape (h, w, 3), dtype uint8 (the layout of
a `Screen`); a channel of `max` m gets round(c * m / 255), exact for m = 255.
"""

from __future__ import annotations

import hmac
import os
import re
import struct
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import ClassVar

import numpy as np
import numpy.typing as npt

__all__ = [
    "ENC_RAW",
    "ENC_TIGHT",
    "ENC_ZRLE",
    "SERVER_FORMAT",
    "KeyEvent",
    "PixelFormat",
    "PointerEvent",
    "ProtocolError",
    "RfbConnection",
    "UpdateRequest",
    "vnc_auth_response",
]

Rect = tuple[int, int, int, int]

ENC_RAW = 0
ENC_TIGHT = 7
ENC_ZRLE = 16
ENC_DESKTOP_SIZE = -223
ENC_EXTENDED_DESKTOP_SIZE = -308
ENC_CURSOR = -239
ENC_COMPRESS_LEVEL_0 = -256  # -256 .. -247 ask for zlib levels 0 .. 9
ENCODING_NAMES = {ENC_RAW: "Raw", ENC_TIGHT: "Tight", ENC_ZRLE: "ZRLE"}

SECURITY_NONE = 1
SECURITY_VNC_AUTH = 2

MAX_ENCODINGS = 1024  # clients send a few dozen; 4 bytes each
MAX_SCREENS = 16  # SetDesktopSize: 16 bytes a screen
DEFAULT_MAX_CUT_TEXT = 1 << 20
MAX_DIMENSION = 65535  # RFB carries widths and heights in 16 bits

ZRLE_TILE = 64
TIGHT_MAX_WIDTH = 2048  # a Tight rectangle is at most 2048 pixels wide
TIGHT_MAX_AREA = 65536  # and is split so that its data stays far below the 2^22 - 1 byte length limit
TIGHT_MIN_TO_COMPRESS = 12  # Tight sends shorter data as it is, without zlib

_VERSION = re.compile(rb"RFB (\d{3})\.(\d{3})\n")


class ProtocolError(Exception):
    """The client broke the protocol; the text says how, in one line."""


@dataclass(frozen=True)
class KeyEvent:
    """A key pressed (`down`) or released, as an X keysym."""

    down: bool
    keysym: int


@dataclass(frozen=True)
class PointerEvent:
    """The pointer at (x, y) with the mask of buttons held (bit 0 the left)."""

    buttons: int
    x: int
    y: int


@dataclass(frozen=True)
class UpdateRequest:
    """FramebufferUpdateRequest: the client wants the area (x, y, w, h), only
    what changed if `incremental`, otherwise all of it."""

    incremental: bool
    x: int
    y: int
    w: int
    h: int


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
        for name, m, s in self._channels():
            if m == 0 or m & (m + 1):
                return f"{name} max {m} is not 2^n - 1"
            if (m << s) >= 1 << self.bpp:
                return f"{name} max {m} at shift {s} does not fit {self.bpp} bits"
        return None

    def _channels(self) -> tuple[tuple[str, int, int], ...]:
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
        for _, m, s in self._channels():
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
        luts = tuple((((c * m + 127) // 255) << s).astype(np.uint32) for _, m, s in fmt._channels())
        if fmt.bpp == 32:
            used = (fmt.red_max << fmt.red_shift) | (fmt.green_max << fmt.green_shift)
            used |= fmt.blue_max << fmt.blue_shift
            luts = (luts[0] | np.uint32(~used & 0xFFFFFFFF), luts[1], luts[2])
        if len(_lut_cache) > 64:
            _lut_cache.clear()
        _lut_cache[fmt] = luts
    return luts


def vnc_auth_response(password: bytes, challenge: bytes) -> bytes:
    """The answer to a VNC Authentication challenge: DES in ECB mode under the
    password (cut or zero-padded to 8 bytes, the bits of each byte reversed)."""
    key = bytes(int(f"{b:08b}"[::-1], 2) for b in password[:8].ljust(8, b"\0"))
    return _des_ecb(key, challenge)


def _des_ecb(key: bytes, data: bytes) -> bytes:
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES  # type: ignore[import-not-found]
        from cryptography.hazmat.primitives.ciphers import Cipher, modes  # type: ignore[import-not-found]
    except ImportError:
        try:
            from Crypto.Cipher import DES  # type: ignore[import-not-found]  # pycryptodome
        except ImportError:
            raise ImportError(
                "VNC Authentication needs DES from cryptography or pycryptodome: pip install 'corvane[serve]'"
            ) from None
        return DES.new(key, DES.MODE_ECB).encrypt(data)
    enc = Cipher(TripleDES(key * 3), modes.ECB()).encryptor()  # three equal keys make TripleDES plain DES
    return enc.update(data) + enc.finalize()


def _compact_length(n: int) -> bytes:
    """Tight's length of 1 to 3 bytes, 7 bits each, low bits first."""
    if n < 0x80:
        return bytes((n,))
    if n < 0x4000:
        return bytes((n & 0x7F | 0x80, n >> 7))
    return bytes((n & 0x7F | 0x80, (n >> 7) & 0x7F | 0x80, n >> 14))


def _pack_indices(idx: npt.NDArray[np.uint8], bits: int) -> bytes:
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


class _Encoders:
    """One client's encoders, with the zlib streams RFB keeps per connection:
    one for ZRLE, four for Tight (0 copy, 1 two-colour, 2 palette)."""

    def __init__(self) -> None:
        self.level = 6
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
        palette_cpix = fmt.serialize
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
                pc = palette_cpix(colours)[..., keep]
                n = len(colours)
                parts.append(bytes((n,)))
                parts.append(pc.tobytes())
                if n > 1:
                    parts.append(_pack_indices(idx, 1 if n == 2 else 2 if n <= 4 else 4))
        if self._zrle is None:
            self._zrle = zlib.compressobj(self.level)
        z = self._zrle
        data = z.compress(b"".join(parts)) + z.flush(zlib.Z_SYNC_FLUSH)
        return struct.pack(">I", len(data)) + data

    def _tight_stream(self, i: int) -> zlib._Compress:
        z = self._tight[i]
        if z is None:
            z = self._tight[i] = zlib.compressobj(self.level)
        return z

    def _tight_data(self, stream: int, data: bytes) -> bytes:
        if len(data) < TIGHT_MIN_TO_COMPRESS:
            return data
        z = self._tight_stream(stream)
        out = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
        return _compact_length(len(out)) + out

    def tight(self, fmt: PixelFormat, rgb: npt.NDArray[np.uint8]) -> bytes:
        """One Tight rectangle's data (after its header)."""
        values = fmt.values(rgb)
        if fmt.tight_rgb24():
            tpix = np.ascontiguousarray(rgb)

            def tpixels(vals: npt.NDArray[np.uint32]) -> bytes:
                # The value's channels, each 8 bits wide, back to R, G, B.
                return (
                    np.stack(
                        [
                            (vals >> np.uint32(s)) & np.uint32(0xFF)
                            for s in (fmt.red_shift, fmt.green_shift, fmt.blue_shift)
                        ],
                        axis=-1,
                    )
                    .astype(np.uint8)
                    .tobytes()
                )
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
            return b"\x50\x01\x01" + tpixels(colours) + self._tight_data(1, _pack_indices(idx, 1))
        return b"\x60\x01" + bytes((n - 1,)) + tpixels(colours) + self._tight_data(2, idx.tobytes())


class RfbConnection:
    """One client's connection, from the version handshake on.

    The server's first bytes (its version) are in `data_to_send` from the
    start. Feed every received chunk to `receive_data`; once `established`,
    the events it returns are `UpdateRequest`, `KeyEvent` and `PointerEvent`.
    """

    def __init__(
        self,
        width: int,
        height: int,
        *,
        password: bytes | None = None,
        name: str = "corvane",
        max_cut_text: int = DEFAULT_MAX_CUT_TEXT,
        random_bytes: Callable[[int], bytes] = os.urandom,
    ) -> None:
        _check_size(width, height)
        self.width = width
        self.height = height
        self.password = password
        self.name = name.encode()
        self.max_cut_text = max_cut_text
        self.version: tuple[int, int] | None = None
        self.pixel_format = SERVER_FORMAT
        self.encodings: list[int] = []
        self.established = False
        self._random = random_bytes
        self._buf = bytearray()
        self._out = bytearray(b"RFB 003.008\n")
        self._state = self._read_version
        self._challenge = b""
        self._encoders = _Encoders()

    # -- what the client negotiated

    @property
    def encoding(self) -> int:
        """The encoding updates go out in: the first of Raw, ZRLE and Tight that
        the client listed, Raw when it listed none of them."""
        for e in self.encodings:
            if e in ENCODING_NAMES:
                return e
        return ENC_RAW

    def supports(self, encoding: int) -> bool:
        return encoding in self.encodings

    def can_resize(self) -> bool:
        return self.supports(ENC_DESKTOP_SIZE) or self.supports(ENC_EXTENDED_DESKTOP_SIZE)

    # -- bytes in, events out

    def data_to_send(self) -> bytes:
        out = bytes(self._out)
        self._out.clear()
        return out

    def receive_data(self, data: bytes) -> list[object]:
        """Consume bytes from the client; returns the events they complete.
        Raises ProtocolError when the client broke the protocol."""
        self._buf += data
        events: list[object] = []
        while self._state(events):
            pass
        return events

    def _take(self, n: int) -> bytes | None:
        if len(self._buf) < n:
            return None
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    # Each state reads what it can; it returns True when it consumed something
    # and the next state may go on, False when it waits for more bytes.

    def _read_version(self, events: list[object]) -> bool:
        if not b"RFB ".startswith(bytes(self._buf[:4])):
            raise ProtocolError(f"not an RFB client: {bytes(self._buf[:12])!r}")
        if len(self._buf) < 12:
            return False
        raw = self._take(12)
        assert raw is not None
        m = _VERSION.fullmatch(raw)
        if not m or int(m[1]) != 3:
            raise ProtocolError(f"unknown protocol version {raw!r}")
        minor = int(m[2])
        # Versions between the published ones behave like 3.3; anything after 3.8 speaks 3.8.
        if minor < 3:
            raise ProtocolError(f"unknown protocol version {raw!r}")
        self.version = (3, 8 if minor >= 8 else 7 if minor == 7 else 3)
        wanted = SECURITY_VNC_AUTH if self.password is not None else SECURITY_NONE
        if self.version == (3, 3):
            self._out += struct.pack(">I", wanted)
            self._begin_security(wanted)
        else:
            self._out += bytes((1, wanted))
            self._state = self._read_security_type
        return True

    def _read_security_type(self, events: list[object]) -> bool:
        raw = self._take(1)
        if raw is None:
            return False
        wanted = SECURITY_VNC_AUTH if self.password is not None else SECURITY_NONE
        if raw[0] != wanted:
            self._fail(f"security type {raw[0]} was not offered")
        self._begin_security(wanted)
        return True

    def _begin_security(self, kind: int) -> None:
        if kind == SECURITY_VNC_AUTH:
            self._challenge = self._random(16)
            self._out += self._challenge
            self._state = self._read_auth_response
        else:
            if self.version == (3, 8):
                self._out += struct.pack(">I", 0)
            self._state = self._read_client_init

    def _read_auth_response(self, events: list[object]) -> bool:
        raw = self._take(16)
        if raw is None:
            return False
        assert self.password is not None
        if not hmac.compare_digest(raw, vnc_auth_response(self.password, self._challenge)):
            self._fail("wrong password")
        self._out += struct.pack(">I", 0)
        self._state = self._read_client_init
        return True

    def _fail(self, reason: str) -> None:
        """Refuse the client in the security phase, with a reason where 3.8 has one."""
        if self.version == (3, 8):
            text = reason.encode()
            self._out += struct.pack(">II", 1, len(text)) + text
        elif self._state == self._read_auth_response:
            self._out += struct.pack(">I", 1)
        self._state = self._closed
        raise ProtocolError(reason)

    def _closed(self, events: list[object]) -> bool:
        raise ProtocolError("connection already refused")

    def _read_client_init(self, events: list[object]) -> bool:
        if self._take(1) is None:  # the shared flag: every client shares the screen
            return False
        self._out += struct.pack(">HH", self.width, self.height) + SERVER_FORMAT.pack()
        self._out += struct.pack(">I", len(self.name)) + self.name
        self.established = True
        self._state = self._read_message
        return True

    def _read_message(self, events: list[object]) -> bool:
        if not self._buf:
            return False
        kind = self._buf[0]
        handler = self._MESSAGES.get(kind)
        if handler is None:
            raise ProtocolError(f"unknown client message type {kind}")
        return handler(self, events)

    def _set_pixel_format(self, events: list[object]) -> bool:
        raw = self._take(20)
        if raw is None:
            return False
        fmt = PixelFormat.unpack(raw[4:])
        why = fmt.unsupported()
        if why is not None:
            raise ProtocolError(f"unsupported pixel format: {why}")
        self.pixel_format = fmt
        return True

    def _set_encodings(self, events: list[object]) -> bool:
        if len(self._buf) < 4:
            return False
        (count,) = struct.unpack_from(">H", self._buf, 2)
        if count > MAX_ENCODINGS:
            raise ProtocolError(f"SetEncodings with {count} encodings (at most {MAX_ENCODINGS})")
        raw = self._take(4 + 4 * count)
        if raw is None:
            return False
        self.encodings = list(struct.unpack_from(f">{count}i", raw, 4))
        for e in self.encodings:
            if ENC_COMPRESS_LEVEL_0 <= e <= ENC_COMPRESS_LEVEL_0 + 9:
                self._encoders.level = e - ENC_COMPRESS_LEVEL_0
                break
        return True

    def _update_request(self, events: list[object]) -> bool:
        raw = self._take(10)
        if raw is None:
            return False
        _, inc, x, y, w, h = struct.unpack(">BBHHHH", raw)
        events.append(UpdateRequest(inc != 0, x, y, w, h))
        return True

    def _key_event(self, events: list[object]) -> bool:
        raw = self._take(8)
        if raw is None:
            return False
        _, down, keysym = struct.unpack(">BBxxI", raw)
        events.append(KeyEvent(down != 0, keysym))
        return True

    def _pointer_event(self, events: list[object]) -> bool:
        raw = self._take(6)
        if raw is None:
            return False
        _, buttons, x, y = struct.unpack(">BBHH", raw)
        events.append(PointerEvent(buttons, x, y))
        return True

    def _cut_text(self, events: list[object]) -> bool:
        if len(self._buf) < 8:
            return False
        (length,) = struct.unpack_from(">I", self._buf, 4)
        if length > self.max_cut_text:
            # Also the extended clipboard's negative lengths, which this server never offers.
            raise ProtocolError(f"cut text of {length} bytes (at most {self.max_cut_text})")
        return self._take(8 + length) is not None  # read and dropped

    def _set_desktop_size(self, events: list[object]) -> bool:
        if len(self._buf) < 8:
            return False
        screens = self._buf[6]
        if screens > MAX_SCREENS:
            raise ProtocolError(f"SetDesktopSize with {screens} screens (at most {MAX_SCREENS})")
        if self._take(8 + 16 * screens) is None:
            return False
        # The size follows the console, not the client: refused, status 1 (prohibited).
        self._out += self._update_header(1) + self._rect_header(
            1, 1, self.width, self.height, ENC_EXTENDED_DESKTOP_SIZE
        )
        self._out += self._screen_layout()
        return True

    _MESSAGES: ClassVar[dict[int, Callable[[RfbConnection, list[object]], bool]]] = {
        0: _set_pixel_format,
        2: _set_encodings,
        3: _update_request,
        4: _key_event,
        5: _pointer_event,
        6: _cut_text,
        251: _set_desktop_size,
    }

    # -- updates out

    @staticmethod
    def _update_header(count: int) -> bytes:
        return struct.pack(">BxH", 0, count)

    @staticmethod
    def _rect_header(x: int, y: int, w: int, h: int, encoding: int) -> bytes:
        return struct.pack(">HHHHi", x, y, w, h, encoding)

    def _screen_layout(self) -> bytes:
        return struct.pack(">BxxxIHHHHI", 1, 0, 0, 0, self.width, self.height, 0)

    def resize_message(self, width: int, height: int) -> bytes:
        """The update that tells the client the screen is now width x height
        (ExtendedDesktopSize where the client has it, else DesktopSize).
        Raises ProtocolError for a client that has neither."""
        _check_size(width, height)
        self.width, self.height = width, height
        if self.supports(ENC_EXTENDED_DESKTOP_SIZE):
            return (
                self._update_header(1)
                + self._rect_header(0, 0, width, height, ENC_EXTENDED_DESKTOP_SIZE)
                + self._screen_layout()
            )
        if self.supports(ENC_DESKTOP_SIZE):
            return self._update_header(1) + self._rect_header(0, 0, width, height, ENC_DESKTOP_SIZE)
        raise ProtocolError(
            f"the screen changed to {width}x{height} and the client cannot follow a size change"
        )

    def cursor_rect(self) -> bytes:
        """The Cursor pseudo-rectangle of `DOT_CURSOR` in the client's pixel
        format (count it in its update), or b"" for a client without Cursor."""
        if not self.supports(ENC_CURSOR):
            return b""
        rgb, mask, (hx, hy) = _dot_cursor()
        h, w = mask.shape
        return (
            self._rect_header(hx, hy, w, h, ENC_CURSOR)
            + self.pixel_format.pixels(rgb)
            + _pack_indices(mask.astype(np.uint8), 1)
        )

    def update_message(
        self, rects: list[tuple[Rect, npt.NDArray[np.uint8]]], *, cursor: bool = False
    ) -> bytes:
        """A FramebufferUpdate of the given rectangles, each with its pixels
        (an (h, w, 3) array), in the client's encoding and pixel format.

        Safe to call from another thread than `receive_data`'s, one call at a
        time: it reads the negotiated format and encoding once."""
        fmt = self.pixel_format
        encoding = self.encoding
        enc = self._encoders
        parts: list[bytes] = []
        count = 0
        if cursor and (shape := self.cursor_rect()):
            parts.append(shape)
            count += 1
        for (x, y, w, h), rgb in rects:
            if encoding == ENC_TIGHT:
                # Tight limits the width; rows are grouped to keep each piece's data small.
                for sx in range(0, w, TIGHT_MAX_WIDTH):
                    sw = min(TIGHT_MAX_WIDTH, w - sx)
                    rows = max(1, TIGHT_MAX_AREA // sw)
                    for sy in range(0, h, rows):
                        sh = min(rows, h - sy)
                        parts.append(self._rect_header(x + sx, y + sy, sw, sh, ENC_TIGHT))
                        parts.append(enc.tight(fmt, rgb[sy : sy + sh, sx : sx + sw]))
                        count += 1
                continue
            parts.append(self._rect_header(x, y, w, h, encoding))
            parts.append(enc.zrle(fmt, rgb) if encoding == ENC_ZRLE else enc.raw(fmt, rgb))
            count += 1
        if count > 0xFFFF:
            raise ValueError(f"{count} rectangles do not fit one update")
        return self._update_header(count) + b"".join(parts)


#: A 5x5 dot, black ring and white centre, with its hotspot in the middle: the
#: pointer a client draws itself where the console's own is not in the picture.
DOT_CURSOR = (".kkk.", "kwwwk", "kwwwk", "kwwwk", ".kkk.")


def _dot_cursor() -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_], tuple[int, int]]:
    rows = np.array([list(r) for r in DOT_CURSOR])
    rgb = np.where((rows == "w")[..., None], np.uint8(255), np.uint8(0)).astype(np.uint8)
    rgb = np.ascontiguousarray(np.broadcast_to(rgb, (*rows.shape, 3)))
    return rgb, rows != ".", (rows.shape[1] // 2, rows.shape[0] // 2)


def _check_size(width: int, height: int) -> None:
    if not (1 <= width <= MAX_DIMENSION and 1 <= height <= MAX_DIMENSION):
        raise ValueError(f"RFB carries sizes from 1 to {MAX_DIMENSION}; {width}x{height} does not fit")
