"""VncServer on loopback sockets with the tests' own RFB client: updates
follow the frames, input reaches the callback, size changes, bad clients are
dropped with one log line while the next is served; the WebSocket layer and
the page; `corvane serve` as a command."""

import asyncio
import logging
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

np = pytest.importorskip("numpy")
server_mod = pytest.importorskip("corvane.vnc.server")

import corvane  # noqa: E402
from corvane.vnc import http as vnc_http  # noqa: E402
from corvane.vnc import rfb, websocket  # noqa: E402
from corvane.vnc.damage import DamageRegion  # noqa: E402
from corvane.vnc.server import VncServer  # noqa: E402
from rfbclient import CURSOR, DESKTOP_SIZE, RAW, TIGHT, ZRLE, Client, Format  # noqa: E402

LOCAL = ("127.0.0.1", 0)


def picture(w, h, seed):
    rng = np.random.default_rng(seed)
    pic = np.repeat(np.repeat(rng.integers(0, 256, (h // 16 + 1, w // 16 + 1, 3), np.uint8), 16, 0), 16, 1)
    return np.ascontiguousarray(pic[:h, :w])


def frames(w, h, seeds):
    """A first frame, then updates that change a few macroblocks each."""
    out, prev = [], None
    for s in seeds:
        pic = picture(w, h, 0)
        if s:
            pic[16 * s : 16 * s + 32, 32:80] = picture(48, 32, s)
        out.append(corvane.encode_frame(pic, w, h, previous=prev))
        prev = pic
    return out


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("timed out")
        time.sleep(0.01)


def client_rgb(client):
    return client.decoder.fmt.to_rgb(client.decoder.values).tobytes()


@pytest.mark.parametrize(
    "rects, take, expect",
    [
        ([(0, 0, 1, 1)], (0, 0, 100, 50), [(0, 0, 16, 16)]),
        ([(16, 0, 16, 16), (32, 0, 8, 8), (16, 16, 32, 16)], (0, 0, 100, 50), [(16, 0, 32, 32)]),
        ([(0, 0, 16, 16), (48, 0, 16, 16)], (0, 0, 100, 50), [(0, 0, 16, 16), (48, 0, 16, 16)]),
        ([(90, 40, 50, 50)], (0, 0, 100, 50), [(80, 32, 20, 18)]),  # clipped to the 100x50 screen
        ([(0, 0, 100, 50)], (20, 20, 10, 10), [(16, 16, 16, 16)]),  # only cells meeting the area
        ([(-5, -5, 3, 3), (200, 0, 5, 5)], (0, 0, 100, 50), []),
    ],
)
def test_damage_region(rects, take, expect):
    region = DamageRegion(100, 50)
    region.add(rects)
    assert region.take(take) == expect
    assert region.take(take) == []


def test_damage_region_many_rects_become_one():
    region = DamageRegion(2048, 2048)
    region.add((x, y, 1, 1) for x in range(0, 2048, 32) for y in range(0, 2048, 64))
    assert region.take((0, 0, 2048, 2048)) == [(0, 0, 2032, 2000)]
    assert not region


@pytest.mark.parametrize("encoding", [RAW, ZRLE, TIGHT], ids=["Raw", "ZRLE", "Tight"])
def test_updates_follow_frames_and_input_reaches_the_callback(encoding):
    events = []
    w, h = 200, 120
    fs = frames(w, h, [0, 1, 3, 5])
    with VncServer(w, h, vnc=LOCAL, on_input=events.append) as server:
        server.apply(fs[0])
        c = Client(*server.vnc_address)
        c.set_encodings(encoding)
        c.request()
        c.read_update()
        assert client_rgb(c) == server.screen.tobytes()
        for f in fs[1:3]:  # two frames between requests arrive merged in one update
            server.apply(f)
        time.sleep(0.1)
        c.request(incremental=True)
        c.read_update()
        assert client_rgb(c) == server.screen.tobytes()
        server.apply(fs[3])
        c.request(incremental=True)
        c.read_update()
        assert client_rgb(c) == server.screen.tobytes()
        c.sock.sendall(struct.pack(">BBxxI", 4, 1, 0x41) + struct.pack(">BBHH", 5, 1, 7, 9))
        wait_for(lambda: len(events) == 2)
        c.close()
    assert events == [rfb.KeyEvent(True, 0x41), rfb.PointerEvent(1, 7, 9)]


@pytest.mark.parametrize("interactive", [True, False], ids=["with on_input", "view-only"])
def test_dot_cursor_for_clients_that_draw_the_pointer(interactive):
    with VncServer(48, 32, vnc=LOCAL, on_input=(lambda ev: None) if interactive else None) as server:
        server.apply(frames(48, 32, [0])[0])
        c = Client(*server.vnc_address)
        c.set_format(Format(16, 16, True, 31, 63, 31, 11, 5, 0))
        c.set_encodings(ZRLE, CURSOR)
        c.request()
        count = c.read_update()
        # The cursor's pseudo-rectangle leads, and the picture after it is whole.
        assert count == (2 if interactive else 1)
        fmt = c.decoder.fmt
        np.testing.assert_array_equal(c.decoder.values & fmt.mask, fmt.expected(np.asarray(server.screen)))
        if not interactive:
            assert c.decoder.cursor is None
            c.close()
            return
        pixels, mask, hotspot = c.decoder.cursor
        assert hotspot == (2, 2)
        assert mask.astype(int).tolist() == [
            [0, 1, 1, 1, 0],
            [1, 1, 1, 1, 1],
            [1, 1, 1, 1, 1],
            [1, 1, 1, 1, 1],
            [0, 1, 1, 1, 0],
        ]
        w = 0xFFFF  # white in 16-bit 565; the ring black
        assert (pixels * mask).tolist() == [
            [0, 0, 0, 0, 0],
            [0, w, w, w, 0],
            [0, w, w, w, 0],
            [0, w, w, w, 0],
            [0, 0, 0, 0, 0],
        ]
        c.decoder.cursor = None
        c.request()
        c.read_update()
        assert c.decoder.cursor is None  # sent once
        c.close()


def test_incremental_update_holds_only_the_damage():
    w, h = 320, 160
    fs = frames(w, h, [0, 2])
    with VncServer(w, h, vnc=LOCAL) as server:
        server.apply(fs[0])
        c = Client(*server.vnc_address)
        c.set_encodings(RAW)
        c.request()
        c.read_update()
        damage = server.apply(fs[1])
        c.request(incremental=True)
        c.read_update()
        assert client_rgb(c) == server.screen.tobytes()
        area = sum(r[2] * r[3] for r in c.decoder.rects)
        assert 0 < area <= sum(d[2] * d[3] for d in damage) * 4  # 8-pixel damage rounds up to 16-pixel cells
        c.close()


def test_size_change_reaches_clients_that_can_follow_it(caplog):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(64, 48, vnc=LOCAL) as server:
        server.apply(frames(64, 48, [0])[0])
        follows, cannot = Client(*server.vnc_address), Client(*server.vnc_address)
        follows.set_encodings(ZRLE, DESKTOP_SIZE)
        cannot.set_encodings(ZRLE)
        for c in (follows, cannot):
            c.request()
            c.read_update()
        server.resize(160, 96)
        f = frames(160, 96, [0])[0]
        server.apply(f)
        follows.request(incremental=True)
        follows.read_update()  # DesktopSize alone
        assert follows.decoder.values.shape == (96, 160)
        follows.request(incremental=True)
        follows.read_update()
        assert client_rgb(follows) == corvane.decode_frame(f, 160, 96) == server.screen.tobytes()
        cannot.request(incremental=True)
        with pytest.raises((EOFError, ConnectionError)):
            cannot.read_update()
        follows.close()
    drops = [r.getMessage() for r in caplog.records if "dropped" in r.getMessage()]
    assert len(drops) == 1 and "cannot follow a size change" in drops[0]


def _garbage(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" * 10)
        s.recv(100)
        assert s.recv(100) == b""


def _stall(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"RFB 003.0")
        s.recv(12)
        assert s.recv(100) == b""  # closed by the server at the deadline


def _wrong_password(port):
    with pytest.raises(PermissionError, match="wrong password"):
        Client("127.0.0.1", port, password=b"guess")


def _huge_cut_text(port):
    c = Client("127.0.0.1", port, password=b"pw")
    c.sock.sendall(b"\x06\0\0\0" + struct.pack(">I", 1 << 30) + b"x" * 1000)
    with pytest.raises((EOFError, ConnectionError)):
        c.read_update()


@pytest.mark.parametrize(
    "misbehave, reason",
    [
        (_garbage, "not an RFB client"),
        (_stall, "handshake not done within 0.5 s"),
        (_wrong_password, "wrong password"),
        (_huge_cut_text, "cut text of 1073741824 bytes"),
    ],
)
def test_bad_client_is_dropped_and_the_next_served(caplog, misbehave, reason):
    pytest.importorskip("cryptography")
    caplog.set_level(logging.INFO, "corvane.serve")
    w, h = 64, 32
    with VncServer(w, h, vnc=LOCAL, password="pw", handshake_timeout=0.5) as server:
        server.apply(frames(w, h, [0])[0])
        good = Client(*server.vnc_address, password=b"pw")
        try:
            misbehave(server.vnc_address[1])
            good.request()
            good.read_update()
            after = Client(*server.vnc_address, password=b"pw")
            after.request()
            after.read_update()
            after.close()
            assert client_rgb(good) == client_rgb(after) == server.screen.tobytes()
        finally:
            good.close()
    drops = [r.getMessage() for r in caplog.records if "dropped" in r.getMessage()]
    assert len(drops) == 1 and reason in drops[0], drops
    assert not any("pw" in r.getMessage().split(":")[-1].split() for r in caplog.records)


def test_client_that_never_reads_is_dropped_without_holding_others(caplog):
    caplog.set_level(logging.INFO, "corvane.serve")
    w, h = 1024, 768
    data, _, _ = corvane.sample_frame("4:4:4")
    with VncServer(w, h, vnc=LOCAL, write_timeout=3.0) as server:
        server.apply(data)
        stuck = socket.socket()
        stuck.settimeout(5)
        c = None
        try:
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.connect(server.vnc_address)
            stuck.sendall(b"RFB 003.008\n\x01\x01")
            c = Client(*server.vnc_address)
            for _ in range(5):
                server.apply(data)
                stuck.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))  # asks again and again, reads nothing
                c.request()
                c.read_update()
            assert client_rgb(c) == server.screen.tobytes()
            # The other client was served while the stuck one still held its place.
            assert server.clients == 2
            assert not any("took nothing" in r.getMessage() for r in caplog.records)
            wait_for(
                lambda: any("took nothing sent to it for 3 s" in r.getMessage() for r in caplog.records), 10
            )
        finally:
            stuck.close()
            if c is not None:
                c.close()


def test_a_waiting_incremental_request_is_answered_when_a_frame_arrives():
    w, h = 96, 64
    fs = frames(w, h, [0, 1, 2])
    with VncServer(w, h, vnc=LOCAL) as server:
        server.apply(fs[0])
        c = Client(*server.vnc_address)
        try:
            c.request()
            c.read_update()
            for f in fs[1:]:  # the viewer's loop: ask, then wait for the next frame
                c.request(incremental=True)
                c.sock.settimeout(0.2)
                with pytest.raises(TimeoutError):
                    c.read_update()  # nothing changed yet: no update
                c.sock.settimeout(5)
                server.apply(f)
                c.read_update()
                assert client_rgb(c) == server.screen.tobytes()
        finally:
            c.close()


def test_max_clients_and_clients_after_a_disconnect(caplog):
    caplog.set_level(logging.INFO, "corvane.serve")
    with VncServer(16, 16, vnc=LOCAL, max_clients=2) as server:
        first, second = Client(*server.vnc_address), Client(*server.vnc_address)
        try:
            wait_for(lambda: server.clients == 2)
            with pytest.raises((EOFError, ConnectionError)):
                Client(*server.vnc_address)
            first.close()
            wait_for(lambda: server.clients == 1)
            third = Client(*server.vnc_address)
            wait_for(lambda: server.clients == 2)
            third.close()
            second.close()
            wait_for(lambda: server.clients == 0)
        finally:
            first.close()
            second.close()
    assert sum("refused: already 2 clients" in r.getMessage() for r in caplog.records) == 1


def test_on_input_that_raises_is_logged_and_the_client_served(caplog):
    caplog.set_level(logging.INFO, "corvane.serve")
    seen = []

    def on_input(ev):
        seen.append(ev)
        raise RuntimeError("boom")

    with VncServer(32, 16, vnc=LOCAL, on_input=on_input) as server:
        server.apply(frames(32, 16, [0])[0])
        c = Client(*server.vnc_address)
        try:
            c.sock.sendall(struct.pack(">BBxxI", 4, 1, 0x41) * 2)
            c.request()
            c.read_update()
            assert client_rgb(c) == server.screen.tobytes()
            wait_for(lambda: len(seen) == 2)
        finally:
            c.close()
    raised = [r.getMessage() for r in caplog.records if "on_input raised" in r.getMessage()]
    assert len(raised) == 2 and "boom" in raised[0]
    assert not any("dropped" in r.getMessage() for r in caplog.records)


def test_black_screen_after_a_resize_without_a_frame():
    with VncServer(64, 48, vnc=LOCAL) as server:
        server.apply(frames(64, 48, [0])[0])
        c = Client(*server.vnc_address)
        try:
            c.set_encodings(ZRLE, DESKTOP_SIZE)
            c.request()
            c.read_update()
            assert c.decoder.values.any()
            server.resize(80, 40)
            c.request(incremental=True)
            c.read_update()  # the size
            c.decoder.values[:] = 1  # so that the update must paint every pixel
            c.request(incremental=True)
            c.read_update()
            assert c.decoder.values.shape == (40, 80) and not c.decoder.values.any()
        finally:
            c.close()


def test_updates_are_never_torn_by_frames_applied_meanwhile():
    # Whole pictures, A and B in turn, as fast as they go: each update shows one of them.
    w, h = 256, 128
    pics = [picture(w, h, 1), picture(w, h, 2)]
    fs = [corvane.encode_frame(p, w, h) for p in pics]
    wants = {corvane.decode_frame(f, w, h) for f in fs}
    stop = threading.Event()
    with VncServer(w, h, vnc=LOCAL) as server:
        server.apply(fs[0])

        def churn():
            k = 0
            while not stop.is_set():
                server.apply(fs[k % 2])
                k += 1

        t = threading.Thread(target=churn)
        t.start()
        c = Client(*server.vnc_address)
        try:
            c.set_encodings(RAW)
            for _ in range(30):
                c.request()  # the whole screen each time
                c.read_update()
                assert client_rgb(c) in wants
        finally:
            stop.set()
            t.join(5)
            c.close()


@pytest.mark.parametrize(
    "content, password",
    [
        (b"s3cret\n", b"s3cret"),
        (b"s3cret\r\n", b"s3cret"),
        (b"s3cret", b"s3cret"),
        (b"a b\r\nnext\n", b"a b"),
    ],
)
def test_password_file(tmp_path, content, password):
    (tmp_path / "pw").write_bytes(content)
    assert server_mod.password_from(str(tmp_path / "pw")) == password


def test_serves_in_the_callers_loop():
    # In the caller's loop: no thread of its own, and input arrives on the loop's thread.
    callers = []

    async def main():
        loop_thread = threading.get_ident()
        threads_before = {t.name for t in threading.enumerate()}
        async with VncServer(
            32, 16, vnc=LOCAL, on_input=lambda ev: callers.append(threading.get_ident())
        ) as server:
            server.apply(frames(32, 16, [0])[0])

            def view():
                c = Client(*server.vnc_address)
                try:
                    c.request()
                    c.read_update()
                    c.sock.sendall(struct.pack(">BBHH", 5, 0, 1, 1))
                    return client_rgb(c)
                finally:
                    c.close()

            assert await asyncio.to_thread(view) == server.screen.tobytes()
            for _ in range(100):
                if callers:
                    break
                await asyncio.sleep(0.02)
            assert "corvane-serve" not in {t.name for t in threading.enumerate()} - threads_before
        return loop_thread

    assert callers == [asyncio.run(main())]


@pytest.mark.parametrize("missing", ["numpy", "h11", "wsproto"])
def test_a_missing_library_names_the_extra(missing):
    code = (
        f"import sys; sys.modules[{missing!r}] = None\n"
        "import corvane\n"
        "try:\n    corvane.VncServer\n"
        "except ModuleNotFoundError as e:\n    print(e.name, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout
    assert out.startswith(f"{missing} ") and "pip install 'corvane[serve]'" in out, out


def test_refuses_other_addresses_without_a_password():
    with pytest.raises(ValueError, match="not a loopback address, without a password"):
        VncServer(8, 8, vnc="0.0.0.0:5900")
    with pytest.raises(ValueError, match="not a loopback address"):
        VncServer(8, 8, vnc=None, web="192.0.2.1:6080")
    VncServer(8, 8, vnc="0.0.0.0:5900", insecure=True)  # allowed when said so; not started


@pytest.mark.parametrize(
    "text, expect",
    [
        ("127.0.0.1:5901", ("127.0.0.1", 5901)),
        (":5902", ("127.0.0.1", 5902)),
        ("0.0.0.0", ("0.0.0.0", 5900)),
        ("[::1]:5903", ("::1", 5903)),
        ("host:99999", ValueError),
        ("[::1", ValueError),
    ],
)
def test_parse_address(text, expect):
    if expect is ValueError:
        with pytest.raises(ValueError):
            server_mod.parse_address(text, 5900)
    else:
        assert server_mod.parse_address(text, 5900) == expect


# -- the web side


def request(head):
    reader = vnc_http.RequestReader()
    return reader.receive_data(head)


UPGRADE = (
    b"GET /websockify HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    b"Sec-WebSocket-Protocol: binary\r\n\r\n"
)


@pytest.mark.parametrize(
    "chunks, outcome",
    [
        (
            [UPGRADE[i : i + 7] for i in range(0, len(UPGRADE), 7)],
            "/websockify",
        ),  # a byte at a time, near enough
        ([b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 4000, b"a" * 4200, b"\r\n\r\n"], 431),
        ([b"GET / HTTP/1.1\r\nHost: x\r\n", b""], None),  # closed during the head
        ([b"GET / HTTP/1.1\r\n\r\n"], 400),  # HTTP/1.1 without Host
        ([b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"], 400),  # TLS
    ],
)
def test_request_head(chunks, outcome):
    reader = vnc_http.RequestReader()
    try:
        got = None
        for chunk in chunks:
            got = reader.receive_data(chunk)
    except vnc_http.HttpError as e:
        got = e.status
    else:
        got = got and got.path
    assert got == outcome


def test_websocket_accept():
    headers = dict(websocket.accept(request(UPGRADE), True))
    assert headers["Sec-WebSocket-Accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # the protocol's own example
    assert headers["Sec-WebSocket-Protocol"] == "binary"
    with pytest.raises(vnc_http.HttpError, match="not allowed") as info:
        websocket.accept(request(UPGRADE), False)
    assert info.value.status == 403


def masked(opcode, payload, fin=True, rsv=0):
    mask = b"\x01\x02\x03\x04"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    n = len(payload)
    if n < 126:
        length = bytes((0x80 | n,))
    elif n < 1 << 16:
        length = bytes((0x80 | 126,)) + struct.pack(">H", n)
    else:
        length = bytes((0x80 | 127,)) + struct.pack(">Q", n)
    return bytes(((0x80 if fin else 0) | rsv | opcode,)) + length + mask + body


def test_websocket_stream():
    ws = websocket.WebSocketStream()
    stream = masked(2, b"RFB ", fin=False) + masked(9, b"hi") + masked(0, b"x" * 300)
    got = b""
    for i in range(0, len(stream), 5):
        got += ws.receive_data(stream[i : i + 5])
    assert got == b"RFB " + b"x" * 300
    assert ws.data_to_send() == b"\x8a\x02hi"  # the pong
    assert ws.receive_data(masked(8, b"\x03\xe8")) == b"" and ws.closed
    assert ws.data_to_send() == b"\x88\x02\x03\xe8"  # the close reply, 1000


@pytest.mark.parametrize(
    "change, status, header",
    [
        (("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"), 426, ("Sec-WebSocket-Version", "13")),
        (("Sec-WebSocket-Version: 13\r\n", ""), 426, ("Sec-WebSocket-Version", "13")),
        (("dGhlIHNhbXBsZSBub25jZQ==", "not base64!"), 400, None),
        (("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j"), 400, None),  # 14 bytes, not 16
        (("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""), 400, None),
        (("Upgrade: websocket", "Upgrade: h2c"), 426, ("Upgrade", "websocket")),
        (("GET", "POST"), 405, ("Allow", "GET")),
    ],
)
def test_websocket_upgrade_refused(change, status, header):
    head = UPGRADE.replace(change[0].encode(), change[1].encode())
    with pytest.raises(vnc_http.HttpError) as info:
        websocket.accept(request(head), True)
    assert info.value.status == status
    if header:
        assert header in info.value.headers


@pytest.mark.parametrize(
    "n, head",
    [
        (1, b"\x82\x01"),
        (125, b"\x82\x7d"),
        (126, b"\x82\x7e\x00\x7e"),
        (65535, b"\x82\x7e\xff\xff"),
        (65536, b"\x82\x7f" + struct.pack(">Q", 65536)),
    ],
)
def test_websocket_server_frames(n, head):
    frame = websocket.WebSocketStream().send(b"z" * n)
    assert frame == head + b"z" * n


def test_websocket_stream_takes_64_bit_lengths_and_streams_them():
    payload = bytes(range(256)) * 300  # 76800 bytes: the 64-bit length form
    frame = masked(2, payload)
    assert frame[1] == 0x80 | 127
    ws = websocket.WebSocketStream()
    got = [ws.receive_data(frame[i : i + 4096]) for i in range(0, len(frame), 4096)]
    assert b"".join(got) == payload
    assert sum(1 for g in got if g) > 1  # passed on as it arrived, not held to the end


def test_rfb_over_the_websocket_path(web_server):
    web_server.apply(frames(48, 32, [0])[0])
    c = Client(*web_server.web_address, websocket=True)
    try:
        c.set_encodings(ZRLE)
        c.request()
        c.read_update()
        assert client_rgb(c) == web_server.screen.tobytes()
        ws = c.sock
        assert all(op == 2 for op, _ in ws.frames)  # binary frames only
        ws.sock.sendall(masked(9, b"ping!"))
        assert ws.next_frame() == (10, b"ping!", True)  # the pong, the ping's payload
        ws.sock.sendall(masked(8, struct.pack(">H", 1001) + b"bye"))
        assert ws.next_frame() == (8, struct.pack(">H", 1001) + b"bye", True)  # the close echoed
        assert ws.sock.recv(10) == b""
    finally:
        c.close()


def http(port, head):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(head)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


@pytest.fixture(scope="module")
def web_server():
    with VncServer(48, 32, vnc=None, web=LOCAL, allow_origins=["http://example.test:8000"]) as server:
        yield server


def upgrade(origin):
    lines = [
        "GET /websockify HTTP/1.1",
        "Host: 127.0.0.1",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13",
    ]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


@pytest.mark.parametrize(
    "origin, status",
    [
        (None, b"101"),
        ("own", b"101"),
        ("http://localhost:{port}", b"101"),
        ("http://example.test:8000", b"101"),
        ("http://evil.test", b"403"),
        ("http://127.0.0.1:1", b"403"),
        ("https://127.0.0.1:{port}", b"403"),
        ("http://127.0.0.1:{port}.evil.test", b"403"),  # starts like the server's own
        ("http://example.test:8000.evil.test", b"403"),  # starts like an allowed one
        ("http://example.test:80000", b"403"),
    ],
)
def test_websocket_origin(web_server, origin, status):
    port = web_server.web_address[1]
    if origin == "own":
        origin = f"http://127.0.0.1:{port}"
    elif origin:
        origin = origin.format(port=port)
    reply = http(port, upgrade(origin))
    assert reply.startswith(b"HTTP/1.1 " + status), reply


def test_page_and_viewer(web_server):
    port = web_server.web_address[1]
    page = http(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert page.startswith(b"HTTP/1.1 200 OK\r\n") and b"text/html" in page
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        body = b""
        while chunk := s.recv(65536):
            body += chunk
    assert b'<canvas id="screen"' in body and b'src="viewer.js"' in body
    assert http(port, b"GET /viewer.js HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200 OK")
    assert http(port, b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 404")
    assert http(port, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 431")


# -- the command


def run_serve(tmp_path, *extra, env=None):
    frame = tmp_path / "screen.frame"
    frame.write_bytes(frames(96, 64, [0])[0])
    return subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane",
            "serve",
            str(frame),
            "--size",
            "96x64",
            "--vnc",
            "127.0.0.1:0",
            *extra,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, **(env or {})},
    )


@pytest.mark.parametrize(
    "how, stop",
    [
        ("no password", signal.SIGINT),
        ("no password", signal.SIGTERM),
        ("password file", signal.SIGINT),
        ("environment", signal.SIGINT),
    ],
)
def test_command_serves_until_stopped(tmp_path, how, stop):
    if how != "no password":
        pytest.importorskip("cryptography")
    extra, env, password = [], {}, None
    if how == "password file":
        (tmp_path / "pw").write_text("s3cret\n")
        extra, password = ["--password-file", str(tmp_path / "pw")], b"s3cret"
    elif how == "environment":
        env, password = {"CORVANE_VNC_PASSWORD": "from env"}, b"from env"
    proc = run_serve(tmp_path, *extra, env=env)
    try:
        line = proc.stdout.readline()
        assert line.startswith("serving 96x64 at vnc://127.0.0.1:"), line + proc.stderr.read()
        port = int(line.split("vnc://127.0.0.1:")[1].split()[0])
        c = Client("127.0.0.1", port, password=password)
        c.request()
        c.read_update()
        assert client_rgb(c) == corvane.decode_frame(frames(96, 64, [0])[0], 96, 64)
        c.close()
    finally:
        proc.send_signal(stop)
        out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    assert out.strip() == "stopped"
    assert "connected: RFB 3.8" in err
    assert "s3cret" not in err + out and "from env" not in err + out


@pytest.mark.parametrize("source", ["file", "standard input"])
def test_command_plays_a_recording_at_its_times_and_sizes(tmp_path, source):
    """A viewer waiting with incremental requests sees each recorded picture
    in turn, none before its time and none long after it, the last one at the
    size the recording changed to."""
    recording = pytest.importorskip("corvane.recording")
    pytest.importorskip("zstandard")
    pytest.importorskip("crc32c")
    rec = tmp_path / "console.rec"
    small, large = frames(96, 64, [0, 1, 2]), frames(128, 80, [0])
    times = [0.0, 0.5, 0.7, 1.1]  # uneven, so that no steady pace passes for them
    with recording.RecordingWriter(rec, 96, 64) as w:
        for f, t in zip(small, times, strict=False):
            w.write(f, t=t)
        w.resize(128, 80)
        w.write(large[0], t=times[3])
    with recording.Recording(rec) as r:
        wanted = [r.screen_at(t).tobytes() for t in times]
    assert len(set(wanted)) == len(times)
    if source == "file":
        args, stdin, pipe = [str(rec)], subprocess.DEVNULL, None
    else:
        args, (stdin, pipe) = ["-"], os.pipe()
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane", "serve", *args, "--vnc", "127.0.0.1:0"],
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    c = None
    try:
        if pipe is not None:
            # As a recorder would pipe it; a few kilobytes, within what a pipe holds.
            os.close(stdin)
            os.write(pipe, rec.read_bytes())
            os.close(pipe)
        line = proc.stdout.readline()
        started = time.monotonic()  # playing starts just after this line
        # The screen starts at the recording's first size and follows its size change.
        assert line.startswith("serving 96x64 at vnc://127.0.0.1:"), line + proc.stderr.read()
        port = int(line.split("vnc://127.0.0.1:")[1].split()[0])
        c = Client("127.0.0.1", port, timeout=5)
        c.set_encodings(RAW, DESKTOP_SIZE)
        c.request()
        seen = []  # (picture number, seconds after playing started) as each first shows
        while not seen or seen[-1][0] < len(times) - 1:
            c.read_update()
            at = time.monotonic() - started
            pic = client_rgb(c)
            c.request(incremental=True)
            if not any(pic):  # the new size's black screen, between the resize and its frame
                assert at >= times[-1] - 0.1, f"resized at {at:.2f} s, before its time {times[-1]} s"
                continue
            assert pic in wanted, f"a picture the recording never showed, at {at:.2f} s"
            k = wanted.index(pic)
            if not seen or seen[-1][0] != k:
                seen.append((k, at))
        assert c.decoder.values.shape == (80, 128)
    finally:
        if c is not None:
            c.close()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    order = [k for k, _ in seen]
    assert order == sorted(set(order)), seen
    # The client connects after playing started, so it may miss the first
    # pictures; each one it then waited for came on time.
    for k, at in seen:
        assert at >= times[k] - 0.1, f"picture {k} (due at {times[k]} s) at {at:.2f} s: {seen}"
    assert len(seen) >= 2, seen
    for k, at in seen[1:]:
        assert at <= times[k] + 0.75, f"picture {k} (due at {times[k]} s) at {at:.2f} s: {seen}"


def test_command_shows_the_picture_before_a_recorded_size_change_until_it_is_due(tmp_path):
    recording = pytest.importorskip("corvane.recording")
    pytest.importorskip("zstandard")
    pytest.importorskip("crc32c")
    rec = tmp_path / "console.rec"
    small, large = frames(96, 48, [0, 1]), frames(128, 80, [0])
    change = 1.5
    with recording.RecordingWriter(rec, 96, 48) as w:
        w.write(small[0], t=0.0)
        w.write(small[1], t=0.1)
        w.resize(128, 80)
        w.write(large[0], t=change)
    with recording.Recording(rec) as r:
        before = r.screen_at(change - 0.01).tobytes()
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane", "serve", str(rec), "--vnc", "127.0.0.1:0"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        started = time.monotonic()
        assert line.startswith("serving 96x48 at vnc://127.0.0.1:"), line + proc.stderr.read()
        port = int(line.split("vnc://127.0.0.1:")[1].split()[0])
        time.sleep(0.5)  # past the second frame, well before the change is due
        c = Client("127.0.0.1", port, timeout=5)
        c.set_encodings(RAW, DESKTOP_SIZE)
        c.request()
        c.read_update()
        assert time.monotonic() - started < change, "too slow to see the picture before the change"
        assert c.decoder.values.shape == (48, 96)
        assert client_rgb(c) == before
        # When the change is due, the client is told of the new size and gets its picture.
        c.request(incremental=True)
        wait_for(lambda: c.read_update() and c.decoder.values.shape == (80, 128), timeout=5)
        c.close()
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--vnc", "0.0.0.0:5900"], 1, "not a loopback address, without a password"),
        (["--web", "10.0.0.1:6080"], 1, "not a loopback address, without a password"),
        (["--loop"], 2, "--loop needs --fps"),
        (["--fps", "0"], 2, "--fps must be above 0"),
        (["--vnc", "127.0.0.1:x"], 2, "the port must be a number"),
        (["--allow-origin", "example.com"], 2, "is not an origin such as http://host:8000"),
        (["--allow-origin", "http://example.com/page"], 2, "is not an origin"),
        (["--password-file", "/nonexistent/pw"], 1, "/nonexistent/pw: No such file or directory"),
    ],
)
def test_command_refuses(tmp_path, capsys, args, status, message):
    from corvane import cli

    frame = tmp_path / "f"
    frame.write_bytes(b"\0\0\x01\xbc")
    if status == 2:
        with pytest.raises(SystemExit) as info:
            cli.main(["serve", str(frame), "--size", "8x8", *args])
        assert info.value.code == 2
    else:
        assert cli.main(["serve", str(frame), "--size", "8x8", *args]) == 1
    assert message in capsys.readouterr().err
