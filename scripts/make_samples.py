"""Regenerate the sample frames shipped in python/corvane/samples/.

    python scripts/make_samples.py [--check] [--out DIR]

Each sample is one 1024x768 desktop of a remote console (tools/screens.py,
with a status bar on top) coded the way a console's video engine codes a
screen: blocks that hold at most four colours are VQ blocks, everything else
is a DCT macroblock. The DCT blocks are quantised from a forward DCT computed
here with one of the decoder's built-in table sets: the coarse set 2
(DCT_SECONDARY) where the luma has no step of SMOOTH_STEP or more between
neighbouring pixels (the wallpaper, whose fine noise set 0 would spend most of
the frame on), the fine set 0 at edges (text, window and panel borders). They
are Huffman-coded by
tools/framebuild.py with the DC predictors carried across the VQ blocks in
between, which a verbatim copy of a JPEG's MCUs could not do.

In 4:4:4 a VQ block is an 8x8 square in up to four palette colours, so flat
areas, text and two-colour icons become VQ_ONE, VQ_TWO or VQ_FOUR blocks and
the palette carries colours from block to block. In 4:2:0 the decoder reads a
VQ block's planes through the 4:2:0 layout with zero chroma: only a 16x16
square of (0, 135, 0) comes out uniform, so there the status bar's green
indicator lights are VQ_ONE blocks and the rest is DCT.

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

import framebuild as fb  # noqa: E402
import screens  # noqa: E402
from jpeg_repack import QUANT_TABLES  # noqa: E402

WIDTH, HEIGHT = 1024, 768
SEED = 7
SAMPLES_DIR = ROOT / "python" / "corvane" / "samples"

# The one colour a 4:2:0 VQ block shows uniformly: luma 0 and chroma 0 in
# all four quarters of the macroblock. (0, 0, 0) in YCbCr is that block.
LED_RGB = (0, 135, 0)
BAR_RGB = (45, 45, 48)
BAR_HEIGHT = 16
# Wallpaper noise steps by less than this; glyph and border edges by far more.
SMOOTH_STEP = 24

# The palette a frame starts with, packed Y << 16 | Cb << 8 | Cr.
START_PALETTE = (0x008080, 0xFF8000, 0x808080, 0xC08000)


def picture() -> np.ndarray:
    """The desktop both samples show, RGB, (768, 1024, 3)."""
    img = screens.desktop_rgb(WIDTH, HEIGHT, SEED)
    img[:BAR_HEIGHT] = BAR_RGB
    # Indicator lights at the right end of the bar, on the 16-pixel grid so
    # that each is one whole 4:2:0 macroblock.
    for x in range(WIDTH - 112, WIDTH, 32):
        img[:BAR_HEIGHT, x : x + 16] = LED_RGB
    return img


# The orthonormal 8-point DCT-II (JPEG's forward DCT) in fixed point with DCT_BITS
# fractional bits. Integer arithmetic makes the samples the same bytes on every machine:
# a floating-point product's last bit depends on the BLAS kernel, and a coefficient that
# lands near a rounding boundary would flip. Inputs are at most 512 in magnitude (a 4:2:0
# chroma sum of four samples less 4 * 128), so |coefficient| <= 64 * 512 * 2^26 = 2^41.
DCT_BITS = 13


def _dct_matrix() -> np.ndarray:
    k = np.arange(8)
    c = np.cos((2 * k[None, :] + 1) * k[:, None] * np.pi / 16) / 2
    c[0] /= np.sqrt(2)
    return np.rint(c * (1 << DCT_BITS)).astype(np.int64)


_DCT = _dct_matrix()


def quantise(plane: np.ndarray, table: list[int], scale: int = 1) -> np.ndarray:
    """Quantised DCT coefficients of every 8x8 block of a plane of integer samples
    times `scale`: shape (rows, cols, 64), natural order, rounded half away from zero."""
    h, w = plane.shape
    blocks = plane.astype(np.int64).reshape(h // 8, 8, w // 8, 8).transpose(0, 2, 1, 3) - 128 * scale
    coef = (_DCT @ blocks @ _DCT.T).reshape(h // 8, w // 8, 64)
    div = np.asarray(table, dtype=np.int64) * (scale << 2 * DCT_BITS)
    return np.sign(coef) * ((np.abs(coef) + div // 2) // div)


class Palette:
    """The encoder's copy of the decoder's four colour slots."""

    def __init__(self) -> None:
        self.colours = list(START_PALETTE)
        self.used = [0, 0, 0, 0]  # when each slot was last selected
        self.clock = 0

    def entries(self, colours: list[int]) -> list:
        """Colour entries that select `colours` in order, reusing slots that
        already hold a colour and refilling the least recently used others.

        Within one block every entry must name its own slot: an index shows
        the slot's colour when the block is filled, after all entries are read."""
        taken = {self.colours.index(c) for c in colours if c in self.colours}
        out = []
        for c in colours:
            self.clock += 1
            if c in self.colours:
                slot = self.colours.index(c)
                out.append(slot)
            else:
                slot = min((s for s in range(4) if s not in taken), key=lambda s: self.used[s])
                self.colours[slot] = c
                out.append((slot, (c >> 16, c >> 8 & 0xFF, c & 0xFF)))
            taken.add(slot)
            self.used[slot] = self.clock
        return out


