"""HTTP for the web viewer, without I/O, on h11: one request head per
connection, the page's files from a fixed table, the WebSocket upgrade's
checks (see `websocket.accept`) and the origins allowed to make it.

`RequestReader` is fed what the peer sends and gives the `Request` once its
head is complete (at most `MAX_HEAD` bytes, else 431); `respond` writes the
response to it. Every connection serves one request and closes, or upgrades.
"""

from __future__ import annotations

import ipaddress
from dataclasses import dataclass, field
from http import HTTPStatus
from importlib import resources

import h11

__all__ = ["MAX_HEAD", "WEB_FILES", "HttpError", "Request", "RequestReader", "WebFiles", "origin_allowed"]

MAX_HEAD = 8192

#: path -> (file in the package's web/ folder, content type)
WEB_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/viewer.js": ("viewer.js", "text/javascript"),
    "/favicon.svg": (
        "favicon.svg",
        "image/svg+xml",
    ),  # named by the page, so no browser asks for /favicon.ico
}

_PAGE_HEADERS = [
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    (
        "Content-Security-Policy",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:",
    ),
]


class HttpError(Exception):
    """A request that is refused, with the status to answer and the headers
    that go with it."""

    def __init__(self, status: int, reason: str, headers: list[tuple[str, str]] | None = None) -> None:
        super().__init__(reason)
        self.status = status
        self.headers = headers or []


@dataclass
class Request:
    method: str
    target: str
    #: names lower-cased; repeated headers joined with ", "
    headers: dict[str, str] = field(default_factory=dict)

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    def describe(self) -> str:
        """Method and target for a log line, escaped: a peer cannot forge lines."""
        return f"{self.method[:16]!a} {self.target[:80]!a}"


class RequestReader:
    """The server side of one HTTP/1.1 connection, up to its request head."""

    def __init__(self) -> None:
        self._h11 = h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_HEAD)
        self._fed = 0
        self._rest = bytearray()
        self.request: Request | None = None

    def receive_data(self, data: bytes) -> Request | None:
        """The request once its head is complete, else None. Raises HttpError
        (400, 431) for a head that is malformed or too long; b"" means the
        peer closed, and gives None unless the head had come whole."""
        if self.request is not None:
            self._rest += data
            return self.request
        if not data:
            return None
        # h11 sees at most MAX_HEAD + 1 bytes: a longer head is refused before it is whole.
        room = MAX_HEAD + 1 - self._fed
        feed, rest = data[:room], data[room:]
        self._rest += rest
        self._fed += len(feed)
        if feed:
            self._h11.receive_data(feed)
        try:
            event = self._h11.next_event()
        except h11.RemoteProtocolError as e:
            status = e.error_status_hint
            reason = f"request head over {MAX_HEAD} bytes" if status == 431 else "not an HTTP request"
            raise HttpError(status, reason) from None
        if isinstance(event, h11.Request):
            headers: dict[str, str] = {}
            for name, value in event.headers:
                key, text = name.decode("latin-1"), value.decode("latin-1")
                headers[key] = f"{headers[key]}, {text}" if key in headers else text
            self.request = Request(event.method.decode("latin-1"), event.target.decode("latin-1"), headers)
            return self.request
        if self._fed > MAX_HEAD:
            raise HttpError(431, f"request head over {MAX_HEAD} bytes")
        return None

    def respond(self, status: int, headers: list[tuple[str, str]], body: bytes = b"") -> bytes:
        """The response, with its body unless the request was HEAD; the connection closes after it."""
        head = [*headers, ("Content-Length", str(len(body))), ("Connection", "close")]
        out = self._h11.send(h11.Response(status_code=status, headers=head, reason=HTTPStatus(status).phrase))
        if body and (self.request is None or self.request.method != "HEAD"):
            out += self._h11.send(h11.Data(data=body))
        return out + self._h11.send(h11.EndOfMessage())

    def refuse(self, error: HttpError) -> bytes:
        if self._h11.our_state is not h11.SEND_RESPONSE and self._h11.our_state is not h11.IDLE:
            return b""
        try:
            return self.respond(error.status, error.headers)
        except h11.LocalProtocolError:  # a state h11 will not answer in: the connection just closes
            return b""

    def switch(self, headers: list[tuple[str, str]]) -> tuple[bytes, bytes]:
        """The 101 response that switches to a WebSocket, and the bytes the
        peer sent after its request head."""
        out = self._h11.send(
            h11.InformationalResponse(status_code=101, headers=headers, reason=b"Switching Protocols")
        )
        trailing, _ = self._h11.trailing_data
        return out, bytes(trailing) + bytes(self._rest)


class WebFiles:
    """The viewer page's files, read once from the package."""

    def __init__(self) -> None:
        web = resources.files(__package__).joinpath("web")
        self._files = {
            path: (web.joinpath(name).read_bytes(), kind) for path, (name, kind) in WEB_FILES.items()
        }

    def serve(self, request: Request, reader: RequestReader) -> bytes:
        """The response for a request that is not the upgrade; HttpError 404
        or 405 for anything but GET or HEAD of a file in the table."""
        found = self._files.get(request.path)
        if found is None:
            raise HttpError(404, f"{request.describe()}: not found")
        if request.method not in ("GET", "HEAD"):
            raise HttpError(405, f"{request.describe()}: method not allowed", [("Allow", "GET, HEAD")])
        body, kind = found
        return reader.respond(200, [("Content-Type", kind), *_PAGE_HEADERS], body)


def origin_allowed(
    request: Request, own_address: tuple[str, int], allowed: frozenset[str], own_is_loopback: bool
) -> bool:
    """Whether a page of the request's Origin may open the WebSocket: no
    Origin (not a browser), one of `allowed`, or the server's own."""
    origin = request.headers.get("origin")
    if origin is None:
        return True  # not a browser: nothing of another site's can be riding on it
    origin = origin.rstrip("/").lower()
    if origin in allowed:
        return True
    host, port = own_address
    own = {f"http://{host}:{port}"}
    if own_is_loopback:
        own |= {f"http://localhost:{port}", f"http://127.0.0.1:{port}", f"http://[::1]:{port}"}
    elif ipaddress.ip_address(host).is_unspecified:
        # Bound to every address: the page's own host is the one it asked for.
        own.add(f"http://{request.headers.get('host', '').lower()}")
    return origin in own
