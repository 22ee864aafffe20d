"""Peers that attack the live view, on loopback, each for seconds: what they
can make the server hold is bounded and they are dropped, half-open
connections never keep a viewer out, wrong passwords are not guessed at
speed, a flood of requests does not starve another viewer, and what they
send never forges a log line."""

import contextlib
import logging
import os
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("corvane.vnc")

from corvane.vnc import rfb  # noqa: E402
from corvane.vnc.server import VncServer  # noqa: E402
from rfbclient import ZRLE, Client, WebSocket, ws_frame  # noqa: E402
from test_serve import LOCAL, client_rgb, frames, wait_for  # noqa: E402


def rss():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def rfb_handshake(sock_like):
    """Up to and with ServerInit, by hand, over a socket or a WebSocket."""

    def read(n):
        out = b""
        while len(out) < n:
            chunk = sock_like.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    assert read(12) == b"RFB 003.008\n"
    sock_like.sendall(b"RFB 003.008\n")
    assert read(2) == b"\x01\x01"
    sock_like.sendall(b"\x01")
    assert read(4) == b"\0\0\0\0"
    sock_like.sendall(b"\x01")
    (n,) = struct.unpack(">I", read(24)[20:])
    read(n)


# -- what a peer can make the server hold


def _flood(send, stop):
    with contextlib.suppress(OSError):
        while not stop.is_set():
            send()


@pytest.mark.parametrize(
    "flood", ["pings before the RFB handshake", "pings after it", "SetDesktopSize replies"]
)
def test_a_peer_that_never_reads_is_dropped_with_its_memory_bounded(caplog, flood):
    caplog.set_level(logging.INFO, "corvane.serve")
    w, h = 1024, 768
    with VncServer(w, h, vnc=LOCAL, web=LOCAL, write_timeout=0.5, handshake_timeout=30) as server:
        if flood.startswith("pings"):
            peer = WebSocket(*server.web_address, timeout=2)
            if flood == "pings after it":
                rfb_handshake(peer)
            batch = ws_frame(9, b"p" * 125) * 500
            sock = peer.sock
        else:
            sock = socket.create_connection(server.vnc_address, timeout=2)
            rfb_handshake(sock)
            batch = (b"\xfb\0\x00\x01\x00\x01\x01\0" + bytes(16)) * 2000
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stop = threading.Event()
        sender = threading.Thread(target=_flood, args=(lambda: sock.sendall(batch), stop))
        before, peak = rss(), 0
        sender.start()
        try:
            end = time.monotonic() + 10
            while not any("dropped" in m for m in messages(caplog)) and time.monotonic() < end:
                peak = max(peak, rss())
                time.sleep(0.02)
            # Meanwhile a viewer is served as ever.
            c = Client(*server.vnc_address, timeout=5)
            c.request()
            c.read_update()
            c.close()
        finally:
            stop.set()
            sock.close()
            sender.join(5)
    drops = [m for m in messages(caplog) if "dropped" in m]
    assert len(drops) == 1, messages(caplog)
    # It stopped being read while its answers waited, so it never reached the output bound:
    # it was dropped for taking nothing.
    assert "took nothing sent to it for 0.5 s" in drops[0], drops
    # One bound per connection, of a few megabytes here; unbounded, this grew by hundreds.
    # (AddressSanitizer keeps freed memory in quarantine, so there the figure says nothing.)
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert peak - before < 48 << 20, (before, peak)


def test_input_is_read_while_a_large_update_drains():
    events = []
    w, h = 3000, 2000
    with VncServer(w, h, vnc=LOCAL, on_input=events.append) as server:
        c = Client(*server.vnc_address, timeout=5)
        try:
            c.set_encodings(0)  # Raw: 24 MB, far more than the sockets hold unread
            c.request()
            time.sleep(0.2)  # the update is on its way, and the client reads none of it yet
            for n, key in enumerate((0x41, 0x42), 1):  # each read after the update was queued
                c.sock.sendall(struct.pack(">BBxxI", 4, 1, key))
                wait_for(lambda n=n: len(events) == n, 3)
            c.read_update()
            assert client_rgb(c) == server.screen.tobytes()
        finally:
            c.close()
    assert events == [rfb.KeyEvent(True, 0x41), rfb.KeyEvent(True, 0x42)]


