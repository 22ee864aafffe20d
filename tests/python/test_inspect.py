"""corvane._codec.inspect_frame on hand-built frames: block counts by code, explicit
positions, how the frame ends (with decode_frame's error text), and the stream bits used
against the bytes the frame has."""

import pytest
from hypothesis import given

from corvane import decode_frame
from corvane._codec import inspect_frame
from framebuild import DCT, MODE_420, MODE_444, VQ_FOUR_AT, Frame, header
from frameformat import BLOCK_CODE_NAMES, FRAME_END
from test_properties import INPUTS, PROPERTY

CHECKER = [(x + y) & 1 for y in range(8) for x in range(8)]
RAMP = [i & 3 for i in range(64)]
# A 4:4:4 macroblock read from zero bits: code 0000, luma DC 00 and 63 AC coefficients of
# -1 (code 00 and value bit 0 each), chroma DC 00 and end-of-block 00 twice.
ZERO_MACROBLOCK_444_BITS = 4 + 2 + 63 * 3 + 2 * 4


def decode_error(data, width, height):
    try:
        decode_frame(bytes(data), width, height)
    except ValueError as exc:
        return exc.args[0]
    return None


def counts(**named):
    """The blocks of each code as inspect_frame gives them: every block code, in code order."""
    names = [name for code, name in sorted(BLOCK_CODE_NAMES.items()) if code != FRAME_END]
    return {name: named.get(name, 0) for name in names}


# name: (frame, width, height, blocks, positioned, end, error)
CASES = {
    "mixed-444": (
        Frame(MODE_444)
        .vq_one(2)
        .vq([0, 1], CHECKER)
        .dct(0, (3, [(1, -2)]), 0, pos=(1, 0))
        .vq([0, (1, (1, 2, 3)), 2, 3], RAMP, pos=(9, 9))  # outside the picture: counted
        .dct(1, 1, 1, secondary=True)
        .end(),
        16,
        16,
        counts(VQ_ONE=1, VQ_TWO=1, DCT_AT=1, VQ_FOUR_AT=1, DCT_SECONDARY=1),
        2,
        "FRAME_END",
        None,
    ),
    "dct-420": (
        Frame(MODE_420)
        .dct(5, 0, 0, 0, -5, 2)
        .dct(0, 0, 0, 0, 0, 0, secondary=True, pos=(0, 1))
        .vq_one(1, pos=(1, 1))
        .end(),
        32,
        32,
        counts(DCT=1, DCT_SECONDARY_AT=1, VQ_ONE_AT=1),
        2,
        "FRAME_END",
        None,
    ),
    "end-only": (Frame(MODE_420).end(), 0, 0, counts(), 0, "FRAME_END", None),
    "unknown-flag": (
        Frame(MODE_444).vq_one(0).vq([1, 2], CHECKER).code(3),
        8,
        8,
        counts(VQ_ONE=1, VQ_TWO=1),
        0,
        "ERROR",
        "unknown block flag: 3",
    ),
    "unknown-flag-positioned": (
        Frame(MODE_420).code(11, (0, 0)),
        16,
        16,
        counts(),
        0,
        "ERROR",
        "unknown block flag: 11",
    ),
    # 4096 blocks fit at 8x8; the 4097th ends the frame with the block limit. After the
    # last code written, zero bits: a VQ_FOUR_AT at (0, 0), then DCT blocks.
    "vq-limit": (
        Frame(MODE_444).vq([0, 1], CHECKER, pos=(0, 0)).code(VQ_FOUR_AT),
        8,
        8,
        counts(VQ_TWO_AT=1, VQ_FOUR_AT=1, DCT=4095),
        2,
        "BLOCK_LIMIT",
        "exceeded block limit without FRAME_END marker",
    ),
}