class Stream:
    """Collects each block's bits as a '0'/'1' string: one BitWriter for the
    whole frame would shift a huge integer for every field."""

    def __init__(self, mode: int) -> None:
        self.mode = mode
        self.parts: list[str] = []
        self.pred = [0, 0, 0]
        self.counts = {"dct": 0, "dct2": 0, "vq1": 0, "vq2": 0, "vq4": 0}

    def dct(self, blocks: list[np.ndarray], secondary: bool) -> None:
        components = [0, 0, 0, 0, 1, 2] if self.mode == fb.MODE_420 else [0, 1, 2]
        w = fb.BitWriter()
        fb.block_code(w, fb.DCT_SECONDARY if secondary else fb.DCT)
        for comp, coefficients in zip(components, blocks, strict=True):
            diff, ac = fb.split_coefficients(coefficients.tolist(), self.pred[comp])
            fb.encode_block(w, diff, ac, luma=comp == 0)
            self.pred[comp] += diff
        self.parts.append(w.bits())
        self.counts["dct2" if secondary else "dct"] += 1

    def vq(self, entries: list, indices: list[int] | None) -> None:
        code = {1: fb.VQ_ONE, 2: fb.VQ_TWO, 4: fb.VQ_FOUR}[len(entries)]
        w = fb.BitWriter()
        fb.block_code(w, code)
        for e in entries:
            slot, colour = (e, None) if isinstance(e, int) else e
            fb.vq_entry(w, slot, colour)
        if indices is not None:
            fb.vq_indices(w, indices, len(entries) // 2)
        self.parts.append(w.bits())
        self.counts[f"vq{len(entries)}"] += 1

    def frame(self) -> bytes:
        w = fb.BitWriter()
        w.write_bits("".join(self.parts))
        fb.block_code(w, fb.FRAME_END)
        return fb.header(self.mode) + w.getvalue()


def coefficients(ycc: np.ndarray, mode: int) -> dict[int, list[np.ndarray]]:
    """Table set -> quantised (Y, Cb, Cr) planes of 8x8 blocks, chroma
    averaged over 2x2 pixels first in 4:2:0."""
    planes = [ycc[..., c].astype(np.int64) for c in range(3)]
    scales = [1, 1, 1]
    if mode == fb.MODE_420:
        # The sum of each 2x2 group: the mean, scaled by 4.
        planes[1:] = [p.reshape(HEIGHT // 2, 2, WIDTH // 2, 2).sum(axis=(1, 3)) for p in planes[1:]]
        scales = [1, 4, 4]
    out = {}
    for table_set in (0, 2):
        luma, chroma = QUANT_TABLES[(mode, table_set)]
        out[table_set] = [
            quantise(p, t, n) for p, t, n in zip(planes, (luma, chroma, chroma), scales, strict=True)
        ]
    return out


def smooth(luma: np.ndarray) -> bool:
    """No step of SMOOTH_STEP or more between neighbouring pixels."""
    steps = max(np.abs(np.diff(luma, axis=0)).max(), np.abs(np.diff(luma, axis=1)).max())
    return bool(steps < SMOOTH_STEP)


def frame_444(rgb: np.ndarray) -> tuple[bytes, dict[str, int]]:
    ycc = screens.rgb_to_ycbcr(rgb).astype(np.int64)
    packed = ycc[..., 0] << 16 | ycc[..., 1] << 8 | ycc[..., 2]
    coef = coefficients(ycc, fb.MODE_444)
    s, palette = Stream(fb.MODE_444), Palette()
    for by in range(HEIGHT // 8):
        for bx in range(WIDTH // 8):
            rows, cols = slice(8 * by, 8 * by + 8), slice(8 * bx, 8 * bx + 8)
            block = packed[rows, cols].ravel().tolist()
            colours = list(dict.fromkeys(block))  # first-seen order
            if len(colours) > 4:
                secondary = smooth(ycc[rows, cols, 0])
                s.dct([p[by, bx] for p in coef[2 if secondary else 0]], secondary)
                continue
            if len(colours) == 3:
                colours.append(colours[0])  # a fourth entry that no index uses
            entries = palette.entries(colours)
            index = {c: k for k, c in reversed(list(enumerate(colours)))}
            s.vq(entries, None if len(colours) == 1 else [index[c] for c in block])
    return s.frame(), s.counts


def frame_420(rgb: np.ndarray) -> tuple[bytes, dict[str, int]]:
    ycc = screens.rgb_to_ycbcr(rgb).astype(np.int64)
    coef = coefficients(ycc, fb.MODE_420)
    led = np.all(rgb == LED_RGB, axis=-1)
    s, palette = Stream(fb.MODE_420), Palette()
    for my in range(HEIGHT // 16):
        for mx in range(WIDTH // 16):
            rows, cols = slice(16 * my, 16 * my + 16), slice(16 * mx, 16 * mx + 16)
            if led[rows, cols].all():
                s.vq(palette.entries([0x000000]), None)
                continue
            secondary = smooth(ycc[rows, cols, 0])
            y, cb, cr = coef[2 if secondary else 0]
            ys = [y[2 * my + r, 2 * mx + c] for r in (0, 1) for c in (0, 1)]
            s.dct([*ys, cb[my, mx], cr[my, mx]], secondary)
    return s.frame(), s.counts


SAMPLES = {"desktop-420.frame": frame_420, "desktop-444.frame": frame_444}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the files instead of writing")
    parser.add_argument("--out", type=Path, default=SAMPLES_DIR, help="directory of the samples")
    args = parser.parse_args(argv)
    rgb = picture()
    stale = []
    for name, make in SAMPLES.items():
        data, counts = make(rgb)
        path = args.out / name
        summary = ", ".join(f"{n} {k}" for k, n in counts.items() if n)
        if args.check:
            if not path.is_file() or path.read_bytes() != data:
                stale.append(name)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
        print(f"{shown}: {len(data)} bytes ({summary})")
    if stale:
        print(f"out of date: {', '.join(stale)}; run scripts/make_samples.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
