"""Writes the seed corpus of the frame fuzz target into fuzz/corpus/.

Each seed is a real frame (built block by block with tools/framebuild.py, or a
libjpeg-turbo scan of a generated screen repacked by tools/jpeg_repack.py) in
the input layout of frame_fuzz.cpp: a flags byte, the width and height as
little-endian 16-bit numbers, then the stream after the frame's four-byte
header, or with the raw flag the whole frame. The same run always writes the
same files.

    python fuzz/make_corpus.py          (needs numpy and pillow)
"""

from __future__ import annotations

import shutil
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from framebuild import Frame, header  # noqa: E402
from frameformat import DCT, MODE_420, MODE_444, VQ_TWO_AT  # noqa: E402

FLAG_444 = 1
FLAG_RAW = 2
# Bits 2, 5, 6 and 7 together: no FRAME_END tail, the stream ends with the input.
FLAG_NO_TAIL = 0xE4
FLAG_HUGE = 8
FLAG_HUGE_WIDTH = 16


def seed(frame: bytes, width: int, height: int, flags: int = 0) -> bytes:
    """The fuzz input for `frame` (header included) at width x height."""
    mode = frame[2] << 8 | frame[3] if len(frame) >= 4 else None
    if not flags & FLAG_RAW:
        if mode not in (MODE_420, MODE_444):
            raise ValueError("a built-header seed needs a valid mode word")
        flags |= FLAG_444 if mode == MODE_444 else 0
        frame = frame[4:]
    return struct.pack("<BHH", flags, width, height) + frame


def checker(indices_seed: int) -> list[int]:
    return [(x + y + indices_seed) & 1 for y in range(8) for x in range(8)]