@pytest.mark.parametrize("name", CASES)
def test_counts_end_and_error_text(name):
    frame, width, height, blocks, positioned, end, error = CASES[name]
    data = frame.bytes()
    r = inspect_frame(data, width, height)
    assert r["mode"] == ("4:2:0" if frame.mode == MODE_420 else "4:4:4")
    assert r["blocks"] == blocks
    assert list(r["blocks"]) == list(counts())  # code order
    assert (r["positioned"], r["end"], r["error"]) == (positioned, end, error)
    assert r["error"] == decode_error(data, width, height)
    assert r["bytes_had"] == len(data) - 4
    assert r["bytes_used"] == (r["bits_used"] + 7) // 8
    if end != "BLOCK_LIMIT":
        # Up to and including the code that stopped the loop: everything the builder wrote.
        assert r["bits_used"] == frame.w.bit_length


def test_stream_that_runs_out_counts_its_zero_bits():
    # One DCT code, then only zero bits: every block is a zero macroblock, until the limit.
    data = Frame(MODE_444).code(DCT).bytes()
    r = inspect_frame(data, 8, 8)
    assert r["blocks"]["DCT"] == 4097 and r["end"] == "BLOCK_LIMIT"
    assert r["bits_used"] == 4097 * ZERO_MACROBLOCK_444_BITS
    assert r["bytes_used"] > r["bytes_had"] == 8


def test_limit_is_the_decoders_for_the_size():
    # 1024x768 allows 12288 blocks: a frame of exactly that many still ends.
    limit = (1024 * 768) >> 6

    def blocks(n):
        frame = Frame(MODE_444)
        for _ in range(n):
            frame.vq_one(1)
        return frame.end().bytes()

    r = inspect_frame(blocks(limit), 1024, 768)
    assert (r["blocks"]["VQ_ONE"], r["end"]) == (limit, "FRAME_END")
    r = inspect_frame(blocks(limit + 1), 1024, 768)
    assert (r["blocks"]["VQ_ONE"], r["end"]) == (limit + 1, "BLOCK_LIMIT")


@pytest.mark.parametrize(
    "data, mode, error",
    [
        (b"", None, "codec_data too short (< 4 bytes)"),
        (b"\x00\x01\xa6", None, "codec_data too short (< 4 bytes)"),
        (b"\x00\x00\x01\x02" + bytes(8), None, "unknown mode 258"),
        (header(MODE_420) + bytes(7), "4:2:0", "codec_data too short for bitstream init"),
    ],
)
def test_header_errors(data, mode, error):
    r = inspect_frame(data, 8, 8)
    assert (r["mode"], r["end"], r["error"]) == (mode, "ERROR", error)
    assert (r["bits_used"], r["bytes_had"]) == (0, max(0, len(data) - 4))
    assert sum(r["blocks"].values()) == 0


