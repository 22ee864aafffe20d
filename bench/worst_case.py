"""Worst case of work per input byte, and the bound that the block limit puts on it.

    python bench/worst_case.py [--repeat N]

A frame that never reaches FRAME_END is decoded until the block limit ends it: bits past
the end of the data read as zero, a zero code is a DCT macroblock, and a block read from
zero bits carries 63 AC coefficients of -1, the most work a block can cost. So the smallest
input, 12 bytes, buys the most work: block_limit + 1 such macroblocks, with
block_limit = max(4096, width * height / 64). Beside it, for the same picture size:

  vq-four-at  explicit-position four-colour VQ blocks with four new colours each, written
              out in full (32 bytes a block), never ending
  dct-coded   all-(-1) DCT macroblocks written out in full, then FRAME_END
  screen      a real screen picture (libjpeg-turbo scan repacked), one pass over the picture

Each case is the median time of a call, the blocks it decodes, its input bytes, the time per
input byte, and its time as a multiple of decoding the real screen frame of that size.
All cases are measured in this one process, taking turns call by call.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from corvane import decode_frame  # noqa: E402
from framebuild import MODE_420, MODE_444, VQ_FOUR_AT, BitWriter, Frame, header  # noqa: E402

SIZES = [(64, 64, MODE_444), (1024, 768, MODE_420), (1920, 1080, MODE_420), (1920, 1080, MODE_444)]


def block_limit(width: int, height: int) -> int:
    return max(4096, (width * height) >> 6)


def zeros_frame(mode: int) -> bytes:
    return header(mode) + bytes(8)


def _packed(mode: int, bits: str) -> bytes:
    """The frame of a '0'/'1' string of stream bits, built in one step (writing many
    blocks one by one into one BitWriter would take quadratic time)."""
    w = BitWriter()
    w.write_bits(bits)
    return header(mode) + w.getvalue()


def vq_four_frame(mode: int, blocks: int) -> bytes:
    parts = []
    for i in range(blocks):
        w = BitWriter()
        w.write(VQ_FOUR_AT, 4)
        w.write(i & 0xFF, 8)
        w.write((i >> 8) & 0xFF, 8)
        for slot in range(4):
            w.write(1, 1)
            w.write(slot, 2)
            w.write((i * 4 + slot) & 0xFFFFFF, 24)
        for p in range(64):
            w.write((p + i) & 3, 2)
        parts.append(w.bits())
    return _packed(mode, "".join(parts))


def dct_coded_frame(mode: int, blocks: int) -> bytes:
    all_minus_one = (0, [(k, -1) for k in range(1, 64)])
    n = 6 if mode == MODE_420 else 3
    one = Frame(mode).dct(*([all_minus_one] * n)).w.bits()
    return _packed(mode, one * blocks + "1001")  # then FRAME_END


def screen_frame(width: int, height: int, mode: int) -> bytes:
    from jpeg_repack import encode_jpeg, repack
    from screens import screen_ycbcr

    mb = 16 if mode == MODE_420 else 8
    # Encoded at whole macroblocks; the decoder clips the last row of them to the picture.
    pixels = screen_ycbcr(-(-width // mb) * mb, -(-height // mb) * mb, seed=1)
    return repack(encode_jpeg(pixels, "4:2:0" if mode == MODE_420 else "4:4:4"))[0]


def expect_block_limit(data: bytes, width: int, height: int) -> None:
    try:
        decode_frame(data, width, height)
    except ValueError as exc:
        args = exc.args
    else:
        raise AssertionError("the frame ended")
    assert args == ("exceeded block limit without FRAME_END marker",), args


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    print(
        f"{'size':>14} {'case':>10} {'blocks':>7} {'bytes':>9} {'ms/call':>9} {'us/byte':>10} {'x screen':>9}"
    )
    for width, height, mode in SIZES:
        limit = block_limit(width, height)
        mb = 16 if mode == MODE_420 else 8
        grid = -(-width // mb) * -(-height // mb)
        cases = {
            "zeros": (zeros_frame(mode), limit + 1, True),
            "vq-four-at": (vq_four_frame(mode, limit + 1), limit + 1, True),
            "dct-coded": (dct_coded_frame(mode, limit), limit, False),
            "screen": (screen_frame(width, height, mode), grid, False),
        }
        for data, _, never_ends in cases.values():
            if never_ends:
                expect_block_limit(data, width, height)
            else:
                assert len(decode_frame(data, width, height)) == 3 * width * height
        times: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(args.repeat):
            for name, (data, _, _) in cases.items():
                t0 = time.perf_counter()
                try:
                    decode_frame(data, width, height)
                except ValueError:
                    pass
                times[name].append(time.perf_counter() - t0)
        screen = statistics.median(times["screen"])
        label = f"{width}x{height} {'4:2:0' if mode == MODE_420 else '4:4:4'}"
        for name, (data, blocks, _) in cases.items():
            t = statistics.median(times[name])
            print(
                f"{label:>14} {name:>10} {blocks:>7} {len(data):>9} {t * 1e3:>9.2f} "
                f"{t * 1e6 / len(data):>10.2f} {t / screen:>9.2f}"
            )
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