def built_frames() -> dict[str, bytes]:
    """Frames of the kinds the whole-frame tests build, a few blocks each."""
    red, blue, white = (0x4C, 0x54, 0xFF), (0x1D, 0xFF, 0x6B), (0xEB, 0x80, 0x80)
    ramp = [i & 3 for i in range(64)]
    peak_ac = [(k, 1023 if k % 2 else -1023) for k in range(1, 64)]
    s = {}
    s["vq-one-444"] = seed(Frame(MODE_444).vq_one(2).end().bytes(), 8, 8)
    s["dct-dc-444"] = seed(Frame(MODE_444).dct(0, 0, 0).end().bytes(), 8, 8)
    s["vq-mixed-444"] = seed(
        Frame(MODE_444)
        .vq_one(0, red)
        .vq([(1, blue), 2], checker(0))
        .vq([(0, white), 1, (2, red), 3], ramp)
        .vq([3, 2], checker(1), pos=(1, 1))
        .end()
        .bytes(),
        24,
        16,
    )
    s["vq-420-grid"] = seed(
        Frame(MODE_420).vq_one(1).vq([0, (3, red)], checker(0)).vq_one(2, pos=(1, 0)).end().bytes(),
        40,
        24,
    )
    s["dct-ac-420"] = seed(
        Frame(MODE_420)
        .dct(
            (40, [(1, -3), (2, 5), (9, 1)]),
            (-12, [(63, 1)]),
            7,
            (0, [(17, -2), (40, 3)]),
            (-5, [(1, 2)]),
            (6, [(20, -1)]),
        )
        .dct(0, 0, 0, 0, 0, 0, secondary=True)
        .end()
        .bytes(),
        32,
        16,
    )
    s["dct-extremes-444"] = seed(
        Frame(MODE_444)
        .dct((2047, peak_ac), (-2047, peak_ac), (1024, [(63, -1)]))
        .dct((-2047, peak_ac), 2047, -1)
        .end()
        .bytes(),
        16,
        8,
    )
    s["dct-secondary-at-444"] = seed(
        Frame(MODE_444)
        .dct(3, (1, [(5, 7)]), -2, secondary=True, pos=(2, 1))
        .dct(0, 0, 0, pos=(0, 0))
        .vq_one(3, pos=(255, 255))
        .end()
        .bytes(),
        20,
        12,
    )
    s["positions-wrap-420"] = seed(
        Frame(MODE_420).vq_one(1, pos=(2, 1)).vq_one(2).dct(1, 1, 1, 1, 1, 1).end().bytes(), 40, 24
    )
    s["dct-at-far-420"] = seed(Frame(MODE_420).dct(5, 0, 0, 0, 0, 0, pos=(255, 255)).end().bytes(), 4096, 4)
    s["zero-size-420"] = seed(Frame(MODE_420).dct(1, 2, 3, 4, 5, 6).vq_one(1).end().bytes(), 0, 17)
    s["edge-partial-444"] = seed(
        Frame(MODE_444).vq_one(1).vq_one(2).dct(9, 9, 9).vq([0, 1], checker(0)).end().bytes(), 13, 11
    )
    s["end-only-444"] = seed(Frame(MODE_444).end().bytes(), 1, 1)
    # The decoder's errors: unknown block flags, bad header words, short data, the limit.
    s["unknown-flag-444"] = seed(Frame(MODE_444).vq_one(0).code(3).bytes(), 8, 8)
    s["unknown-flag-420"] = seed(Frame(MODE_420).code(11).bytes(), 16, 16)
    s["bad-mode-raw"] = seed(b"\x00\x00\xa6\x01" + bytes(8), 8, 8, FLAG_RAW)
    s["short-raw"] = seed(header(MODE_444) + b"\x00\x00\x00\x90", 8, 8, FLAG_RAW)
    s["tiny-raw"] = seed(b"\x00\x01", 8, 8, FLAG_RAW)
    s["raw-444"] = seed(Frame(MODE_444).vq_one(2).end().bytes(), 8, 8, FLAG_RAW)
    s["block-limit-420"] = seed(Frame(MODE_420).code(DCT).bytes(), 64, 64, FLAG_NO_TAIL)
    s["vq-limit-444"] = seed(
        Frame(MODE_444).vq([0, 1], checker(0), pos=(0, 0)).code(VQ_TWO_AT).bytes(), 8, 8, FLAG_NO_TAIL
    )
    # Sides whose block-grid arithmetic wraps, with a zero other side.
    s["huge-width-444"] = seed(Frame(MODE_444).vq_one(1).end().bytes(), 0, 0, FLAG_HUGE | FLAG_HUGE_WIDTH)
    s["huge-height-420"] = seed(Frame(MODE_420).dct(1, 1, 1, 1, 1, 1).end().bytes(), 0, 1, FLAG_HUGE)
    return s


def jpeg_frames() -> dict[str, bytes]:
    """Scans of generated screens, encoded by libjpeg-turbo and repacked."""
    from jpeg_repack import encode_jpeg, repack
    from screens import screen_ycbcr

    cases = [
        ("text", "4:2:0", 0, 48, 32),
        ("window", "4:2:0", 2, 32, 32),
        ("panels", "4:4:4", 0, 40, 24),
        ("photo", "4:4:4", 2, 24, 16),
        ("desktop", "4:2:0", 0, 64, 48),
        ("photo", "4:2:0", 2, 16, 16),
    ]
    s = {}
    for content, sub, table_set, w, h in cases:
        pixels = screen_ycbcr(w, h, seed=7, content=content)
        frame, width, height, _ = repack(encode_jpeg(pixels, sub, table_set))
        name = f"jpeg-{content}-{sub.replace(':', '')}-set{table_set}-{w}x{h}"
        s[name] = seed(frame, width, height)
        # The same scan cut short: it decodes as if padded with zero bits.
        s[name + "-cut"] = seed(frame[: len(frame) * 2 // 3], width, height)
    return s


def main() -> int:
    out = Path(__file__).resolve().parent / "corpus"
    seeds = {**built_frames(), **jpeg_frames()}
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    for name, data in sorted(seeds.items()):
        (out / name).write_bytes(data)
    total = sum(len(d) for d in seeds.values())
    print(f"{len(seeds)} seeds, {total} bytes in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
