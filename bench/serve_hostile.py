"""VncServer against hostile peers on loopback, side by side with the same run
without them: what the server holds, how fast a viewer gets in, how many
passwords a second can be tried, and what a request flood leaves a viewer.

    python bench/serve_hostile.py [--seconds S] [--only NAME]

Each attack runs in a process of its own (so it shares no interpreter lock
with the server), and so does the viewer that is measured. The screen is
1024x768, 20 frames a second, each moving a few macroblocks.
- ping flood: a WebSocket peer sends pings as fast as it can and reads
  nothing, before the RFB handshake and after it; the server's RSS before,
  at its peak, and after the peer was dropped (write_timeout 3 s here).
- half-open: 300 connections each send a byte a second on one port; the time
  from a viewer's connect to its first whole update, median of 10, beside the
  same with no one else connected.
- passwords: one address tries wrong passwords for S seconds: tries answered
  in each second, and whether another address still gets in.
- request flood: six clients send non-incremental requests for the whole
  screen as fast as they can and read what comes; the viewer's updates a
  second (one request after each update), beside the same alone.
"""

from __future__ import annotations

import argparse
import logging
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import corvane  # noqa: E402
from corvane.vnc import VncServer  # noqa: E402

W, H = 1024, 768
TESTS = str(ROOT / "tests" / "python")


