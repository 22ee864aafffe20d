"""`VncServer`: a `Screen` that frames update, served over RFB and to a browser.

One asyncio event loop serves every client, in a thread of its own (`start`,
or `with`) or in the caller's loop (`await astart()`, or `async with`).
`apply` decodes a frame on the caller's thread and only hands the damage to
the loop, so it never waits for a client.

Each client keeps the region changed since its last update (cells of
`CELL` pixels, merged), not a queue of frames, and gets an update only when
it asks for one: a slow client gets fewer, larger updates and holds at most
one encoded picture. The pixels of an update are copied under the server's
lock; large updates are encoded on a small thread pool, so the loop keeps
reading clients.

Limits: a handshake (RFB up to ServerInit, or an HTTP request head) must
finish within `handshake_timeout` seconds; a client whose socket has not
taken an update within `write_timeout` seconds is dropped; at most
`max_clients` at once. Every drop is one log line on the logger
`corvane.serve`, which never sees the password.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import ipaddress
import logging
import os
import threading
from collections.abc import Callable, Iterable
from importlib import resources
from typing import Protocol, Self

import numpy as np

from . import rfb, websocket
from .screen import Screen

__all__ = ["CELL", "DamageRegion", "VncServer", "is_loopback", "parse_address"]

log = logging.getLogger("corvane.serve")

CELL = 16  # damage cells: a 4:2:0 macroblock; 4:4:4 damage (8 pixels) rounds up to it
PASSWORD_ENV = "CORVANE_VNC_PASSWORD"
# Updates of up to this many pixels are encoded on the loop itself (a few milliseconds at
# most): the hop to a pool thread and back would cost more than it saves.
INLINE_PIXELS = 1 << 16

Rect = tuple[int, int, int, int]
InputEvent = rfb.KeyEvent | rfb.PointerEvent

_WEB_FILES = {"/": ("index.html", "text/html; charset=utf-8"), "/viewer.js": ("viewer.js", "text/javascript")}


def parse_address(text: str, default_port: int) -> tuple[str, int]:
    """Parses HOST:PORT, [V6]:PORT, HOST or :PORT into (host, port); the host
    defaults to 127.0.0.1 and the port to `default_port`."""
    host, port = text, ""
    if text.startswith("["):
        host, sep, rest = text[1:].partition("]")
        if not sep or (rest and not rest.startswith(":")):
            raise ValueError(f"{text!r} is not HOST:PORT")
        port = rest[1:]
    elif text.count(":") == 1:
        host, port = text.split(":")
    host = host or "127.0.0.1"
    if not port:
        return host, default_port
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"{text!r}: the port must be a number from 0 to 65535")
    return host, int(port)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class DamageRegion:
    """The part of a width x height screen that changed, as a grid of cells of
    CELL x CELL pixels: its memory is fixed by the size, whatever is added."""

    MAX_RECTS = 512  # beyond this many rectangles an update goes out as their bounding box

    def __init__(self, width: int, height: int, *, full: bool = False) -> None:
        self.width, self.height = width, height
        self._cells = np.full((-(-height // CELL), -(-width // CELL)), full, dtype=bool)

    def __bool__(self) -> bool:
        return bool(self._cells.any())

    def add(self, rects: Iterable[Rect]) -> None:
        for x, y, w, h in rects:
            x0, y0 = max(x, 0), max(y, 0)
            x1, y1 = min(x + w, self.width), min(y + h, self.height)
            if x0 < x1 and y0 < y1:
                self._cells[y0 // CELL : -(-y1 // CELL), x0 // CELL : -(-x1 // CELL)] = True

    def take(self, area: Rect) -> list[Rect]:
        """The changed cells that meet `area`, as rectangles clipped to the
        screen (spans of a row joined, equal spans of rows below joined), and
        forgets them."""
        x, y, w, h = area
        c0, r0 = max(x, 0) // CELL, max(y, 0) // CELL
        c1 = min(-(-(x + w) // CELL), self._cells.shape[1])
        r1 = min(-(-(y + h) // CELL), self._cells.shape[0])
        if c0 >= c1 or r0 >= r1:
            return []
        sub = self._cells[r0:r1, c0:c1]
        if not sub.any():
            return []
        open_spans: dict[tuple[int, int], list[int]] = {}
        done: list[list[int]] = []
        edges = np.zeros(sub.shape[1] + 2, np.int8)
        for r in range(sub.shape[0]):
            row = sub[r]
            spans: set[tuple[int, int]] = set()
            if row.any():
                edges[1:-1] = row
                d = np.diff(edges)
                spans = set(
                    zip(np.flatnonzero(d == 1).tolist(), np.flatnonzero(d == -1).tolist(), strict=True)
                )
            for key in list(open_spans):
                if key not in spans:
                    done.append(open_spans.pop(key))
            for key in spans:
                if key in open_spans:
                    open_spans[key][3] += 1
                else:
                    open_spans[key] = [key[0], r, key[1] - key[0], 1]
        done.extend(open_spans.values())
        sub[:] = False
        if len(done) > self.MAX_RECTS:
            left = min(c for c, _, _, _ in done)
            top = min(r for _, r, _, _ in done)
            right = max(c + cw for c, _, cw, _ in done)
            bottom = max(r + rh for _, r, _, rh in done)
            done = [[left, top, right - left, bottom - top]]
        out = []
        for c, r, cw, rh in sorted(done, key=lambda s: (s[1], s[0])):
            px, py = (c0 + c) * CELL, (r0 + r) * CELL
            out.append((px, py, min(cw * CELL, self.width - px), min(rh * CELL, self.height - py)))
        return out


class _Channel(Protocol):
    async def recv(self) -> bytes: ...
    def send(self, data: bytes) -> None: ...
    async def drain(self) -> None: ...
    def buffered(self) -> int: ...
    def close(self) -> None: ...


class _TcpChannel:
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader, self._writer = reader, writer

    async def recv(self) -> bytes:
        return await self._reader.read(65536)

    def send(self, data: bytes) -> None:
        if data:
            self._writer.write(data)

    async def drain(self) -> None:
        await self._writer.drain()

    def buffered(self) -> int:
        return self._writer.transport.get_write_buffer_size()

    def close(self) -> None:
        self._writer.close()


class _WebSocketChannel(_TcpChannel):
    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        super().__init__(reader, writer)
        self._ws = websocket.WebSocketConnection()

    async def recv(self) -> bytes:
        while True:
            data = await self._reader.read(65536)
            if not data:
                return b""
            try:
                payloads = self._ws.receive_data(data)
            except websocket.WebSocketError as e:
                raise rfb.ProtocolError(f"WebSocket: {e}") from None
            self._writer.write(self._ws.data_to_send())
            if self._ws.closed:
                return b""
            if payloads:
                return b"".join(payloads)

    def send(self, data: bytes) -> None:
        if data:
            self._writer.write(self._ws.frame(data))

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._writer.write(self._ws.close())
        self._writer.close()


class _Client:
    def __init__(self, conn: rfb.RfbConnection, channel: _Channel, peer: str, screen: Screen) -> None:
        self.conn = conn
        self.channel = channel
        self.peer = peer
        self.region = DamageRegion(screen.width, screen.height)
        self.request: rfb.UpdateRequest | None = None
        self.resize_to: Screen | None = None
        self.cursor_sent = False
        self.wake = asyncio.Event()


class _Drop(Exception):
    """Ends a client with the reason that its one log line gives."""


class VncServer:
    """Serves a `Screen` of `width` x `height` to VNC clients and browsers.

    ``vnc`` and ``web`` are the addresses to listen on ("HOST:PORT" or
    (host, port); port 0 picks a free one, see `vnc_address` and
    `web_address`); ``web=None`` (the default) serves no page, ``vnc=None``
    no plain RFB port. An address other than loopback needs a ``password``
    (VNC Authentication, of which only the first 8 bytes count) unless
    ``insecure`` is true. ``on_input`` receives every `rfb.KeyEvent` and
    `rfb.PointerEvent` on the loop's thread; without it input is dropped.
    ``allow_origins`` lists the origins (such as "http://host:8000") besides
    the server's own whose pages may open the WebSocket.
    """

    def __init__(
        self,
        width: int,
        height: int,
        *,
        vnc: str | tuple[str, int] | None = ("127.0.0.1", 5900),
        web: str | tuple[str, int] | None = None,
        password: str | bytes | None = None,
        insecure: bool = False,
        on_input: Callable[[InputEvent], object] | None = None,
        allow_origins: Iterable[str] = (),
        name: str = "corvane",
        handshake_timeout: float = 10.0,
        write_timeout: float = 30.0,
        max_clients: int = 100,
        max_cut_text: int = rfb.DEFAULT_MAX_CUT_TEXT,
    ) -> None:
        rfb._check_size(width, height)
        self._vnc_addr = parse_address(vnc, 5900) if isinstance(vnc, str) else vnc
        self._web_addr = parse_address(web, 6080) if isinstance(web, str) else web
        if isinstance(password, str):
            password = password.encode()
        if password is not None:
            if not password:
                raise ValueError("the VNC password is empty")
            rfb.vnc_auth_response(password, bytes(16))  # DES must be there before anyone connects
        for addr in (self._vnc_addr, self._web_addr):
            if addr is not None and not is_loopback(addr[0]) and password is None and not insecure:
                raise ValueError(
                    f"refusing to serve on {addr[0]}, which is not a loopback address, without a password: "
                    "anyone who reaches it would see the console (set a password, or pass insecure=True)"
                )
        self._password = password
        self.on_input = on_input
        self._allow_origins = frozenset(o.rstrip("/").lower() for o in allow_origins)
        self.name = name
        self.handshake_timeout = handshake_timeout
        self.write_timeout = write_timeout
        self.max_clients = max_clients
        self.max_cut_text = max_cut_text
        self._screen = Screen(width, height)
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._servers: list[asyncio.Server] = []
        self._handlers: set[asyncio.Task[None]] = set()
        self._clients: set[_Client] = set()
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        self._thread: threading.Thread | None = None
        self._stop: asyncio.Event | None = None
        self.vnc_address: tuple[str, int] | None = None
        self.web_address: tuple[str, int] | None = None
        self._web_files: dict[str, bytes] = {}

    def __repr__(self) -> str:
        return f"<corvane.VncServer {self._screen.width}x{self._screen.height} vnc={self.vnc_address} web={self.web_address}>"

    # -- the picture

    @property
    def screen(self) -> Screen:
        """The Screen being served (a new one after `resize`)."""
        return self._screen

    @property
    def clients(self) -> int:
        """How many clients are past their handshake."""
        return len(self._clients)

    def apply(self, frame: bytes | bytearray | memoryview) -> list[Rect]:
        """Decode one frame onto the screen and return its damage, as
        `Screen.apply` does. Clients are told on the loop; this never waits for one."""
        with self._lock:
            screen = self._screen
            damage = screen.apply(frame)
        if damage:
            self._call_in_loop(self._on_damage, screen, damage)
        return damage

    def resize(self, width: int, height: int) -> None:
        """Serve a new, black screen of width x height; clients are told through
        DesktopSize (or ExtendedDesktopSize), and those that have neither are dropped."""
        rfb._check_size(width, height)
        screen = Screen(width, height)
        with self._lock:
            self._screen = screen
        self._call_in_loop(self._on_resize, screen)

    def _call_in_loop(self, callback: Callable[..., None], *args: object) -> None:
        loop = self._loop
        if loop is not None:
            with contextlib.suppress(RuntimeError):  # the loop closed meanwhile: nobody to tell
                loop.call_soon_threadsafe(callback, *args)

    def _on_damage(self, screen: Screen, damage: list[Rect]) -> None:
        if screen is not self._screen:
            return  # resized since; the new screen is all new anyway
        for client in self._clients:
            client.region.add(damage)
            client.wake.set()

    def _on_resize(self, screen: Screen) -> None:
        for client in self._clients:
            client.resize_to = screen
            client.region = DamageRegion(screen.width, screen.height, full=True)
            client.wake.set()

    # -- starting and stopping

    def start(self) -> Self:
        """Serve from a thread of its own; returns once the listeners are open
        (raising what opening them raised)."""
        if self._thread is not None or self._loop is not None:
            raise RuntimeError("the server is already started")
        ready: concurrent.futures.Future[None] = concurrent.futures.Future()

        async def main() -> None:
            try:
                await self.astart()
            except BaseException as e:
                ready.set_exception(e)
                return
            ready.set_result(None)
            assert self._stop is not None
            await self._stop.wait()
            await self.aclose()

        self._thread = threading.Thread(target=asyncio.run, args=(main(),), name="corvane-serve", daemon=True)
        self._thread.start()
        try:
            ready.result()
        except BaseException:
            self._thread.join()
            self._thread = None
            raise
        return self

    def close(self) -> None:
        """Stop serving: the listeners close and every client is disconnected."""
        thread = self._thread
        if thread is None:
            return
        loop, stop = self._loop, self._stop
        if loop is not None and stop is not None:
            with contextlib.suppress(RuntimeError):
                loop.call_soon_threadsafe(stop.set)
        thread.join()
        self._thread = None

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Self:
        await self.astart()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    async def astart(self) -> None:
        """Serve in the running event loop; returns once the listeners are open."""
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=2, thread_name_prefix="corvane-encode")
        try:
            if self._vnc_addr is not None:
                s = await asyncio.start_server(self._on_vnc, *self._vnc_addr)
                self._servers.append(s)
                self.vnc_address = s.sockets[0].getsockname()[:2]
                log.info("serving RFB on %s:%d", *self.vnc_address)
            if self._web_addr is not None:
                web = resources.files(__package__).joinpath("web")
                self._web_files = {
                    path: web.joinpath(name).read_bytes() for path, (name, _) in _WEB_FILES.items()
                }
                s = await asyncio.start_server(self._on_web, *self._web_addr, limit=websocket.MAX_HEAD)
                self._servers.append(s)
                self.web_address = s.sockets[0].getsockname()[:2]
                log.info("serving the web viewer on http://%s:%d/", *self.web_address)
        except BaseException:
            await self.aclose()
            raise

    async def aclose(self) -> None:
        """Stop serving in the running loop (the counterpart of `astart`)."""
        for s in self._servers:
            s.close()
        handlers = list(self._handlers)
        for task in handlers:
            task.cancel()
        await asyncio.gather(*handlers, return_exceptions=True)
        for s in self._servers:
            await s.wait_closed()
        self._servers.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None
        self._loop = None

    # -- clients

    async def _on_vnc(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        peer = _peer_name("vnc", writer)
        await self._guarded(self._serve_rfb(_TcpChannel(reader, writer), peer), writer, peer)

    async def _on_web(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        peer = _peer_name("web", writer)
        await self._guarded(self._serve_http(reader, writer, peer), writer, peer)

    async def _guarded(self, body: object, writer: asyncio.StreamWriter, peer: str) -> None:
        """Runs one connection's handler: each ends in at most one log line."""
        task = asyncio.current_task()
        assert task is not None
        self._handlers.add(task)
        try:
            if len(self._handlers) > self.max_clients:
                body.close()  # type: ignore[attr-defined]
                raise _Drop(f"refused: already {self.max_clients} connections")
            await body  # type: ignore[misc]
        except _Drop as e:
            log.warning("%s dropped: %s", peer, e)
        except rfb.ProtocolError as e:
            log.warning("%s dropped: %s", peer, e)
        except TimeoutError:
            log.warning("%s dropped: handshake not done within %g s", peer, self.handshake_timeout)
        except (ConnectionError, asyncio.IncompleteReadError):
            log.info("%s disconnected", peer)
        except asyncio.CancelledError:
            pass
        except Exception as e:
            log.warning("%s dropped: internal error: %r", peer, e)
        finally:
            self._handlers.discard(task)
            with contextlib.suppress(Exception):
                writer.close()

    async def _serve_http(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, peer: str
    ) -> None:
        try:
            async with asyncio.timeout(self.handshake_timeout):
                head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            head = b"x" * (websocket.MAX_HEAD + 1)
        except asyncio.IncompleteReadError:
            return
        try:
            request = websocket.parse_request(head)
            if request.path == "/websockify":
                writer.write(websocket.accept(request, self._origin_allowed(request)))
            elif request.path in _WEB_FILES and request.method in ("GET", "HEAD"):
                body = self._web_files[request.path]
                headers = [
                    "HTTP/1.1 200 OK",
                    f"Content-Type: {_WEB_FILES[request.path][1]}",
                    f"Content-Length: {len(body)}",
                    "Cache-Control: no-store",
                    "X-Content-Type-Options: nosniff",
                    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:",
                    "Connection: close",
                ]
                writer.write(("\r\n".join(headers) + "\r\n\r\n").encode())
                if request.method == "GET":
                    writer.write(body)
                await writer.drain()
                return
            else:
                raise websocket.HandshakeError(
                    "404 Not Found", f"{request.method} {request.target[:80]}: not found"
                )
        except websocket.HandshakeError as e:
            writer.write(f"HTTP/1.1 {e.status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
            with contextlib.suppress(ConnectionError):
                await writer.drain()
            if e.status.startswith("404"):
                log.info("%s: %s", peer, e)
                return
            raise _Drop(str(e)) from None
        await self._serve_rfb(_WebSocketChannel(reader, writer), peer)

    def _origin_allowed(self, request: websocket.Request) -> bool:
        origin = request.headers.get("origin")
        if origin is None:
            return True  # not a browser: nothing of another site's can be riding on it
        origin = origin.rstrip("/").lower()
        if origin in self._allow_origins:
            return True
        assert self.web_address is not None
        host, port = self.web_address
        own = {f"http://{host}:{port}"}
        if is_loopback(host):
            own |= {f"http://localhost:{port}", f"http://127.0.0.1:{port}", f"http://[::1]:{port}"}
        elif ipaddress.ip_address(host).is_unspecified:
            # Bound to every address: the page's own host is the one it asked for.
            own.add(f"http://{request.headers.get('host', '').lower()}")
        return origin in own

    async def _serve_rfb(self, channel: _Channel, peer: str) -> None:
        screen = self._screen
        conn = rfb.RfbConnection(
            screen.width,
            screen.height,
            password=self._password,
            name=self.name,
            max_cut_text=self.max_cut_text,
        )
        channel.send(conn.data_to_send())
        try:
            async with asyncio.timeout(self.handshake_timeout):
                while not conn.established:
                    data = await channel.recv()
                    if not data:
                        raise _Drop("closed during the handshake")
                    try:
                        conn.receive_data(data)
                    finally:
                        channel.send(conn.data_to_send())
        except rfb.ProtocolError:
            with contextlib.suppress(Exception):
                await asyncio.wait_for(channel.drain(), 1.0)  # the failure's reason reaches the client
            raise
        client = _Client(conn, channel, peer, screen)
        if self._screen is not screen:
            client.resize_to = self._screen
            client.region = DamageRegion(self._screen.width, self._screen.height, full=True)
        assert conn.version is not None
        log.info(
            "%s connected: RFB %d.%d, %s",
            peer,
            *conn.version,
            "VNC Authentication" if self._password is not None else "no authentication",
        )
        self._clients.add(client)
        writer = asyncio.create_task(self._write_updates(client))
        reader = asyncio.create_task(self._read_messages(client))
        try:
            done, _ = await asyncio.wait({reader, writer}, return_when=asyncio.FIRST_COMPLETED)
            for task in done:
                task.result()  # a drop's exception
        finally:
            self._clients.discard(client)
            writer.cancel()
            reader.cancel()
            await asyncio.gather(reader, writer, return_exceptions=True)
        log.info("%s disconnected", peer)

    async def _read_messages(self, client: _Client) -> None:
        conn, channel = client.conn, client.channel
        while True:
            data = await channel.recv()
            if not data:
                return
            events = conn.receive_data(data)
            channel.send(conn.data_to_send())
            # One update (at most 4 bytes a pixel) and the small answers to requests.
            if channel.buffered() > 4 * self._screen.width * self._screen.height + (1 << 20):
                raise _Drop("not reading what it is sent")
            for ev in events:
                if isinstance(ev, rfb.UpdateRequest):
                    area = (ev.x, ev.y, ev.w, ev.h)
                    if not ev.incremental:
                        client.region.add([area])
                    client.request = ev
                    client.wake.set()
                elif self.on_input is not None:
                    try:
                        self.on_input(ev)  # type: ignore[arg-type]
                    except Exception as e:
                        log.warning("on_input raised %r for %s", e, ev)

    async def _write_updates(self, client: _Client) -> None:
        conn, channel = client.conn, client.channel
        loop = asyncio.get_running_loop()
        while True:
            await client.wake.wait()
            client.wake.clear()
            req = client.request
            if req is None:
                continue
            if client.resize_to is not None:
                screen = client.resize_to
                message = conn.resize_message(screen.width, screen.height)
                client.resize_to = None
                client.request = None
            else:
                screen = self._screen
                # Everything that changed goes out, whatever part the request named: some
                # clients (vncdotool) go on asking for their first size after a change.
                rects = client.region.take((0, 0, screen.width, screen.height))
                if not rects:
                    continue
                client.request = None
                # Where input goes somewhere, a client that draws the pointer itself gets a dot.
                cursor = (
                    self.on_input is not None and not client.cursor_sent and conn.supports(rfb.ENC_CURSOR)
                )
                if sum(w * h for _, _, w, h in rects) <= INLINE_PIXELS:
                    encoded = self._encode(conn, screen, rects, cursor)
                else:
                    assert self._pool is not None
                    encoded = await loop.run_in_executor(
                        self._pool, self._encode, conn, screen, rects, cursor
                    )
                if encoded is None:  # resized meanwhile: the resize's own update comes next
                    client.request = req
                    continue
                message = encoded
                client.cursor_sent |= cursor
            channel.send(message)
            try:
                await asyncio.wait_for(channel.drain(), self.write_timeout)
            except TimeoutError:
                raise _Drop(f"took no update for {self.write_timeout:g} s") from None

    def _encode(
        self, conn: rfb.RfbConnection, screen: Screen, rects: list[Rect], cursor: bool = False
    ) -> bytes | None:
        with self._lock:  # pixels between frames, never half-drawn
            if screen is not self._screen:
                return None
            picture = np.asarray(screen)
            pieces = [(r, picture[r[1] : r[1] + r[3], r[0] : r[0] + r[2]].copy()) for r in rects]
        return conn.update_message(pieces, cursor=cursor)


def _peer_name(kind: str, writer: asyncio.StreamWriter) -> str:
    peer = writer.get_extra_info("peername")
    if isinstance(peer, tuple) and len(peer) >= 2:
        return f"{kind} client {peer[0]}:{peer[1]}"
    return f"{kind} client"


def password_from(file: str | None) -> bytes | None:
    """The password from `file` (its first line, without the line ending) or,
    without a file, from the environment variable CORVANE_VNC_PASSWORD."""
    if file is not None:
        with open(file, "rb") as f:
            line = f.readline(4096)
        return line.rstrip(b"\r\n")
    value = os.environ.get(PASSWORD_ENV)
    return value.encode() if value is not None else None
