"""The server side of one RFB (VNC) connection, without I/O: the state machine
from the version handshake to the client's messages.

`RfbConnection` is fed the bytes a client sends (`receive_data`) and returns
what they meant as events; what the server must send waits in `data_to_send`.
It speaks RFB 3.8, 3.7 and 3.3, offers the security types None or (with a
password) VNC Authentication only, and encodes framebuffer updates (see
`encodings`) in any true-colour pixel format of 8, 16 or 32 bits per pixel in
either byte order (see `pixels`), plus the DesktopSize, ExtendedDesktopSize and
Cursor pseudo-encodings.

Every length a client sends is checked against a bound before anything is
allocated for it: at most `MAX_ENCODINGS` encodings, cut text of at most
`max_cut_text` bytes, at most `MAX_SCREENS` screens in SetDesktopSize. A
client that breaks the protocol raises `ProtocolError`, whose text is the one
line the server logs when it drops that client; bytes it should still get
(a 3.8 authentication failure's reason) are in `data_to_send` then.
"""

from __future__ import annotations

import hmac
import os
import re
import struct
from collections.abc import Callable
from typing import ClassVar

import numpy as np
import numpy.typing as npt

from .auth import SECURITY_NONE, SECURITY_VNC_AUTH, vnc_auth_response
from .encodings import (
    ENC_COMPRESS_LEVEL_0,
    ENC_CURSOR,
    ENC_DESKTOP_SIZE,
    ENC_EXTENDED_DESKTOP_SIZE,
    ENC_RAW,
    ENCODING_NAMES,
    Encoders,
    encode_update,
    rect_header,
    update_header,
)
from .events import AuthenticationFailed, Event, KeyEvent, PointerEvent, ProtocolError, Rect, UpdateRequest
from .pixels import SERVER_FORMAT, PixelFormat

__all__ = ["DEFAULT_MAX_CUT_TEXT", "MAX_DIMENSION", "RfbConnection", "Refused", "check_size"]

MAX_ENCODINGS = 1024  # clients send a few dozen; 4 bytes each
MAX_SCREENS = 16  # SetDesktopSize: 16 bytes a screen
DEFAULT_MAX_CUT_TEXT = 1 << 20
MAX_DIMENSION = 65535  # RFB carries widths and heights in 16 bits

_VERSION = re.compile(rb"RFB (\d{3})\.(\d{3})\n")
_REQUESTS = np.dtype(
    [("type", "u1"), ("incremental", "u1"), ("x", ">u2"), ("y", ">u2"), ("w", ">u2"), ("h", ">u2")]
)


class Refused(ProtocolError):
    """The server refused the client before its security handshake (its
    address is refused for a while); the reason went to the client."""


def check_size(width: int, height: int) -> None:
    if not (1 <= width <= MAX_DIMENSION and 1 <= height <= MAX_DIMENSION):
        raise ValueError(f"RFB carries sizes from 1 to {MAX_DIMENSION}; {width}x{height} does not fit")


