"""Recordings made to be expensive: time and peak RSS of reading each.

    python bench/record_hostile.py [--tree DIR] [--big-mb N]

Each case runs in a process of its own (its peak RSS is its own), reading a
file made here:

- salvage after a damaged frame record, then a keyframe's kind and three zero
  bytes every 64 bytes (the rest random) for 0.2, 2 and 20 MB: linear work
  shows as times in proportion to the size;
- the same with keyframe headers that pass their checksum, each claiming the
  rest of the file as its payload;
- a damaged record header at offset 16 of a file of --big-mb MB (default 400),
  followed by a few records and zeros (read plainly, and with salvage, which
  searches the rest for a keyframe), or by zeros alone (a crash cut the
  writes); the file is sparse, so it costs no disk;
- a file of 24.7 kB whose keyframe claims a 16384 x 16384 picture in one band:
  `screen_at(0)` and `corvane snapshot` to a PNG (the picture is 768 MiB).

--tree runs the cases against the package in another source tree (a checkout
of an older commit with its native modules built), to put two versions side
by side; the files are made with this tree's package.
"""

from __future__ import annotations

import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import zstandard
from crc32c import crc32c

import corvane
from corvane.recording import MAGIC

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from recordbuild import record  # noqa: E402

W, H = 16, 8

READ = r"""
import sys, time
from corvane import Recording
from corvane.cli import main
path, how = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
try:
    if how == "snapshot":
        main(["snapshot", path, "--at", "0", "-o", sys.argv[3]])
        result = "written"
    else:
        with Recording(path, salvage=how == "salvage") as rec:
            result = f"{len(rec.lost)} lost spans" if how == "salvage" else "ends early" if rec.ends_early else "opened"
            if how == "screen_at":
                rec.screen_at(0)
except Exception as e:
    result = type(e).__name__
took = time.perf_counter() - t0
# VmHWM, not ru_maxrss: the latter keeps the parent's peak across fork and exec.
with open("/proc/self/status") as f:
    hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
print(f"{took:8.3f} s {hwm:7.0f} MB peak RSS   {result}")
"""


def header() -> bytes:
    head = MAGIC + struct.pack("<HH", 1, 0)
    return head + struct.pack("<I", crc32c(head))


def damaged_start() -> bytearray:
    black = zstandard.ZstdCompressor().compress(bytes(W * H * 3))
    body = header() + record(1, 0.0, struct.pack("<II", W, H))
    body += record(3, 0.0, struct.pack("<IIHBx", W, H, 64, 1) + struct.pack("<I", len(black)) + black)
    bad = bytearray(record(2, 0.5, corvane.encode_frame(bytes(W * H * 3), W, H)))
    bad[-1] ^= 1
    return bytearray(body) + bad


def patterns(size: int) -> bytes:
    rng, data = random.Random(1), damaged_start()
    while len(data) < size:
        data += b"\x03\x00\x00\x00" + rng.randbytes(60)
    return bytes(data)


def headers(size: int) -> bytes:
    rng, data = random.Random(1), damaged_start()
    while len(data) < size - 64:
        head = struct.pack("<IB3sd", size - len(data) - 24, 3, bytes(3), 1.0)
        data += head + struct.pack("<I", crc32c(head)) + rng.randbytes(40)
    return bytes(data + bytes(size - len(data)))


def bomb(side: int = 16384) -> bytes:
    band = zstandard.ZstdCompressor(level=3).compress(bytes(3 * side * side))
    kf = struct.pack("<IIHBx", side, side, side, 1) + struct.pack("<I", len(band)) + band
    return header() + record(1, 0.0, struct.pack("<II", side, side)) + record(3, 0.0, kf)


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--tree", type=Path, help="a source tree whose python/ package to measure")
    parser.add_argument("--big-mb", type=int, default=400)
    args = parser.parse_args()
    env = dict(os.environ)
    if args.tree is not None:
        env["PYTHONPATH"] = str(args.tree.resolve() / "python")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)

        def run(label: str, data: bytes | None, how: str, name: str = "f.cvr") -> None:
            path = work / name
            if data is not None:
                path.write_bytes(data)
            out = subprocess.run(
                [sys.executable, "-c", READ, str(path), how, str(work / "s.png")],
                env=env,
                capture_output=True,
                text=True,
                check=False,
            )
            lines = (out.stdout.strip() or out.stderr.strip()).splitlines()
            print(f"{label:62} {lines[-1] if lines else out.returncode}")

        for mb in (0.2, 2, 20):
            run(f"salvage, keyframe-like bytes, {mb:g} MB", patterns(int(mb * 1e6)), "salvage")
        for mb in (0.2, 2, 20):
            run(f"salvage, headers claiming the rest, {mb:g} MB", headers(int(mb * 1e6)), "salvage")
        big = damaged_start()
        big[20] ^= 1
        for rest, how in (("records", "plain"), ("records", "salvage"), ("zeros", "plain")):
            path = work / "big.cvr"
            with open(path, "wb") as f:
                f.write(big if rest == "records" else big[:16])
                f.truncate(args.big_mb * 1_000_000)
            run(f"damaged header at 16 of {args.big_mb} MB, then {rest} ({how})", None, how, "big.cvr")
        (work / "big.cvr").unlink()
        data = bomb()
        run(f"{len(data) / 1000:.1f} kB keyframe claiming 16384x16384: screen_at", data, "screen_at")
        run(f"{len(data) / 1000:.1f} kB keyframe claiming 16384x16384: snapshot", None, "snapshot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