def frames(count: int) -> tuple[bytes, list[bytes]]:
    rng = np.random.default_rng(3)
    base = rng.integers(0, 256, (H // 16, W // 16, 3), np.uint8).repeat(16, 0).repeat(16, 1)
    out, prev = [], base
    for k in range(count):
        pic = base.copy()
        for j in range(3):
            x, y = (37 * k + 101 * j) % (W - 64), (23 * k + 59 * j) % (H - 48)
            pic[y : y + 48, x : x + 64] = rng.integers(0, 256, 3)
        out.append(corvane.encode_frame(pic, W, H, previous=prev))
        prev = pic
    return corvane.encode_frame(base, W, H), out


def rss() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def spawn(code: str, *args: object) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-c", code, TESTS, *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


# -- ping flood

PINGER = r"""
import sys, socket, time
sys.path.insert(0, sys.argv[1])
from rfbclient import WebSocket, ws_frame
port, after = int(sys.argv[2]), sys.argv[3] == "1"
ws = WebSocket("127.0.0.1", port, timeout=60)
if after:
    def read(n):
        out = b""
        while len(out) < n:
            out += ws.recv(n - len(out))
        return out
    read(12); ws.sendall(b"RFB 003.008\n"); read(2); ws.sendall(b"\x01"); read(4); ws.sendall(b"\x01"); read(31)
ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
batch = ws_frame(9, b"p" * 125) * 500
print("flooding", flush=True)
try:
    while True:
        ws.sock.sendall(batch)
except OSError as e:
    print("ended:", type(e).__name__, flush=True)
"""


def ping_flood(base: bytes) -> None:
    print("ping flood (a WebSocket peer that pings and never reads; write_timeout 3 s)")
    for after in (False, True):
        with VncServer(
            W, H, vnc=None, web=("127.0.0.1", 0), write_timeout=3.0, handshake_timeout=60
        ) as server:
            server.apply(base)
            before = rss()
            proc = spawn(PINGER, server.web_address[1], int(after))
            assert proc.stdout is not None
            assert proc.stdout.readline().strip() == "flooding"
            peak, start, dropped = before, time.monotonic(), False
            while time.monotonic() - start < 10:
                peak = max(peak, rss())
                time.sleep(0.02)
                if not server._handlers:
                    dropped = True
                    break
            took = time.monotonic() - start
            proc.kill()
            proc.wait()
            time.sleep(0.5)
            after_drop = rss()
        when = "after the handshake " if after else "before the handshake"
        end = f"dropped at {took:.1f} s" if dropped else "still connected at 10 s, then killed"
        print(
            f"  {when}: RSS {before / 2**20:6.1f} MiB before, {peak / 2**20:6.1f} MiB at the peak, "
            f"{after_drop / 2**20:6.1f} MiB 0.5 s after the end ({end})",
            flush=True,
        )


# -- half-open connections

TRICKLE = r"""
import sys, socket, time
port, n, head = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(head[:1])
    socks.append(s)
print("open", flush=True)
sent = 1
while sys.stdin.readline() == "go\n":
    # The next byte of a handshake that never ends.
    for s in socks:
        try:
            s.sendall(head[sent : sent + 1])
        except OSError:
            pass
    sent = min(sent + 1, len(head) - 1)
    print("sent", flush=True)
"""


def viewer_time(address: tuple[str, int], web: bool) -> float:
    from rfbclient import Client

    start = time.monotonic()
    c = Client(*address, timeout=10, websocket=web)
    c.request()
    c.read_update()
    took = time.monotonic() - start
    c.close()
    return took


def half_open(base: bytes) -> None:
    print("a viewer's connect to its first update, 300 half-open connections trickling a byte a second")
    for port in ("vnc", "web"):
        with VncServer(W, H, vnc=("127.0.0.1", 0), web=("127.0.0.1", 0)) as server:
            server.apply(base)
            address = server.vnc_address if port == "vnc" else server.web_address
            alone = [viewer_time(address, port == "web") for _ in range(10)]
            head = (
                "RFB 003.008" if port == "vnc" else "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + "a" * 64
            )
            proc = spawn(TRICKLE, address[1], 300, head)
            assert proc.stdout is not None and proc.stdin is not None
            assert proc.stdout.readline().strip() == "open"
            time.sleep(server.push_out_after + 0.1)  # connections that have stalled a while
            attacked = []
            for _ in range(10):
                proc.stdin.write("go\n")
                proc.stdin.flush()
                proc.stdout.readline()
                attacked.append(viewer_time(address, port == "web"))
                time.sleep(0.1)
            proc.stdin.close()
            proc.wait(timeout=30)
        a, b = statistics.median(alone), statistics.median(attacked)
        print(
            f"  {port}: alone median {a * 1e3:6.1f} ms; with 300 half-open median {b * 1e3:6.1f} ms, "
            f"max {max(attacked) * 1e3:6.1f} ms",
            flush=True,
        )


# -- passwords

GUESSER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from rfbclient import Client
port, seconds = int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
counts = {}
while time.monotonic() - start < seconds:
    second = int(time.monotonic() - start)
    try:
        Client("127.0.0.1", port, password=b"guess%d" % second, timeout=5).close()
        kind = "in"
    except PermissionError as e:
        kind = "refused" if "too many" in str(e) else "wrong"
    except (EOFError, ConnectionError):
        kind = "closed"
    counts.setdefault(second, {}).setdefault(kind, 0)
    counts[second][kind] += 1
for second in sorted(counts):
    print(second, *(f"{k}={v}" for k, v in sorted(counts[second].items())))
"""


def passwords(base: bytes, seconds: float) -> None:
    print(f"password guessing from one address for {seconds:g} s (answers in each second)")
    from rfbclient import Client

    with VncServer(W, H, vnc=("127.0.0.1", 0), password="right") as server:
        server.apply(base)
        proc = spawn(GUESSER, server.vnc_address[1], seconds)
        time.sleep(seconds / 2)
        start = time.monotonic()
        Client(*server.vnc_address, password=b"right", timeout=5, source="127.0.0.2").close()
        other = time.monotonic() - start
        out, _ = proc.communicate(timeout=seconds + 30)
    for line in out.splitlines():
        print(f"  second {line}")
    print(f"  meanwhile another address got in with the right password in {other * 1e3:.1f} ms", flush=True)


# -- request flood

FLOODER = r"""
import sys, socket, struct, threading
sys.path.insert(0, sys.argv[1])
from rfbclient import ZRLE, Client
port, n, w, h = map(int, sys.argv[2:6])
stop = threading.Event()
def flood():
    c = Client("127.0.0.1", port, timeout=10)
    c.set_encodings(ZRLE)
    request = struct.pack(">BBHHHH", 3, 0, 0, 0, w, h) * 100
    def drain():
        try:
            while c.sock.recv(1 << 20):
                pass
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
    try:
        while not stop.is_set():
            c.sock.sendall(request)
    except OSError:
        pass
threads = [threading.Thread(target=flood, daemon=True) for _ in range(n)]
for t in threads:
    t.start()
print("flooding", flush=True)
sys.stdin.readline()
"""

VIEWER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from rfbclient import ZRLE, Client
port, seconds = int(sys.argv[2]), float(sys.argv[3])
c = Client("127.0.0.1", port, timeout=10)
c.set_encodings(ZRLE)
c.request()
c.read_update()
print("ready", flush=True)
sys.stdin.readline()
start, updates = time.monotonic(), 0
while time.monotonic() - start < seconds:
    c.request(incremental=True)
    c.read_update()
    updates += 1
print(updates / (time.monotonic() - start), flush=True)
"""


def request_flood(base: bytes, seconds: float) -> None:
    print(f"a viewer's updates a second at 20 frames a second, {seconds:g} s, ZRLE")
    base_frame, fs = base, frames(int(seconds * 20) + 20)[1]
    rates = {}
    for flooders in (0, 6):
        with VncServer(W, H, vnc=("127.0.0.1", 0)) as server:
            server.apply(base_frame)
            port = server.vnc_address[1]
            flood = spawn(FLOODER, port, flooders, W, H) if flooders else None
            if flood is not None:
                assert flood.stdout is not None
                assert flood.stdout.readline().strip() == "flooding"
            viewer = spawn(VIEWER, port, seconds)
            assert viewer.stdout is not None and viewer.stdin is not None
            assert viewer.stdout.readline().strip() == "ready"
            viewer.stdin.write("go\n")
            viewer.stdin.flush()
            due = time.monotonic()
            for f in fs:
                server.apply(f)
                due += 0.05
                time.sleep(max(0.0, due - time.monotonic()))
                if viewer.poll() is not None:
                    break
            out, _ = viewer.communicate(timeout=30)
            rates[flooders] = float(out.split()[-1])
            if flood is not None:
                flood.kill()
                flood.wait()
        print(f"  {flooders} flooders: {rates[flooders]:5.1f} updates/s", flush=True)
    print(f"  with the flood: {rates[6] / rates[0]:.2f} of alone", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--only", choices=["ping", "half-open", "passwords", "flood"])
    args = ap.parse_args()
    logging.getLogger("corvane.serve").setLevel(logging.ERROR)  # a line for each drop, thousands here
    base, _ = frames(0)
    runs = {
        "ping": lambda: ping_flood(base),
        "half-open": lambda: half_open(base),
        "passwords": lambda: passwords(base, args.seconds),
        "flood": lambda: request_flood(base, args.seconds),
    }
    for name, run in runs.items():
        if args.only in (None, name):
            run()


if __name__ == "__main__":
    main()
