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
  screen      a real screen picture (encode_frame, with VQ blocks in 4:4:4), one pass over it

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

import corvane  # noqa: E402
from corvane import decode_frame  # noqa: E402
from framebuild import Frame, header  # noqa: E402
from frameformat import MODE_420, MODE_444, MODE_NAMES, block_limit, macroblock_size  # noqa: E402

SIZES = [(64, 64, MODE_444), (1024, 768, MODE_420), (1920, 1080, MODE_420), (1920, 1080, MODE_444)]


def zeros_frame(mode: int) -> bytes:
    return header(mode) + bytes(8)


def vq_four_frame(mode: int, blocks: int) -> bytes:
    f = Frame(mode)
    for i in range(blocks):
        entries = [(slot, tuple((i * 4 + slot) >> s & 0xFF for s in (16, 8, 0))) for slot in range(4)]
        f.vq(entries, [(p + i) & 3 for p in range(64)], pos=(i & 0xFF, (i >> 8) & 0xFF))
    return f.bytes()


def dct_coded_frame(mode: int, blocks: int) -> bytes:
    all_minus_one = (0, [(k, -1) for k in range(1, 64)])
    n = 6 if mode == MODE_420 else 3
    # One macroblock's bits, repeated: a zero DC difference leaves the predictors at 0.
    one = Frame(mode).dct(*([all_minus_one] * n)).w
    value, nbits = int(one.bits(), 2), one.bit_length
    f = Frame(mode)
    for _ in range(blocks):
        f.w.write(value, nbits)
    return f.end().bytes()


def screen_frame(width: int, height: int, mode: int) -> bytes:
    from screens import screen_rgb

    rgb = screen_rgb(width, height, seed=1)
    return corvane.encode_frame(rgb.tobytes(), width, height, subsampling=MODE_NAMES[mode])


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
        mb = macroblock_size(mode)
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
        label = f"{width}x{height} {MODE_NAMES[mode]}"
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
