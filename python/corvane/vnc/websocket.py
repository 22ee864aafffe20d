"""The WebSocket under the web viewer, without I/O, on wsproto.

`accept` checks an upgrade request (version 13, a well-formed key, the
Origin) and gives the headers of the 101 response; `WebSocketStream` carries
RFB over the open WebSocket as one byte stream, so message boundaries carry no
meaning: `receive_data` gives the bytes of the data frames (their payloads
are passed on as they arrive, never held whole), answers pings and the
closing handshake, and a frame that breaks the protocol is answered with a
close frame of the code wsproto gives (1002, 1007 or 1009) before
`WebSocketError` is raised.
"""

from __future__ import annotations

import base64
import binascii

from wsproto.connection import Connection, ConnectionState, ConnectionType
from wsproto.events import BytesMessage, CloseConnection, Ping, TextMessage
from wsproto.frame_protocol import CloseReason
from wsproto.utilities import generate_accept_token

from .http import HttpError, Request

__all__ = ["WebSocketError", "WebSocketStream", "accept"]


class WebSocketError(Exception):
    """The peer broke the WebSocket protocol; the text says how."""


def _tokens(value: str) -> list[str]:
    return [t.strip().lower() for t in value.split(",") if t.strip()]


def accept(request: Request, origin_allowed: bool) -> list[tuple[str, str]]:
    """The headers of the 101 response that upgrades `request`; raises
    HttpError for a request that is no valid upgrade (405, 426, 400) or comes
    from an origin that is not allowed (403; the caller decides that)."""
    h = request.headers
    if request.method != "GET":
        raise HttpError(405, f"{request.describe()} on the WebSocket path", [("Allow", "GET")])
    if "websocket" not in _tokens(h.get("upgrade", "")) or "upgrade" not in _tokens(h.get("connection", "")):
        raise HttpError(426, "not a WebSocket upgrade", [("Upgrade", "websocket"), ("Connection", "Upgrade")])
    if h.get("sec-websocket-version") != "13":
        version = h.get("sec-websocket-version", "")[:20]
        raise HttpError(426, f"WebSocket version {version!r}", [("Sec-WebSocket-Version", "13")])
    key = h.get("sec-websocket-key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            raise ValueError
    except (ValueError, binascii.Error):
        raise HttpError(400, "bad Sec-WebSocket-Key") from None
    if not origin_allowed:
        raise HttpError(403, f"origin {h.get('origin', '')[:80]!r} is not allowed")
    headers = [
        ("Upgrade", "websocket"),
        ("Connection", "Upgrade"),
        ("Sec-WebSocket-Accept", generate_accept_token(key.encode()).decode()),
    ]
    if "binary" in _tokens(h.get("sec-websocket-protocol", "")):
        headers.append(("Sec-WebSocket-Protocol", "binary"))
    return headers


class WebSocketStream:
    """The server side of an open WebSocket, as a byte stream."""

    def __init__(self, trailing_data: bytes = b"") -> None:
        self._ws = Connection(ConnectionType.SERVER)
        self._out = bytearray()
        self._in = bytearray()
        if trailing_data:
            self._ws.receive_data(trailing_data)

    @property
    def closed(self) -> bool:
        """True once either side has sent its close frame."""
        return self._ws.state is not ConnectionState.OPEN

    def data_to_send(self) -> bytes:
        out = bytes(self._out)
        self._out.clear()
        return out

    def receive_data(self, data: bytes) -> bytes:
        """The stream's bytes carried by `data` (b"" when it only held control
        frames or part of a frame header). Raises WebSocketError, with the
        close frame queued, when the peer broke the protocol."""
        if self._ws.state in (ConnectionState.OPEN, ConnectionState.LOCAL_CLOSING):
            self._ws.receive_data(data)
        payload = self._in
        for event in self._ws.events():
            if isinstance(event, BytesMessage):
                payload += event.data
            elif isinstance(event, TextMessage):
                payload += event.data.encode()
            elif isinstance(event, Ping):
                self._out += self._ws.send(event.response())
            elif isinstance(event, CloseConnection):
                # wsproto reports a frame it cannot parse as a close event while
                # the connection is still open; the peer's own close moved it on.
                protocol_error = self._ws.state is ConnectionState.OPEN
                if self._ws.state in (ConnectionState.OPEN, ConnectionState.REMOTE_CLOSING):
                    reply = CloseConnection(code=event.code) if protocol_error else event.response()
                    self._out += self._ws.send(reply)
                if protocol_error:
                    raise WebSocketError(f"{event.reason} (closed with {int(event.code)})")
        out = bytes(payload)
        payload.clear()
        return out

    def send(self, data: bytes) -> bytes:
        """`data` as one binary frame; b"" once the WebSocket is closing."""
        if not data or self._ws.state is not ConnectionState.OPEN:
            return b""
        return self._ws.send(BytesMessage(data=data))

    def close(self, code: int = CloseReason.NORMAL_CLOSURE) -> bytes:
        """The close frame, once; b"" when one was sent already."""
        if self._ws.state not in (ConnectionState.OPEN, ConnectionState.REMOTE_CLOSING):
            return b""
        return self._ws.send(CloseConnection(code=code))
