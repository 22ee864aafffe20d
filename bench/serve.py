"""VncServer under load, on loopback: what clients cost the frames, what an update
weighs in each encoding, and how long it takes to reach a client.

    python bench/serve.py [--seconds S] [--trials N]

The screen is the 1920x1080 "desktop" of tools/screens.py, encoded in 4:4:4.
- Frames applied per second, as fast as they go for S seconds, with 0, 1, 10
  and 50 clients connected. The clients run in another process (Python threads,
  each asking for an update as soon as the last one arrived, a third each in
  Raw, Tight and ZRLE, decoding them with the tests' client) and share the two
  cores with the server, as a viewer on the same machine would. The frames are
  updates of 20 macroblocks each; the ratio is against 0 clients.
- Bytes of one update of 100 scattered macroblocks (16x16) and of the whole
  screen, in Raw, ZRLE and Tight for a 32-bit client, against Raw.
- Latency from the start of `apply` to the last byte of the update at a client
  that was waiting with a request (its decoding, in the tests' Python client,
  not counted), median and 90th percentile of N trials, in
  each encoding, beside the time of `apply` alone. Each frame paints 100 new
  macroblocks and puts back the 100 of the frame before.
- WebSocket framing (wsproto) of a whole-screen update beside encoding that
  update, medians of N, in each encoding.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import corvane  # noqa: E402
from corvane.vnc import VncServer, rfb, websocket  # noqa: E402
from corvane.vnc.damage import DamageRegion  # noqa: E402
from rfbclient import RAW, TIGHT, ZRLE  # noqa: E402
from screens import screen_rgb  # noqa: E402

W, H = 1920, 1080
NAMES = {RAW: "Raw", ZRLE: "ZRLE", TIGHT: "Tight"}

CLIENTS = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
from rfbclient import RAW, TIGHT, ZRLE, Client
port, n = int(sys.argv[2]), int(sys.argv[3])
ready = threading.Barrier(n + 1)
stop = threading.Event()
def watch(i):
    c = Client("127.0.0.1", port, timeout=60)
    c.set_encodings((RAW, TIGHT, ZRLE)[i % 3])
    c.request()
    c.read_update()
    ready.wait()
    c.sock.settimeout(2.0)
    while not stop.is_set():
        c.request(incremental=True)
        try:
            c.read_update()
        except TimeoutError:
            break
threads = [threading.Thread(target=watch, args=(i,), daemon=True) for i in range(n)]
for t in threads:
    t.start()
ready.wait()
print("ready", flush=True)
sys.stdin.readline()
stop.set()
"""


OTHER: list[np.ndarray] = []