class RfbConnection:
    """One client's connection, from the version handshake on.

    The server's first bytes (its version) are in `data_to_send` from the
    start. Feed every received chunk to `receive_data`; the events it returns
    (`UpdateRequest`, `KeyEvent`, `PointerEvent`) come once `established`,
    the ones in the chunk that finished the handshake included. With
    `refuse`, the client is told that reason instead of being offered a
    security type, and `receive_data` raises `Refused`.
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
        refuse: str | None = None,
    ) -> None:
        check_size(width, height)
        self.width = width
        self.height = height
        self.password = password
        self.name = name.encode()
        self.max_cut_text = max_cut_text
        self.version: tuple[int, int] | None = None
        self.pixel_format = SERVER_FORMAT
        self.encodings: list[int] = []
        self.established = False
        self._refuse = refuse
        self._random = random_bytes
        self._buf = bytearray()
        self._out = bytearray(b"RFB 003.008\n")
        self._state = self._read_version
        self._challenge = b""
        self._encoders = Encoders()

    # -- what the client negotiated

    @property
    def encoding(self) -> int:
        """The encoding updates go out in: the first of Raw, ZRLE and Tight that
        the client listed, Raw when it listed none of them."""
        for e in self.encodings:
            if e in ENCODING_NAMES:
                return e
        return ENC_RAW

    @property
    def compression_level(self) -> int:
        """The zlib level of ZRLE and Tight: the client's first
        CompressLevel pseudo-encoding, 6 without one."""
        return self._encoders.level

    def supports(self, encoding: int) -> bool:
        return encoding in self.encodings

    def can_resize(self) -> bool:
        return self.supports(ENC_DESKTOP_SIZE) or self.supports(ENC_EXTENDED_DESKTOP_SIZE)

    # -- bytes in, events out

    def data_to_send(self) -> bytes:
        out = bytes(self._out)
        self._out.clear()
        return out

    def receive_data(self, data: bytes) -> list[Event]:
        """Consume bytes from the client; returns the events they complete.
        Raises ProtocolError when the client broke the protocol."""
        self._buf += data
        events: list[Event] = []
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

    def _read_version(self, events: list[Event]) -> bool:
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
        if self._refuse is not None:
            # No security type: 0 types (3.7 on) or type 0 (3.3), then the reason.
            text = self._refuse.encode()
            self._out += (
                (b"\0" if self.version >= (3, 7) else b"\0\0\0\0") + struct.pack(">I", len(text)) + text
            )
            self._state = self._closed
            raise Refused(self._refuse)
        wanted = SECURITY_VNC_AUTH if self.password is not None else SECURITY_NONE
        if self.version == (3, 3):
            self._out += struct.pack(">I", wanted)
            self._begin_security(wanted)
        else:
            self._out += bytes((1, wanted))
            self._state = self._read_security_type
        return True

    def _read_security_type(self, events: list[Event]) -> bool:
        raw = self._take(1)
        if raw is None:
            return False
        wanted = SECURITY_VNC_AUTH if self.password is not None else SECURITY_NONE
        if raw[0] != wanted:
            self._fail(ProtocolError(f"security type {raw[0]} was not offered"))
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

    def _read_auth_response(self, events: list[Event]) -> bool:
        raw = self._take(16)
        if raw is None:
            return False
        assert self.password is not None
        if not hmac.compare_digest(raw, vnc_auth_response(self.password, self._challenge)):
            self._fail(AuthenticationFailed("wrong password"))
        self._out += struct.pack(">I", 0)
        self._state = self._read_client_init
        return True

    def _fail(self, error: ProtocolError) -> None:
        """Refuse the client in the security phase, with a reason where 3.8 has one."""
        if self.version == (3, 8):
            text = str(error).encode()
            self._out += struct.pack(">II", 1, len(text)) + text
        elif self._state == self._read_auth_response:
            self._out += struct.pack(">I", 1)
        self._state = self._closed
        raise error

    def _closed(self, events: list[Event]) -> bool:
        raise ProtocolError("connection already refused")

    def _read_client_init(self, events: list[Event]) -> bool:
        if self._take(1) is None:  # the shared flag: every client shares the screen
            return False
        self._out += struct.pack(">HH", self.width, self.height) + SERVER_FORMAT.pack()
        self._out += struct.pack(">I", len(self.name)) + self.name
        self.established = True
        self._state = self._read_message
        return True

    def _read_message(self, events: list[Event]) -> bool:
        if not self._buf:
            return False
        kind = self._buf[0]
        handler = self._MESSAGES.get(kind)
        if handler is None:
            raise ProtocolError(f"unknown client message type {kind}")
        return handler(self, events)

    def _set_pixel_format(self, events: list[Event]) -> bool:
        raw = self._take(20)
        if raw is None:
            return False
        fmt = PixelFormat.unpack(raw[4:])
        why = fmt.unsupported()
        if why is not None:
            raise ProtocolError(f"unsupported pixel format: {why}")
        self.pixel_format = fmt
        return True

    def _set_encodings(self, events: list[Event]) -> bool:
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

    def _update_request(self, events: list[Event]) -> bool:
        # The whole run of requests at the head of the buffer is read at once and
        # merged by kind (and with the request before it, of the same kind): a
        # client that floods requests costs a few events a read, not one a request.
        count = len(self._buf) // _REQUESTS.itemsize
        if count == 0:
            return False
        records = np.frombuffer(bytes(self._buf[: count * _REQUESTS.itemsize]), _REQUESTS)
        others = np.flatnonzero(records["type"] != 3)
        run = records[: others[0]] if len(others) else records
        incremental = run["incremental"] != 0
        kinds = [(bool(incremental[0]), incremental == incremental[0])]
        if not kinds[0][1].all():
            kinds.append((not kinds[0][0], ~kinds[0][1]))
        for inc, chosen in kinds:
            part = run[chosen]
            x0, y0 = int(part["x"].min()), int(part["y"].min())
            x1 = int((part["x"].astype(np.int64) + part["w"]).max())
            y1 = int((part["y"].astype(np.int64) + part["h"]).max())
            request = UpdateRequest(inc, x0, y0, x1 - x0, y1 - y0)
            last = events[-1] if events else None
            if isinstance(last, UpdateRequest) and last.incremental == inc:
                events[-1] = last.merge(request)
            else:
                events.append(request)
        del self._buf[: len(incremental) * _REQUESTS.itemsize]
        return True

    def _key_event(self, events: list[Event]) -> bool:
        raw = self._take(8)
        if raw is None:
            return False
        _, down, keysym = struct.unpack(">BBxxI", raw)
        events.append(KeyEvent(down != 0, keysym))
        return True

    def _pointer_event(self, events: list[Event]) -> bool:
        raw = self._take(6)
        if raw is None:
            return False
        _, buttons, x, y = struct.unpack(">BBHH", raw)
        events.append(PointerEvent(buttons, x, y))
        return True

    def _cut_text(self, events: list[Event]) -> bool:
        if len(self._buf) < 8:
            return False
        (length,) = struct.unpack_from(">I", self._buf, 4)
        if length > self.max_cut_text:
            # Also the extended clipboard's negative lengths, which this server never offers.
            raise ProtocolError(f"cut text of {length} bytes (at most {self.max_cut_text})")
        return self._take(8 + length) is not None  # read and dropped

    def _set_desktop_size(self, events: list[Event]) -> bool:
        if len(self._buf) < 8:
            return False
        screens = self._buf[6]
        if screens > MAX_SCREENS:
            raise ProtocolError(f"SetDesktopSize with {screens} screens (at most {MAX_SCREENS})")
        if self._take(8 + 16 * screens) is None:
            return False
        # The size follows the console, not the client: refused, status 1 (prohibited).
        self._out += update_header(1) + rect_header(1, 1, self.width, self.height, ENC_EXTENDED_DESKTOP_SIZE)
        self._out += self._screen_layout()
        return True

    _MESSAGES: ClassVar[dict[int, Callable[[RfbConnection, list[Event]], bool]]] = {
        0: _set_pixel_format,
        2: _set_encodings,
        3: _update_request,
        4: _key_event,
        5: _pointer_event,
        6: _cut_text,
        251: _set_desktop_size,
    }

    # -- updates out

    def _screen_layout(self) -> bytes:
        return struct.pack(">BxxxIHHHHI", 1, 0, 0, 0, self.width, self.height, 0)

    def resize_message(self, width: int, height: int) -> bytes:
        """The update that tells the client the screen is now width x height
        (ExtendedDesktopSize where the client has it, else DesktopSize).
        Raises ProtocolError for a client that has neither."""
        check_size(width, height)
        self.width, self.height = width, height
        if self.supports(ENC_EXTENDED_DESKTOP_SIZE):
            return (
                update_header(1)
                + rect_header(0, 0, width, height, ENC_EXTENDED_DESKTOP_SIZE)
                + self._screen_layout()
            )
        if self.supports(ENC_DESKTOP_SIZE):
            return update_header(1) + rect_header(0, 0, width, height, ENC_DESKTOP_SIZE)
        raise ProtocolError(
            f"the screen changed to {width}x{height} and the client cannot follow a size change"
        )

    def update_message(
        self, rects: list[tuple[Rect, npt.NDArray[np.uint8]]], *, cursor: bool = False
    ) -> bytes:
        """A FramebufferUpdate of the given rectangles, each with its pixels
        (an (h, w, 3) array), in the client's encoding and pixel format, led
        by the dot cursor when `cursor` and the client has Cursor.

        Safe to call from another thread than `receive_data`'s, one call at a
        time: it reads the negotiated format and encoding once."""
        return encode_update(
            self.pixel_format,
            self.encoding,
            self._encoders,
            rects,
            cursor=cursor and self.supports(ENC_CURSOR),
        )