def test_sample_frames_are_whole():
    import corvane

    for mode in corvane.SAMPLE_MODES:
        data, width, height = corvane.sample_frame(mode)
        r = inspect_frame(data, width, height)
        cell = 16 if mode == "4:2:0" else 8
        assert r["end"] == "FRAME_END" and r["positioned"] == 0
        assert sum(r["blocks"].values()) == (width // cell) * (height // cell)
        # The stream ends in the last word.
        assert r["bytes_had"] - 4 < r["bytes_used"] <= r["bytes_had"]


def test_arguments(fault_type, end_frame):
    expected = inspect_frame(end_frame, 8, 8)
    assert inspect_frame(bytearray(end_frame), width=8, height=8) == expected
    assert inspect_frame(memoryview(end_frame), 8, 8) == expected
    with pytest.raises(TypeError, match="codec_data"):
        inspect_frame("frame", 8, 8)
    with pytest.raises(OverflowError):
        inspect_frame(end_frame, -1, 8)
    # A picture too large to address faults as in decode_frame, after the mode is read.
    with pytest.raises(fault_type, match="capacity overflow"):
        inspect_frame(end_frame, 2**32, 2**32)
    assert inspect_frame(b"\x00\x00\x00\x00" + bytes(8), 2**32, 2**32)["error"] == "unknown mode 0"
    for side in ("width", "height"):
        with pytest.raises(TypeError, match=f"^argument '{side}': must be an integer, not bool$"):
            inspect_frame(end_frame, **{"width": 8, "height": 8, side: True})


@pytest.mark.parametrize(
    "width, height",
    [
        (2**31, 2**30),  # 2^55 blocks to walk
        (2**61, 1),  # beyond what a bytes object can hold
    ],
)
@pytest.mark.parametrize("mode", [MODE_444, MODE_420])
def test_pictures_decode_frame_cannot_allocate_are_refused_at_once(mode, width, height):
    frame = Frame(mode).bytes()  # never ends: the walk would run to the block limit
    with pytest.raises(MemoryError):
        decode_frame(frame, width, height)
    with pytest.raises(MemoryError) as info:
        inspect_frame(frame, width, height)
    assert str(info.value) == f"cannot allocate {3 * width * height} bytes for a {width}x{height} picture"
    # After the header checks, as in decode_frame: a frame without a mode is described.
    assert inspect_frame(b"\x00\x00\x12\x34" + bytes(8), width, height)["error"] == "unknown mode 4660"


@PROPERTY
@given(INPUTS)
def test_error_is_decode_frames_on_generated_streams(case):
    data, (width, height) = case
    r = inspect_frame(data, width, height)
    assert r["error"] == decode_error(data, width, height)
    assert (r["end"] == "FRAME_END") == (r["error"] is None)


def test_no_leaks_on_any_path(fault_type, end_frame):
    import gc
    import sys
    import tracemalloc

    limit = Frame(MODE_444)
    for _ in range(4097):
        limit.vq_one(0)
    limit = limit.bytes()
    calls = [
        (lambda: inspect_frame(end_frame, 8, 8), dict),
        (lambda: inspect_frame(limit, 8, 8), dict),
        (lambda: inspect_frame(b"\x00\x00\x01\x02" + bytes(8), 8, 8), dict),
        (lambda: inspect_frame("frame", 8, 8), TypeError),
        (lambda: inspect_frame(end_frame, 2**64, 8), OverflowError),
        (lambda: inspect_frame(end_frame, 2**32, 2**32), fault_type),
        (lambda: inspect_frame(end_frame, 2**31, 2**30), MemoryError),
    ]
    before = [sys.getrefcount(end_frame), sys.getrefcount(limit)]
    for call, expected in calls:

        def run(n, call=call, expected=expected):
            for _ in range(n):
                try:
                    outcome = type(call())
                except BaseException as exc:  # noqa: BLE001
                    outcome = type(exc)
                assert outcome is expected

        saved, sys.stderr = sys.stderr, None  # the fault's report would keep a little memory
        # Traced from a warm-up as long as test_leaks.py's: the interpreter's own caches that
        # the first calls fill or replace are then in the baseline, not in the growth (on the
        # fault path, which goes through the decoder module, they took some 50 kB over the
        # first thousand calls under ASan, 3 kB over the next, nothing after). Of two windows
        # the smaller growth counts: a leak grows in both, a cache that grows late in one.
        tracemalloc.start()
        try:
            run(1000)
            gc.collect()
            windows = []
            for _ in range(2):
                start = tracemalloc.get_traced_memory()[0]
                run(1000)
                gc.collect()
                windows.append(tracemalloc.get_traced_memory()[0] - start)
            grown = min(windows)
        finally:
            tracemalloc.stop()
            sys.stderr = saved
        # The fault path goes through the decoder module, whose call machinery keeps caches
        # that grow late under ASan (up to some 5 kB in a window there, none in a plain
        # build). Every object that path makes for a call (a bytes copy of the frame, the
        # ints of the sizes, the exception) is 28 bytes or more, so a leak of any of them
        # is 28,000 bytes or more per window: 20,000 still tells one.
        assert grown < (20_000 if expected is fault_type else 4096), (expected, grown)
    assert [sys.getrefcount(end_frame), sys.getrefcount(limit)] == before
