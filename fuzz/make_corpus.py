"""Writes the seed corpus of the frame fuzz target into fuzz/corpus/.

The decoding seeds are real frames (built block by block with
tools/framebuild.py, or libjpeg-turbo scans of generated screens repacked by
tools/jpeg_repack.py) in the input layout of frame_fuzz.cpp: a flags byte, the
width and height as little-endian 16-bit numbers, then the stream after the
frame's four-byte header, or with the raw flag the whole frame. Each is written
once for each decoding check (decode, kernels, in place), so that every check
starts from every frame. The encoding seeds are pictures for the encode and
update checks: palettes with their indices, noise, a strip wider than 256
macroblocks. The same run always writes the same files.

A campaign's evolved corpus, minimised, is kept beside these in
fuzz/corpus/evolved/ (scripts/fuzz.sh replays both); this script leaves it alone.

    python fuzz/make_corpus.py          (needs numpy and pillow)
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from framebuild import Frame, header  # noqa: E402
from frameformat import DCT, MODE_420, MODE_444, VQ_TWO_AT  # noqa: E402

# The check, flags bits 0-2.
DECODE, KERNELS, IN_PLACE, EXTREME, ENCODE, UPDATE = range(6)
DECODING_CHECKS = {"decode": DECODE, "kernels": KERNELS, "inplace": IN_PLACE}
# Decoding checks.
FLAG_444 = 8
FLAG_RAW = 16
# Bits 5, 6 and 7 together: no FRAME_END tail, the stream ends with the input.
FLAG_NO_TAIL = 0xE0
# With EXTREME: bit 4 of the width's first byte puts the huge side in the width.
HUGE_WIDTH = 16
# Encoding checks: table set 2, VQ, and the picture style in bits 6-7.
FLAG_SET2 = 16
FLAG_VQ = 32


def seed(frame: bytes, width: int, height: int, flags: int = 0) -> bytes:
    """The fuzz input for `frame` (header included) at width x height, without its
    check (bits 0-2 of the flags, added per check by main)."""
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
    s["huge-width-444"] = seed(Frame(MODE_444).vq_one(1).end().bytes(), HUGE_WIDTH, 0, EXTREME)
    s["huge-height-420"] = seed(Frame(MODE_420).dct(1, 1, 1, 1, 1, 1).end().bytes(), 0, 1, EXTREME)
    return s


def encoding_seeds() -> dict[str, bytes]:
    """Pictures for the encode and update checks."""
    palette8 = bytes(
        [0, 0, 0, 255, 255, 255, 200, 30, 40, 16, 128, 240, 90, 90, 90, 1, 2, 3, 250, 250, 5, 77, 0, 77]
    )
    indices = bytes(range(0, 256, 7))
    noise = bytes((i * 97 + (i >> 3) * 13) & 0xFF for i in range(300))
    cases = {
        # name: (flags, width, height, rest)
        "text-444-vq": (8 | FLAG_VQ | 1 << 6, 24, 16, palette8[:6] + indices),
        "panels-444-vq": (8 | FLAG_VQ | 2 << 6, 40, 24, palette8[:12] + indices),
        "many-444-vq": (8 | FLAG_VQ | 3 << 6, 17, 9, palette8 + indices),
        "noise-444-set2": (8 | FLAG_SET2, 33, 20, noise),
        "noise-420": (0, 35, 18, noise),
        "panels-420-set2": (FLAG_SET2 | 2 << 6, 48, 32, palette8[:12] + indices),
    }
    s = {}
    for name, (flags, w, h, rest) in cases.items():
        s["encode-" + name] = struct.pack("<BHH", flags | ENCODE, w - 1, h - 1) + rest
        changes = bytes([3, 5, 0, 0, 200, 1, 9, 7, 0, 2])  # three changes: pixels 5, 456, 7
        s["update-" + name] = struct.pack("<BHH", flags | UPDATE, w - 1, h - 1) + changes + rest
    # A 4:4:4 strip of 258 macroblocks in a row (2064 x 8): an update past x = 255.
    strip = struct.pack("<BHH", 8 | FLAG_VQ | 2 << 6 | UPDATE, 0xE000 | 15, 0)
    s["update-strip-444-vq"] = strip + bytes([2, 0x00, 0x08, 4, 0x20, 0x00, 9]) + palette8[:12] + indices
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
        # About a hundred macroblocks: long enough for libFuzzer's length limit to start high.
        ("desktop", "4:4:4", 0, 96, 64),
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
    seeds = {}
    for name, data in {**built_frames(), **jpeg_frames()}.items():
        if data[0] & 7 == EXTREME:
            seeds[name] = data
            continue
        for check_name, check in DECODING_CHECKS.items():
            seeds[f"{check_name}-{name}"] = bytes([data[0] | check]) + data[1:]
    seeds.update(encoding_seeds())
    for old in out.glob("*"):
        if old.is_file():
            old.unlink()
    out.mkdir(exist_ok=True)
    for name, data in sorted(seeds.items()):
        (out / name).write_bytes(data)
    total = sum(len(d) for d in seeds.values())
    print(f"{len(seeds)} seeds, {total} bytes in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