def scattered_update(base: np.ndarray, count: int, seed: int) -> np.ndarray:
    """The picture with `count` 16x16 macroblocks at scattered places taken from
    another desktop (text, panels and photo as a screen changes)."""
    if not OTHER:
        OTHER.append(screen_rgb(W, H, seed=1, content="desktop"))
    rng = np.random.default_rng(seed)
    pic = base.copy()
    cells = rng.choice((W // 16) * (H // 16), count, replace=False)
    for c in cells:
        y, x = divmod(int(c), W // 16)
        block = np.s_[16 * y : 16 * y + 16, 16 * x : 16 * x + 16]
        pic[block] = OTHER[0][block]
    return pic


def update_frames(base: np.ndarray, n: int, blocks: int) -> list[bytes]:
    frames, prev = [], base
    for i in range(n):
        pic = scattered_update(base, blocks, i)
        frames.append(corvane.encode_frame(pic, W, H, previous=prev))
        prev = pic
    return frames


def clients_process(script: str, server: VncServer, arg: int) -> subprocess.Popen[str]:
    """Runs a client script in another process; returns once it says it is ready."""
    proc = subprocess.Popen(
        [sys.executable, "-c", script, str(ROOT / "tests" / "python"), str(server.vnc_address[1]), str(arg)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert proc.stdin is not None and proc.stdout is not None
    assert proc.stdout.readline().strip() == "ready"
    return proc


def frames_per_second(base_frame: bytes, frames: list[bytes], clients: int, seconds: float) -> float:
    with VncServer(W, H, vnc=("127.0.0.1", 0)) as server:
        server.apply(base_frame)
        proc = None
        if clients:
            proc = clients_process(CLIENTS, server, clients)
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            server.apply(frames[count % len(frames)])
            count += 1
        rate = count / (time.perf_counter() - start)
        if proc is not None:
            proc.communicate("stop\n", timeout=60)
    return rate


def update_bytes(base: np.ndarray) -> list[tuple[str, dict[int, int]]]:
    screen = corvane.Screen(W, H)
    screen.apply(corvane.encode_frame(base, W, H))
    pic = scattered_update(base, 100, 99)
    damage = screen.apply(corvane.encode_frame(pic, W, H, previous=base))
    picture = np.asarray(screen)
    rows = []
    for label, area in (("100 macroblocks", damage), ("whole screen", [(0, 0, W, H)])):
        region = DamageRegion(W, H)
        region.add(area)
        rects = region.take((0, 0, W, H))
        sizes = {}
        for enc in (RAW, ZRLE, TIGHT):
            conn = rfb.RfbConnection(W, H)
            conn.encodings = [enc]
            pieces = [(r, picture[r[1] : r[1] + r[3], r[0] : r[0] + r[2]].copy()) for r in rects]
            sizes[enc] = len(conn.update_message(pieces))
        rows.append((label, sizes))
    return rows


def framing(base: np.ndarray, trials: int) -> list[tuple[str, float, float]]:
    picture = np.ascontiguousarray(base)
    rows = []
    for enc in (RAW, ZRLE, TIGHT):
        conn = rfb.RfbConnection(W, H)
        conn.encodings = [enc]
        encode, frame = [], []
        for _ in range(trials):
            t0 = time.perf_counter()
            message = conn.update_message([((0, 0, W, H), picture.copy())])
            t1 = time.perf_counter()
            websocket.WebSocketStream().send(message)
            frame.append(time.perf_counter() - t1)
            encode.append(t1 - t0)
        rows.append((NAMES[enc], statistics.median(encode), statistics.median(frame)))
    return rows


LATENCY_CLIENT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from rfbclient import Client
c = Client("127.0.0.1", int(sys.argv[2]), timeout=60)
c.set_encodings(int(sys.argv[3]))
c.request()
c.read_update()
print("ready", flush=True)
for line in sys.stdin:
    c.request(incremental=True)
    print("asked", flush=True)
    c.receive_update()
    print(time.monotonic_ns(), flush=True)
"""


def latency(base_frame: bytes, base: np.ndarray, trials: int) -> list[tuple[str, list[float], list[float]]]:
    """The client runs in a process of its own, so that it shares no interpreter
    lock with the server; both read the same monotonic clock."""
    frames = update_frames(base, trials, 100)
    rows = []
    for enc in (RAW, ZRLE, TIGHT):
        with VncServer(W, H, vnc=("127.0.0.1", 0)) as server:
            server.apply(base_frame)
            proc = clients_process(LATENCY_CLIENT, server, enc)
            times, applies = [], []
            for frame in frames:
                proc.stdin.write("go\n")
                proc.stdin.flush()
                assert proc.stdout.readline().strip() == "asked"
                time.sleep(0.02)  # the request is waiting at the server
                t0 = time.monotonic_ns()
                server.apply(frame)
                applies.append((time.monotonic_ns() - t0) / 1e9)
                times.append((int(proc.stdout.readline()) - t0) / 1e9)
            proc.stdin.close()
            proc.wait(timeout=30)
        rows.append((NAMES[enc], times, applies))
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="how long each frame-rate run lasts")
    ap.add_argument("--trials", type=int, default=30, help="latency trials per encoding")
    args = ap.parse_args()

    base = screen_rgb(W, H, content="desktop")
    base_frame = corvane.encode_frame(base, W, H)
    frames = update_frames(base, 30, 20)

    print(f"frames applied per second, {W}x{H}, updates of 20 macroblocks")
    rates = {}
    for n in (0, 1, 10, 50):
        rates[n] = frames_per_second(base_frame, frames, n, args.seconds)
        print(
            f"  {n:2d} clients: {rates[n]:8.1f} frames/s  ({rates[n] / rates[0]:.2f} of 0 clients)",
            flush=True,
        )

    print(f"bytes of one update, {W}x{H}, 32-bit client")
    for label, sizes in update_bytes(base):
        cols = "  ".join(f"{NAMES[e]} {n:>9,}  ({sizes[RAW] / n:5.1f}x smaller)" for e, n in sizes.items())
        print(f"  {label:16s} {cols}")

    print(
        f"WebSocket framing of a whole-screen update beside encoding it, medians of {args.trials // 3 or 1}"
    )
    for name, enc_s, frame_s in framing(base, args.trials // 3 or 1):
        print(
            f"  {name:5s} encode {enc_s * 1e3:7.2f} ms, frame {frame_s * 1e3:6.2f} ms"
            f"  ({frame_s / enc_s:.3f} of the encoding)"
        )

    print(f"latency from apply to the update at a client on loopback, 200 macroblocks, {args.trials} trials")
    for name, times, applies in latency(base_frame, base, args.trials):
        times.sort()
        p90 = times[int(0.9 * (len(times) - 1))]
        print(
            f"  {name:5s} median {statistics.median(times) * 1e3:6.2f} ms, 90th {p90 * 1e3:6.2f} ms"
            f"  (apply alone median {statistics.median(applies) * 1e3:5.2f} ms)"
        )


if __name__ == "__main__":
    main()