def test_the_output_bound_counts_everything_queued():
    from corvane.vnc.session import Channel, Drop

    class Transport:
        queued, aborted = 0, False

        def get_write_buffer_size(self):
            return self.queued

        def abort(self):
            self.aborted = True

    class Writer:
        transport = Transport()

        def write(self, data):
            self.transport.queued += len(data)

    writer = Writer()
    channel = Channel(None, writer, 1.0)
    channel.limit = 100
    channel.send(b"u" * 60)  # an update
    channel._write(b"p" * 40)  # a pong: the same bound
    with pytest.raises(Drop, match="101 bytes waiting to be sent"):
        channel.send(b"x")
    assert writer.transport.aborted  # freed at once, not drained


# -- half-open connections


@pytest.mark.parametrize("port", ["vnc", "web"])
def test_a_viewer_gets_in_past_300_half_open_connections(caplog, port):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(64, 32, vnc=LOCAL, web=LOCAL) as server:
        server.push_out_after = 0.2
        server.apply(frames(64, 32, [0])[0])
        address = server.vnc_address if port == "vnc" else server.web_address
        half_open = []
        try:
            for _ in range(300):
                s = socket.create_connection(address, timeout=5)
                s.sendall(b"R" if port == "vnc" else b"G")  # the first byte of a handshake, no more
                half_open.append(s)
            time.sleep(0.3)  # they have been stalling for a while
            start = time.monotonic()
            c = Client(*address, timeout=5, websocket=port == "web")
            c.request()
            c.read_update()
            took = time.monotonic() - start
            assert client_rgb(c) == server.screen.tobytes()
            c.close()
        finally:
            for s in half_open:
                s.close()
    print(f"{port}: a viewer got in and had its first update in {took * 1e3:.0f} ms")
    assert took < 2.0
    log = messages(caplog)
    refused = sum(f"refused: already {server.max_pending} connections in their handshake" in m for m in log)
    pushed = sum("others were waiting" in m for m in log)
    # Past the cap each arrival was refused or pushed out a stalled one; the viewer did too.
    assert refused + pushed == 300 - server.max_pending + 1 and pushed >= 1, (refused, pushed)


