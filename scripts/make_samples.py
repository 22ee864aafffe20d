"""Regenerate the sample frames shipped in python/corvane/samples/.

    python scripts/make_samples.py [--check] [--out DIR]

Each sample is one 1024x768 desktop of a remote console (tools/screens.py,
with a status bar on top) encoded by corvane's own encoder
(`corvane.encode_frame`), so corvane must be installed.

The 4:4:4 sample uses the coarse table set 2 (DCT_SECONDARY blocks): its
8x8 blocks of at most four colours (flat areas, text, two-colour icons) are
VQ_ONE, VQ_TWO and VQ_FOUR blocks and come out exact, so only the wallpaper
and anti-aliased edges are DCT coded, and the coarse set keeps them small.
The 4:2:0 sample has no VQ blocks (the encoder writes none in 4:2:0) and uses
the fine table set 0 (DCT blocks).

The output is deterministic; --check compares it with the files on disk
instead of writing them (exit status 1 when they differ).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import corvane  # noqa: E402
import screens  # noqa: E402
from corvane._codec import inspect_frame  # noqa: E402

WIDTH, HEIGHT = 1024, 768
SEED = 7
SAMPLES_DIR = ROOT / "python" / "corvane" / "samples"

# Studio-range YCbCr (0, 0, 0): a colour at the edge of what the decoder can show, exact
# in both samples.
LED_RGB = (0, 135, 0)
BAR_RGB = (45, 45, 48)
BAR_HEIGHT = 16

# Subsampling mode -> table set of the sample's DCT blocks.
TABLE_SETS = {"4:4:4": 2, "4:2:0": 0}


def picture() -> np.ndarray:
    """The desktop both samples show, RGB, (768, 1024, 3)."""
    img = screens.desktop_rgb(WIDTH, HEIGHT, SEED)
    img[:BAR_HEIGHT] = BAR_RGB
    # Indicator lights at the right end of the bar, each one whole 16x16 macroblock.
    for x in range(WIDTH - 112, WIDTH, 32):
        img[:BAR_HEIGHT, x : x + 16] = LED_RGB
    return img


def frame(rgb: np.ndarray, mode: str) -> bytes:
    """The sample frame of `rgb` in subsampling mode "4:4:4" or "4:2:0"."""
    return corvane.encode_frame(rgb.tobytes(), WIDTH, HEIGHT, subsampling=mode, table_set=TABLE_SETS[mode])


SAMPLES = {"desktop-420.frame": "4:2:0", "desktop-444.frame": "4:4:4"}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the files instead of writing")
    parser.add_argument("--out", type=Path, default=SAMPLES_DIR, help="directory of the samples")
    args = parser.parse_args(argv)
    rgb = picture()
    stale = []
    for name, mode in SAMPLES.items():
        data = frame(rgb, mode)
        path = args.out / name
        if args.check:
            if not path.is_file() or path.read_bytes() != data:
                stale.append(name)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
        blocks = inspect_frame(data, WIDTH, HEIGHT)["blocks"]
        summary = ", ".join(f"{k} {n}" for k, n in blocks.items() if n)
        print(f"{shown}: {len(data)} bytes ({summary})")
    if stale:
        print(f"out of date: {', '.join(stale)}; run scripts/make_samples.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
