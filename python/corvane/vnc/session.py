"""One client's connection, in asyncio: its channel (a TCP stream, or a
WebSocket over one) with the bound on what waits to be sent, and the session
that reads its messages and writes its updates.

What is queued for a peer (updates, the small answers to its messages, pongs
and close frames alike) counts against one bound per connection; past it the
peer is dropped and its buffer freed at once. While more than `LOW_WATER`
bytes wait besides the update on its way, the peer's next bytes are not
read: a peer that sends but does not read (pings, requests) stops being
read, so it cannot make the server queue more, and is dropped when nothing
drains for `write_timeout` seconds; a viewer's keys are read while a large
update drains to it.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections.abc import Callable
from typing import TYPE_CHECKING

from . import rfb, websocket
from .damage import DamageRegion

if TYPE_CHECKING:
    from ..screen import Screen

__all__ = ["LOW_WATER", "Channel", "Drop", "Session", "WebSocketChannel"]

log = logging.getLogger("corvane.serve")

LOW_WATER = 1 << 16
READ_SIZE = 1 << 16


class Drop(Exception):
    """Ends a connection with the reason that its one log line gives."""


class Channel:
    """A TCP connection as a byte stream, with an output bound."""

    def __init__(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, write_timeout: float
    ) -> None:
        self._reader, self._writer = reader, writer
        self.write_timeout = write_timeout
        self.limit = 1 << 20
        # The bytes of the update on its way, which do not count as answers waiting: a
        # client's keys are read while a large update drains to it.
        self.in_flight = 0

    def buffered(self) -> int:
        return self._writer.transport.get_write_buffer_size()

    async def _read(self) -> bytes:
        # Not a byte more is read while answers wait: that is what bounds them.
        while self.buffered() > LOW_WATER + self.in_flight:
            await self.drain()
        data = await self._reader.read(READ_SIZE)
        await asyncio.sleep(0)  # a peer with data always buffered must not hold the loop
        return data

    async def recv(self) -> bytes:
        """The next bytes of the stream; b"" when the peer closed."""
        return await self._read()

    def send(self, data: bytes) -> None:
        self._write(data)

    def _write(self, data: bytes) -> None:
        if not data:
            return
        queued = self.buffered() + len(data)
        if queued > self.limit:
            self.abort()
            raise Drop(f"{queued} bytes waiting to be sent (at most {self.limit})")
        self._writer.write(data)

    async def drain(self) -> None:
        try:
            await asyncio.wait_for(self._writer.drain(), self.write_timeout)
        except TimeoutError:
            self.abort()
            raise Drop(f"took nothing sent to it for {self.write_timeout:g} s") from None

    def close(self) -> None:
        """Closes once what is queued has gone (or `abort` frees it)."""
        self._writer.close()

    async def wait_closed(self) -> None:
        await self._writer.wait_closed()

    def abort(self) -> None:
        """Closes now, dropping what is queued."""
        self._writer.transport.abort()


class WebSocketChannel(Channel):
    """RFB over an open WebSocket: a byte stream of binary frames."""

    def __init__(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        write_timeout: float,
        trailing: bytes = b"",
    ) -> None:
        super().__init__(reader, writer, write_timeout)
        self._ws = websocket.WebSocketStream()
        self._pending = trailing

    async def recv(self) -> bytes:
        while True:
            if self._pending:
                data, self._pending = self._pending, b""
            else:
                data = await self._read()
            if not data:
                return b""
            try:
                payload = self._ws.receive_data(data)
            except websocket.WebSocketError as e:
                with contextlib.suppress(Drop):
                    self._write(self._ws.data_to_send())
                raise rfb.ProtocolError(f"WebSocket: {e}") from None
            self._write(self._ws.data_to_send())
            if self._ws.closed:
                return b""
            if payload:
                return payload

    def send(self, data: bytes) -> None:
        self._write(self._ws.send(data))

    def close(self) -> None:
        with contextlib.suppress(Drop):
            self._write(self._ws.close())
        super().close()


class Session:
    """One established client: reads its messages, sends it updates.

    The client keeps the region changed since its last update, not a queue of
    frames, and gets an update only when it asks: a slow client gets fewer,
    larger updates and holds at most one encoded picture. Requests waiting
    for an update merge into one, so a client that floods requests has one
    update at a time encoded for it, like any other.
    """

    def __init__(
        self,
        conn: rfb.RfbConnection,
        channel: Channel,
        peer: str,
        screen: Screen,
        *,
        on_input: Callable[[rfb.KeyEvent | rfb.PointerEvent], object] | None,
        encode: Callable[[Session, Screen, list[rfb.Rect], bool], object],
        current_screen: Callable[[], Screen],
    ) -> None:
        self.conn = conn
        self.channel = channel
        self.peer = peer
        self.region = DamageRegion(screen.width, screen.height)
        self.request: rfb.UpdateRequest | None = None
        self.resize_to: Screen | None = None
        self.cursor_sent = False
        self.wake = asyncio.Event()
        self._on_input = on_input
        self._encode = encode
        self._screen = current_screen
        channel.limit = output_limit(screen.width, screen.height)

    def damaged(self, damage: list[tuple[int, int, int, int]]) -> None:
        self.region.add(damage)
        self.wake.set()

    def resized(self, screen: Screen) -> None:
        self.resize_to = screen
        self.region = DamageRegion(screen.width, screen.height, full=True)
        self.channel.limit = max(self.channel.limit, output_limit(screen.width, screen.height))
        self.wake.set()

    async def run(self, first_events: list[rfb.Event]) -> None:
        """Serves the client until it leaves (returns) or is dropped (raises)."""
        self.handle(first_events)
        writer = asyncio.create_task(self._write_updates())
        reader = asyncio.create_task(self._read_messages())
        try:
            done, _ = await asyncio.wait({reader, writer}, return_when=asyncio.FIRST_COMPLETED)
            for task in done:
                task.result()  # a drop's exception
        finally:
            writer.cancel()
            reader.cancel()
            await asyncio.gather(reader, writer, return_exceptions=True)

    def handle(self, events: list[rfb.Event]) -> None:
        for ev in events:
            if isinstance(ev, rfb.UpdateRequest):
                if not ev.incremental:
                    self.region.add([ev.area])
                self.request = ev if self.request is None else self.request.merge(ev)
                self.wake.set()
            elif self._on_input is not None:
                try:
                    self._on_input(ev)
                except Exception as e:
                    log.warning("on_input raised %r for %s", e, ev)

    async def _read_messages(self) -> None:
        conn, channel = self.conn, self.channel
        while True:
            data = await channel.recv()
            if not data:
                return
            events = conn.receive_data(data)
            channel.send(conn.data_to_send())
            self.handle(events)

    async def _write_updates(self) -> None:
        conn, channel = self.conn, self.channel
        while True:
            await self.wake.wait()
            self.wake.clear()
            if self.request is None:
                continue
            if self.resize_to is not None:
                screen = self.resize_to
                message = conn.resize_message(screen.width, screen.height)
                self.resize_to = None
                self.request = None
            else:
                screen = self._screen()
                # Everything that changed goes out, whatever part the request named: some
                # clients (vncdotool) go on asking for their first size after a change.
                rects = self.region.take((0, 0, screen.width, screen.height))
                if not rects:
                    continue
                req, self.request = self.request, None
                # Where input goes somewhere, a client that draws the pointer itself gets a dot.
                cursor = self._on_input is not None and not self.cursor_sent
                encoded = await self._encode(self, screen, rects, cursor)  # type: ignore[misc]
                if encoded is None:  # resized meanwhile: the resize's own update comes next
                    self.request = req if self.request is None else req.merge(self.request)
                    self.region.add(rects)
                    self.wake.set()
                    continue
                message = encoded
                self.cursor_sent |= cursor
            channel.send(message)
            channel.in_flight = len(message)
            try:
                await channel.drain()
            finally:
                channel.in_flight = 0


def output_limit(width: int, height: int) -> int:
    """What may wait to be sent to one client: one update of the whole screen
    in the widest pixel format (4 bytes a pixel) and its encodings' overhead,
    and 1 MiB of small answers."""
    return 4 * width * height + width * height // 16 + (1 << 20)
