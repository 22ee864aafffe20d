"""HTTP requests and WebSocket framing for the web viewer, without I/O.

`parse_request` reads the head of one HTTP/1.1 request; `accept` checks a
WebSocket upgrade (version 13, the Origin) and returns the 101 response;
`WebSocketConnection` turns the frames a browser sends into the bytes they
carry (answering pings and the closing handshake) and frames what the server
sends as binary messages. RFB runs over it as one byte stream, so message
boundaries carry no meaning.

Bounds: a request head of at most `MAX_HEAD` bytes, a frame payload of at
most `max_payload` bytes (checked from the header, before it is read),
control frames of at most 125 bytes as the protocol demands.
"""

from __future__ import annotations

import base64
import hashlib
import struct
from dataclasses import dataclass, field

__all__ = [
    "MAX_HEAD",
    "HandshakeError",
    "Request",
    "WebSocketConnection",
    "WebSocketError",
    "accept",
    "parse_request",
]

MAX_HEAD = 8192
_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WebSocketError(Exception):
    """The peer broke the WebSocket protocol; the text says how."""


class HandshakeError(Exception):
    """An HTTP request that is refused, with the status to answer."""

    def __init__(self, status: str, reason: str) -> None:
        super().__init__(reason)
        self.status = status


@dataclass
class Request:
    method: str
    target: str
    headers: dict[str, str] = field(default_factory=dict)

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]


def parse_request(head: bytes) -> Request:
    """The request line and headers of an HTTP/1.x request head (up to and
    including the blank line). Header names are lower-cased; repeated
    headers are joined with ", "."""
    if len(head) > MAX_HEAD:
        raise HandshakeError("431 Request Header Fields Too Large", f"request head over {MAX_HEAD} bytes")
    try:
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        method, target, version = lines[0].split(" ")
    except ValueError:
        raise HandshakeError("400 Bad Request", "not an HTTP request") from None
    if not version.startswith("HTTP/1."):
        raise HandshakeError("400 Bad Request", f"not an HTTP/1 request: {version[:20]!r}")
    headers: dict[str, str] = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise HandshakeError("400 Bad Request", "malformed header line")
        key = name.strip().lower()
        value = value.strip()
        headers[key] = f"{headers[key]}, {value}" if key in headers else value
    return Request(method, target, headers)


def _tokens(value: str) -> list[str]:
    return [t.strip().lower() for t in value.split(",") if t.strip()]


def accept(request: Request, origin_allowed: bool) -> bytes:
    """The 101 response that upgrades `request` to a WebSocket; raises
    HandshakeError for a request that is no valid upgrade or comes from an
    origin that is not allowed (the caller decides that, from the Origin)."""
    h = request.headers
    if request.method != "GET":
        raise HandshakeError("405 Method Not Allowed", f"{request.method} on the WebSocket path")
    if "websocket" not in _tokens(h.get("upgrade", "")) or "upgrade" not in _tokens(h.get("connection", "")):
        raise HandshakeError("426 Upgrade Required", "not a WebSocket upgrade")
    if h.get("sec-websocket-version") != "13":
        raise HandshakeError("426 Upgrade Required", f"WebSocket version {h.get('sec-websocket-version')!r}")
    key = h.get("sec-websocket-key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            raise ValueError
    except ValueError:
        raise HandshakeError("400 Bad Request", "bad Sec-WebSocket-Key") from None
    if not origin_allowed:
        raise HandshakeError("403 Forbidden", f"origin {h.get('origin')!r} is not allowed")
    digest = base64.b64encode(hashlib.sha1(key.encode() + _GUID).digest()).decode()
    lines = [
        "HTTP/1.1 101 Switching Protocols",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Accept: {digest}",
    ]
    if "binary" in _tokens(h.get("sec-websocket-protocol", "")):
        lines.append("Sec-WebSocket-Protocol: binary")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class WebSocketConnection:
    """The server side of an open WebSocket."""

    def __init__(self, max_payload: int = 1 << 22) -> None:
        self.max_payload = max_payload
        self.closed = False
        self._buf = bytearray()
        self._out = bytearray()

    def data_to_send(self) -> bytes:
        out = bytes(self._out)
        self._out.clear()
        return out

    @staticmethod
    def frame(payload: bytes, opcode: int = 2) -> bytes:
        """One unmasked, final frame (binary unless told otherwise)."""
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 1 << 16:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        return head + payload

    def close(self, code: int = 1000) -> bytes:
        if self.closed:
            return b""
        self.closed = True
        return self.frame(struct.pack(">H", code), 8)

    def receive_data(self, data: bytes) -> list[bytes]:
        """The payloads of the data frames completed by `data`, in order."""
        self._buf += data
        out: list[bytes] = []
        while not self.closed:
            payload = self._next_frame()
            if payload is None:
                break
            out.append(payload)
        return [p for p in out if p]

    def _next_frame(self) -> bytes | None:
        b = self._buf
        if len(b) < 2:
            return None
        fin, opcode = b[0] & 0x80, b[0] & 0x0F
        if b[0] & 0x70:
            raise WebSocketError("reserved bits set in a frame")
        if not b[1] & 0x80:
            raise WebSocketError("an unmasked frame from the client")
        n = b[1] & 0x7F
        pos = 2
        if n == 126:
            if len(b) < 4:
                return None
            (n,) = struct.unpack_from(">H", b, 2)
            pos = 4
        elif n == 127:
            if len(b) < 10:
                return None
            (n,) = struct.unpack_from(">Q", b, 2)
            pos = 10
        if opcode >= 8 and (n > 125 or not fin):
            raise WebSocketError("a control frame over 125 bytes or fragmented")
        if n > self.max_payload:
            raise WebSocketError(f"a frame of {n} bytes (at most {self.max_payload})")
        if len(b) < pos + 4 + n:
            return None
        mask = bytes(b[pos : pos + 4])
        data = bytes(b[pos + 4 : pos + 4 + n])
        del b[: pos + 4 + n]
        if n:
            data = (
                int.from_bytes(data, "little") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "little")
            ).to_bytes(n, "little")
        if opcode in (0, 1, 2):  # continuation, text, binary: RFB is one byte stream
            return data
        if opcode == 8:
            self._out += self.close()
            return None
        if opcode == 9:
            self._out += self.frame(data, 10)
            return b""
        if opcode == 10:
            return b""
        raise WebSocketError(f"unknown opcode {opcode}")
