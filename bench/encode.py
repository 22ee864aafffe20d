"""Encoding speed of corvane.encode_frame, side by side with libjpeg-turbo.

    python bench/encode.py [--repeat N]      (bench/run.py includes these rows)

The picture is the 1920x1080 "desktop" content of tools/screens.py as packed RGB.
The peer is libjpeg-turbo compressing the same RGB picture through simplejpeg
(encode_jpeg, same subsampling, its accurate integer DCT) at quality 95 and 85;
our table set 0 lies between them in size. The incremental case encodes an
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
from run import race  # noqa: E402
from screens import screen_rgb  # noqa: E402

SIZE = (1920, 1080)


def encode_rows(repeat: int) -> list[tuple[str, float, str, float]]:
    """(case, ours ns, peer name, peer ns) rows; one row per peer, ours repeated."""
    w, h = SIZE
    rgb = np.ascontiguousarray(screen_rgb(w, h, 0, "desktop"))
    rows = []
    for mode, vq in (("4:4:4", False), ("4:4:4", True), ("4:2:0", False)):
        sub = mode.replace(":", "")[:3]
        size = len(encode_frame(rgb, w, h, subsampling=mode, vq=vq))
        candidates = {"ours": lambda mode=mode, vq=vq: encode_frame(rgb, w, h, subsampling=mode, vq=vq)}
        sizes = {}
        for q in (95, 85):
            name = f"libjpeg-turbo q{q}"
            sizes[name] = len(simplejpeg.encode_jpeg(rgb, quality=q, colorspace="RGB", colorsubsampling=sub))
            candidates[name] = lambda q=q, sub=sub: simplejpeg.encode_jpeg(
                rgb, quality=q, colorspace="RGB", colorsubsampling=sub
            )
        t = race(candidates, repeat)
        case = f"encode {w}x{h} {mode}{' vq' if vq else ''} ({size:,} bytes)"
        for name in sizes:
            rows.append(
                (case if name.endswith("95") else "", t["ours"], f"{name} ({sizes[name]:,} bytes)", t[name])
            )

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