def test_viewers_arriving_together_are_not_pushed_out(caplog):
    # A crowd arriving at once is not taken for stalled handshakes: past the cap a newcomer
    # is refused at once, and no viewer that had begun is dropped halfway.
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(64, 32, vnc=LOCAL, max_pending=4) as server:
        server.apply(frames(64, 32, [0])[0])
        results = []

        def view():
            try:
                c = Client(*server.vnc_address, timeout=5)
                c.request()
                c.read_update()
                c.close()
                results.append(client_rgb(c) == server.screen.tobytes())
            except (OSError, EOFError):
                results.append("refused")

        threads = [threading.Thread(target=view) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
    log = messages(caplog)
    assert not any("others were waiting" in m for m in log)
    assert results.count(True) >= 4 and set(results) <= {True, "refused"}
    assert results.count("refused") == sum("connections in their handshake" in m for m in log)


def test_half_open_connections_end_at_the_handshake_deadline(caplog):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(64, 32, vnc=LOCAL, web=LOCAL, handshake_timeout=0.3) as server:
        socks = [socket.create_connection(a, timeout=5) for a in (server.vnc_address, server.web_address)]
        try:
            socks[1].sendall(b"GET / HTTP/1.1\r\n")  # a request head that never ends
            for s in socks:
                s.settimeout(3)
                with contextlib.suppress(ConnectionError):
                    while s.recv(4096):
                        pass  # the server's version, then the close
        finally:
            for s in socks:
                s.close()
    drops = [m for m in messages(caplog) if "handshake not done within 0.3 s" in m]
    assert len(drops) == 2, messages(caplog)


# -- guessing the password


@pytest.mark.parametrize(
    "steps, refusals",
    [
        # (seconds waited, then failures) -> refusal each failure starts
        ([(0, 4)], [0, 0, 0, 0]),
        ([(0, 5)], [0, 0, 0, 0, 10]),
        ([(0, 5), (10, 1), (20, 1), (40, 1)], [0, 0, 0, 0, 10, 20, 40, 80]),
        ([(0, 5), (10, 1), (3600, 1)], [0, 0, 0, 0, 10, 20, 40]),  # doubling goes on while it fails
    ],
)
def test_backoff_doubles_per_address(steps, refusals):
    now = [0.0]
    backoff = rfb.Backoff(clock=lambda: now[0])
    got = []
    for wait, failures in steps:
        now[0] += wait
        assert backoff.refused_for("a") == 0
        for _ in range(failures):
            got.append(backoff.failed("a"))
    assert got == refusals
    assert backoff.refused_for("b") == 0  # other addresses are unaffected
    backoff.succeeded("a")
    assert backoff.refused_for("a") == 0 and backoff.failed("a") == 0  # a right password forgets


def test_backoff_table_is_bounded():
    backoff = rfb.Backoff(size=8, clock=lambda: 0.0)
    for i in range(100):
        for _ in range(5):
            backoff.failed(f"10.0.0.{i}")
    assert len(backoff._table) == 8 and backoff.refused_for("10.0.0.99") == 10


def test_wrong_passwords_refuse_the_address_not_others(caplog):
    pytest.importorskip("cryptography")
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(64, 32, vnc=LOCAL, password="pw") as server:
        server.backoff = rfb.Backoff(first=0.5)
        address = server.vnc_address
        for _ in range(5):
            with pytest.raises(PermissionError, match="wrong password"):
                Client(*address, password=b"guess", timeout=5)
        for password in (b"guess", b"pw"):  # refused before any challenge, the right password too
            with pytest.raises(PermissionError, match="too many wrong passwords"):
                Client(*address, password=password, timeout=5)
        other = Client(*address, password=b"pw", timeout=5, source="127.0.0.2")
        other.close()
        wait_for(lambda: server.backoff.refused_for("127.0.0.1") == 0, 5)
        Client(*address, password=b"pw", timeout=5).close()
    log = messages(caplog)
    assert sum("refused for 0.5 s after 5 wrong passwords" in m for m in log) == 1, log
    assert sum("wrong password" in m and "dropped" in m for m in log) == 5
    assert not any("pw" in m.split(":")[-1].split() for m in log)


# -- requests


def test_update_request_in_the_packet_of_client_init():
    with VncServer(48, 32, vnc=LOCAL) as server:
        server.apply(frames(48, 32, [0])[0])
        with socket.create_connection(server.vnc_address, timeout=5) as s:
            assert s.recv(12) == b"RFB 003.008\n"
            s.sendall(b"RFB 003.008\n")
            assert s.recv(2) == b"\x01\x01"
            s.sendall(b"\x01")
            assert s.recv(4) == b"\0\0\0\0"
            s.sendall(b"\x01" + struct.pack(">BBHHHH", 3, 0, 0, 0, 48, 32))
            data = b""
            while len(data) < 24 + 7 + 4 + 12 + 48 * 32 * 4:
                chunk = s.recv(65536)
                assert chunk, "closed"
                data += chunk
    assert data[31:35] == b"\0\0\0\x01"  # ServerInit, then an update of one rectangle


def test_a_request_flood_does_not_starve_another_viewer():
    w, h = 1024, 768
    fs = frames(w, h, [0] + [1 + k % 20 for k in range(30)])  # 15 frames alone, 15 flooded
    stop = threading.Event()

    flooders = []

    def flooder(port):
        c = Client("127.0.0.1", port, timeout=5)
        flooders.append(c)
        c.set_encodings(ZRLE)
        request = struct.pack(">BBHHHH", 3, 0, 0, 0, w, h) * 10000

        def drain():
            with contextlib.suppress(OSError):
                while c.sock.recv(1 << 20):
                    pass

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            with contextlib.suppress(OSError):
                while not stop.is_set():
                    c.sock.sendall(request)
        finally:
            reader.join(5)
            c.close()

    def watch(good, frames):
        start = time.monotonic()
        for f in frames:  # 20 frames a second, the viewer asking after each update
            server.apply(f)
            good.request(incremental=True)
            good.read_update()
            time.sleep(0.05)
        return time.monotonic() - start

    with VncServer(w, h, vnc=LOCAL) as server:
        server.apply(fs[0])
        good = Client(*server.vnc_address, timeout=5)
        threads = [threading.Thread(target=flooder, args=(server.vnc_address[1],)) for _ in range(6)]
        try:
            good.set_encodings(ZRLE)
            good.request()
            good.read_update()
            alone = watch(good, fs[1:16])
            for t in threads:
                t.start()
            wait_for(lambda: server.clients == 7)
            flooded = watch(good, fs[16:])
            good.request()
            good.read_update()
            assert client_rgb(good) == server.screen.tobytes()
        finally:
            stop.set()
            for c in flooders:  # unblocks a send the server no longer reads
                with contextlib.suppress(OSError):
                    c.sock.shutdown(socket.SHUT_RDWR)
            for t in threads:
                if t.is_alive():
                    t.join(5)
            good.close()
    # Every frame reached the viewer, at no less than half its pace alone (bench/serve_hostile.py
    # measures the ratio, about 1). Starved, the flooded frames took ten times as long.
    assert flooded < 2 * alone, (alone, flooded)


# -- what reaches the log and the peer


@pytest.mark.parametrize(
    "head, status",
    [
        (b"GET /a\nforged:line HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /\x85forged\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET\x85 / HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /%0aforged'\" HTTP/1.1\r\nHost: x\r\n\r\n", b"404"),
        (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", b"405"),
        (b"PUT /websockify HTTP/1.1\r\nHost: x\r\n\r\n", b"405"),
    ],
)
def test_http_log_lines_are_escaped(caplog, head, status):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(8, 8, vnc=None, web=LOCAL) as server:
        with socket.create_connection(server.web_address, timeout=5) as s:
            s.sendall(head)
            reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 " + status), reply
    for m in messages(caplog):
        assert m.isascii() and m.isprintable(), m


def test_request_description_is_escaped():
    # What h11 lets through is printable already; the description escapes whatever it is given.
    from corvane.vnc.http import Request

    text = Request("GE\nT", "/\x85a\r\nforged: \x1b[2J\u2028").describe()
    assert text.isascii() and text.isprintable() and "forged" in text


@pytest.mark.parametrize(
    "frame, code",
    [
        (ws_frame(2, b"RFB 003.008\n", mask=b""), 1002),  # unmasked
        (ws_frame(9, b"p", fin=False), 1002),  # a fragmented control frame
        (ws_frame(2, b"x", rsv=0x40), 1002),  # a reserved bit
        (ws_frame(3, b""), 1002),  # an unknown opcode
        (ws_frame(1, b"\xff\xfe"), 1007),  # text that is not UTF-8
        (bytes((0x82, 0xFE, 0, 5)) + b"mask" + b"hello", 1002),  # a 16-bit length for 5 bytes
    ],
)
def test_websocket_protocol_errors_send_a_close_frame(caplog, frame, code):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(8, 8, vnc=None, web=LOCAL) as server:
        ws = WebSocket(*server.web_address, timeout=5)
        try:
            ws.sock.sendall(frame)
            got = []
            with contextlib.suppress(EOFError, ConnectionError):
                while True:
                    got.append(ws.next_frame())
        finally:
            ws.close()
    assert got[-1][:2] == (8, struct.pack(">H", code)), got
    assert any("dropped: WebSocket" in m for m in messages(caplog)), messages(caplog)
