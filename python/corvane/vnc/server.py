"""`VncServer`: a `Screen` that frames update, served over RFB and to a browser.

This is the asyncio shell: the listeners, admission (the caps on connections
and the password back-off), the HTTP exchange up to the WebSocket upgrade,
and the encode pool. The protocols themselves are sans-I/O (`rfb`, `http`,
`websocket`); one client's session is `session.Session`.

One asyncio event loop serves every client, in a thread of its own (`start`,
or `with`) or in the caller's loop (`await astart()`, or `async with`).
`apply` decodes a frame on the caller's thread and only hands the damage to
the loop, so it never waits for a client. The pixels of an update are copied
under the server's lock; large updates are encoded on a small thread pool,
so the loop keeps reading clients.

Limits: a connection that has not finished its handshake (RFB up to
ServerInit, or an HTTP request head) is half-open: at most `max_pending` of
them at once (a new one pushes out the oldest once that has been half-open
for `push_out_after` seconds, so connections that stall cannot keep a viewer
out) and each for at most `handshake_timeout` seconds; at most `max_clients`
established clients; what waits to be sent to a client is bounded (see
`session`); a client that takes nothing for `write_timeout` seconds is
dropped; after `Backoff.tries` wrong passwords from one address, that address
is refused for a while. Every drop is one log line on the logger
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
import time
from collections.abc import Callable, Iterable
from typing import Self

import numpy as np

from ..screen import Screen
from . import http, rfb, websocket
from .session import Channel, Drop, Session, WebSocketChannel

__all__ = ["PASSWORD_ENV", "VncServer", "is_loopback", "parse_address", "password_from"]

log = logging.getLogger("corvane.serve")

PASSWORD_ENV = "CORVANE_VNC_PASSWORD"
# Updates of up to this many pixels are encoded on the loop itself (a few milliseconds at
# most): the hop to a pool thread and back would cost more than it saves.
INLINE_PIXELS = 1 << 16

InputEvent = rfb.KeyEvent | rfb.PointerEvent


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


def password_from(file: str | None) -> bytes | None:
    """The password from `file` (its first line, without the line ending) or,
    without a file, from the environment variable CORVANE_VNC_PASSWORD."""
    if file is not None:
        with open(file, "rb") as f:
            line = f.readline(4096)
        return line.rstrip(b"\r\n")
    value = os.environ.get(PASSWORD_ENV)
    return value.encode() if value is not None else None


class _Pending:
    """A connection that has not finished its handshake."""

    def __init__(self, task: asyncio.Task[None], channel: Channel) -> None:
        self.task = task
        self.channel = channel
        self.since = time.monotonic()
        self.pushed_out = False


class VncServer:
    """Serves a `Screen` of `width` x `height` to VNC clients and browsers.

    ``vnc`` and ``web`` are the addresses to listen on ("HOST:PORT" or
    (host, port); port 0 picks a free one, see `vnc_address` and
    `web_address`); ``web=None`` (the default) serves no page, ``vnc=None``
    no plain RFB port. An address other than loopback needs a ``password``
    (VNC Authentication, of which only the first 8 bytes count) unless
    ``insecure`` is true. ``on_input`` receives every `KeyEvent` and
    `PointerEvent` on the loop's thread; without it input is dropped.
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
        max_pending: int = 64,
        max_cut_text: int = rfb.DEFAULT_MAX_CUT_TEXT,
    ) -> None:
        rfb.check_size(width, height)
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
        self.max_pending = max_pending
        self.push_out_after = 1.0
        self.max_cut_text = max_cut_text
        self.backoff = rfb.Backoff()
        self._screen = Screen(width, height)
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._servers: list[asyncio.Server] = []
        self._handlers: set[asyncio.Task[None]] = set()
        self._pending: dict[asyncio.Task[None], _Pending] = {}
        self._sessions: set[Session] = set()
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        self._thread: threading.Thread | None = None
        self._stop: asyncio.Event | None = None
        self._web_files: http.WebFiles | None = None
        self.vnc_address: tuple[str, int] | None = None
        self.web_address: tuple[str, int] | None = None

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
        return len(self._sessions)

    def apply(self, frame: bytes | bytearray | memoryview) -> list[tuple[int, int, int, int]]:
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
        rfb.check_size(width, height)
        screen = Screen(width, height)
        with self._lock:
            self._screen = screen
        self._call_in_loop(self._on_resize, screen)

    def _call_in_loop(self, callback: Callable[..., None], *args: object) -> None:
        loop = self._loop
        if loop is not None:
            with contextlib.suppress(RuntimeError):  # the loop closed meanwhile: nobody to tell
                loop.call_soon_threadsafe(callback, *args)

    def _on_damage(self, screen: Screen, damage: list[tuple[int, int, int, int]]) -> None:
        if screen is not self._screen:
            return  # resized since; the new screen is all new anyway
        for session in self._sessions:
            session.damaged(damage)

    def _on_resize(self, screen: Screen) -> None:
        for session in self._sessions:
            session.resized(screen)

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
                self._web_files = http.WebFiles()
                s = await asyncio.start_server(self._on_web, *self._web_addr)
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

    # -- admission

    async def _on_vnc(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        channel = Channel(reader, writer, self.write_timeout)
        await self._guarded(
            "vnc", writer, channel, self._serve_rfb(channel, writer, _peer_name("vnc", writer))
        )

    async def _on_web(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        channel = Channel(reader, writer, self.write_timeout)
        await self._guarded("web", writer, channel, self._serve_http(reader, writer, channel))

    async def _guarded(self, kind: str, writer: asyncio.StreamWriter, channel: Channel, body: object) -> None:
        """Runs one connection's handler: each ends in at most one log line."""
        peer = _peer_name(kind, writer)
        task = asyncio.current_task()
        assert task is not None
        self._handlers.add(task)
        pending = _Pending(task, channel)
        closed = False
        try:
            if not self._admit(pending):
                body.close()  # type: ignore[attr-defined]
                raise Drop(f"refused: already {self.max_pending} connections in their handshake")
            if len(self._sessions) >= self.max_clients:
                body.close()  # type: ignore[attr-defined]
                raise Drop(f"refused: already {self.max_clients} clients")
            async with asyncio.timeout(self.handshake_timeout):
                session_events = await body  # type: ignore[misc]
            if session_events is not None:
                session, events = session_events
                self._pending.pop(task, None)
                await self._run_session(session, events)
        except Drop as e:
            log.warning("%s dropped: %s", peer, e)
        except rfb.Refused:
            log.debug("%s refused: its address is refused after wrong passwords", peer)
        except rfb.AuthenticationFailed as e:
            self._failed_password(writer, peer, e)
        except rfb.ProtocolError as e:
            log.warning("%s dropped: %s", peer, e)
        except TimeoutError:
            log.warning("%s dropped: handshake not done within %g s", peer, self.handshake_timeout)
            closed = True
            channel.abort()
        except (ConnectionError, asyncio.IncompleteReadError):
            log.info("%s disconnected", peer)
        except asyncio.CancelledError:
            if pending.pushed_out:
                log.warning(
                    "%s dropped: handshake stalled past %g s while %d others were waiting",
                    peer,
                    self.push_out_after,
                    self.max_pending,
                )
            closed = True
            channel.abort()
        except Exception as e:
            log.warning("%s dropped: internal error: %r", peer, e)
        finally:
            self._pending.pop(task, None)
            self._handlers.discard(task)
            if not closed:
                await _close(channel)

    def _admit(self, pending: _Pending) -> bool:
        """Counts a new half-open connection, or refuses it (False). When
        there are `max_pending` already, the oldest makes room if it has been
        half-open for `push_out_after` seconds: a handshake that slow is a
        stalled one, while a crowd of viewers arriving at once all keep theirs."""
        if len(self._pending) >= self.max_pending:
            oldest = next(iter(self._pending.values()))
            if time.monotonic() - oldest.since < self.push_out_after:
                return False
            del self._pending[oldest.task]
            oldest.pushed_out = True
            oldest.task.cancel()
        self._pending[pending.task] = pending
        return True

    def _failed_password(self, writer: asyncio.StreamWriter, peer: str, error: Exception) -> None:
        address = _peer_address(writer)
        refused = self.backoff.failed(address)
        log.warning("%s dropped: %s", peer, error)
        if refused:
            log.warning("%s refused for %g s after %d wrong passwords", address, refused, self.backoff.tries)

    async def _run_session(self, session: Session, events: list[rfb.Event]) -> None:
        conn = session.conn
        assert conn.version is not None
        log.info(
            "%s connected: RFB %d.%d, %s",
            session.peer,
            *conn.version,
            "VNC Authentication" if self._password is not None else "no authentication",
        )
        self._sessions.add(session)
        try:
            await session.run(events)
        finally:
            self._sessions.discard(session)
        log.info("%s disconnected", session.peer)

    # -- handshakes (within handshake_timeout; each returns the session to run, or None)

    async def _serve_http(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, channel: Channel
    ) -> tuple[Session, list[rfb.Event]] | None:
        peer = _peer_name("web", writer)
        assert self._web_files is not None and self.web_address is not None
        requests = http.RequestReader()
        try:
            request = None
            while request is None:
                data = await reader.read(http.MAX_HEAD + 1)
                request = requests.receive_data(data)
                if not data and request is None:
                    return None
            if request.path != "/websockify":
                channel.send(self._web_files.serve(request, requests))
                return None
            own = self.web_address
            allowed = http.origin_allowed(request, own, self._allow_origins, is_loopback(own[0]))
            response, trailing = requests.switch(websocket.accept(request, allowed))
        except http.HttpError as e:
            channel.send(requests.refuse(e))
            if e.status in (404, 405):
                log.info("%s: %s", peer, e)
                return None
            raise Drop(str(e)) from None
        channel.send(response)
        ws = WebSocketChannel(reader, writer, self.write_timeout, trailing)
        return await self._serve_rfb(ws, writer, peer)

    async def _serve_rfb(
        self, channel: Channel, writer: asyncio.StreamWriter, peer: str
    ) -> tuple[Session, list[rfb.Event]]:
        screen = self._screen
        address = _peer_address(writer)
        refused = self.backoff.refused_for(address) if self._password is not None else 0
        conn = rfb.RfbConnection(
            screen.width,
            screen.height,
            password=self._password,
            name=self.name,
            max_cut_text=self.max_cut_text,
            refuse=f"too many wrong passwords: try again in {refused:.0f} s" if refused else None,
        )
        channel.send(conn.data_to_send())
        events: list[rfb.Event] = []
        while not conn.established:
            data = await channel.recv()
            if not data:
                raise Drop("closed during the handshake")
            try:
                events += conn.receive_data(data)
            finally:
                channel.send(conn.data_to_send())
        if self._password is not None:
            self.backoff.succeeded(address)
        if len(self._sessions) >= self.max_clients:
            raise Drop(f"refused: already {self.max_clients} clients")
        session = Session(
            conn,
            channel,
            peer,
            screen,
            on_input=self.on_input,
            encode=self._encode,
            current_screen=lambda: self._screen,
        )
        if self._screen is not screen:
            session.resized(self._screen)
        return session, events

    # -- encoding

    async def _encode(
        self, session: Session, screen: Screen, rects: list[rfb.Rect], cursor: bool
    ) -> bytes | None:
        """The update, or None when the screen was resized meanwhile."""
        if sum(r.w * r.h for r in rects) <= INLINE_PIXELS:
            return self._encode_now(session.conn, screen, rects, cursor)
        assert self._pool is not None
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, self._encode_now, session.conn, screen, rects, cursor)

    def _encode_now(
        self, conn: rfb.RfbConnection, screen: Screen, rects: list[rfb.Rect], cursor: bool
    ) -> bytes | None:
        with self._lock:  # pixels between frames, never half-drawn
            if screen is not self._screen:
                return None
            picture = np.asarray(screen)
            pieces = [(r, picture[r.y : r.y + r.h, r.x : r.x + r.w].copy()) for r in rects]
        return conn.update_message(pieces, cursor=cursor)


async def _close(channel: Channel) -> None:
    """Closes a connection, letting its last bytes (a refusal's reason) go for a moment."""
    channel.close()
    if channel.buffered():
        try:
            await asyncio.wait_for(channel.wait_closed(), 1.0)
        except (TimeoutError, asyncio.CancelledError, ConnectionError):
            channel.abort()


def _peer_address(writer: asyncio.StreamWriter) -> str:
    peer = writer.get_extra_info("peername")
    return str(peer[0]) if isinstance(peer, tuple) and peer else "?"


def _peer_name(kind: str, writer: asyncio.StreamWriter) -> str:
    peer = writer.get_extra_info("peername")
    if isinstance(peer, tuple) and len(peer) >= 2:
        return f"{kind} client {peer[0]}:{peer[1]}"
    return f"{kind} client"
