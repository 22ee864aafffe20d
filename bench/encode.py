"""Encoding speed of corvane.encode_frame, side by side with libjpeg-turbo.

    python bench/encode.py [--repeat N]      (bench/run.py includes these rows)

The picture is the 1920x1080 "desktop" content of tools/screens.py as packed RGB.
The peer is libjpeg-turbo compressing the same RGB picture through simplejpeg
(encode_jpeg, same subsampling, its accurate integer DCT) at quality 95 and 85,
our table set 0 lying between them in size, and at the quality whose output is
closest in size to ours (found by bisection over 1..100; the row names it and
its size). The incremental case encodes an
unchanged picture against its copy, and its peer is the comparison of the two
pictures (`a == b` of two distinct bytes objects).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import simplejpeg  # noqa: E402

from corvane import encode_frame  # noqa: E402
from race import race  # noqa: E402
from screens import screen_rgb  # noqa: E402

SIZE = (1920, 1080)


def jpeg(rgb: np.ndarray, quality: int, sub: str) -> bytes:
    return simplejpeg.encode_jpeg(rgb, quality=quality, colorspace="RGB", colorsubsampling=sub)


def same_size_quality(rgb: np.ndarray, sub: str, size: int) -> int:
    """The quality in 1..100 whose JPEG is closest in size to `size` bytes: bisection for
    the last quality at or below that size (JPEG size grows with quality), then the nearer
    of it and the next."""
    sizes: dict[int, int] = {}

    def size_at(q: int) -> int:
        if q not in sizes:
            sizes[q] = len(jpeg(rgb, q, sub))
        return sizes[q]

    lo, hi = 1, 100
    if size_at(lo) >= size:
        return lo
    if size_at(hi) <= size:
        return hi
    while hi - lo > 1:  # size_at(lo) < size < size_at(hi)
        mid = (lo + hi) // 2
        if size_at(mid) <= size:
            lo = mid
        else:
            hi = mid
    return lo if size - size_at(lo) <= size_at(hi) - size else hi


def encode_rows(repeat: int) -> list[tuple[str, float, str, float]]:
    """(case, ours ns, peer name, peer ns) rows; one row per peer, ours repeated."""
    w, h = SIZE
    rgb = np.ascontiguousarray(screen_rgb(w, h, 0, "desktop"))
    rows = []
    for mode, vq in (("4:4:4", False), ("4:4:4", True), ("4:2:0", False)):
        sub = mode.replace(":", "")[:3]
        size = len(encode_frame(rgb, w, h, subsampling=mode, vq=vq))
        candidates = {"ours": lambda mode=mode, vq=vq: encode_frame(rgb, w, h, subsampling=mode, vq=vq)}
        names = {}
        same = same_size_quality(rgb, sub, size)
        for q, label in ((95, ""), (85, ""), (same, ", same size")):
            name = f"libjpeg-turbo q{q}{label}"
            names[name] = len(jpeg(rgb, q, sub))
            candidates[name] = lambda q=q, sub=sub: jpeg(rgb, q, sub)
        t = race(candidates, repeat)
        case = f"encode {w}x{h} {mode}{' vq' if vq else ''} ({size:,} bytes)"
        for i, name in enumerate(names):
            rows.append((case if i == 0 else "", t["ours"], f"{name} ({names[name]:,} bytes)", t[name]))

    a = rgb.tobytes()
    b = bytes(bytearray(a))  # a distinct object, so == compares every byte
    t = race({"ours": lambda: encode_frame(a, w, h, previous=b), "compare": lambda: a == b}, repeat, inner=5)
    rows.append(
        (f"incremental {w}x{h}, unchanged picture", t["ours"], "a == b (the two pictures)", t["compare"])
    )
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=41, help="samples per candidate (default 41)")
    args = ap.parse_args()
    print("| case | ours (median) | peer | peer (median) | ratio peer/ours |")
    print("|---|---:|---|---:|---:|")
    for case, ours, peer, peer_ns in encode_rows(args.repeat):
        print(f"| {case} | {ours / 1e3:,.1f} us | {peer} | {peer_ns / 1e3:,.1f} us | {peer_ns / ours:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
