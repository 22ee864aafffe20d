"""Whole frames through decode_frame: header and length checks, the block loop
and its limit, block positions and placement, colour conversion, VQ blocks and
DCT macroblocks."""

import pytest

from conftest import OVERFLOW_SIZES
from framebuild import (
    AC_CHROMA,
    AC_LUMA,
    DCT_AT,
    FRAME_END,
    MODE_420,
    MODE_444,
    VQ_FOUR,
    BitWriter,
    Frame,
    code_bits,
    encode_block,
    header,
)

BLACK = (0, 0, 0)
RED = (255, 0, 0)
# RGB of the starting colours of the four palette slots.
SLOT_RGB = [(0, 0, 0), (74, 255, 255), (130, 130, 130), (1, 255, 205)]
RED_YCC = (0x4C, 0x54, 0xFF)
BLOCK_LIMIT_ERROR = "exceeded block limit without FRAME_END marker"


class Picture:
    """An expected picture, painted rectangle by rectangle."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.data = bytearray(3 * width * height)

    def fill(self, x0, y0, w, h, rgb):
        for y in range(y0, min(y0 + h, self.height)):
            for x in range(x0, min(x0 + w, self.width)):
                self.data[3 * (y * self.width + x) : 3 * (y * self.width + x) + 3] = bytes(rgb)
        return self

    def block(self, bx, by, size, rgb):
        return self.fill(bx * size, by * size, size, size, rgb)

    def __bytes__(self):
        return bytes(self.data)


def pixel(out, width, x, y):
    i = 3 * (y * width + x)
    return tuple(out[i : i + 3])


def solid(width, height, rgb):
    return bytes(rgb) * (width * height)


# --- header, lengths and their order ----------------------------------------------

SHORT = "codec_data too short (< 4 bytes)"
NO_STREAM = "codec_data too short for bitstream init"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", SHORT),
        (b"\x00\x00\x01", SHORT),
        (header(MODE_444), NO_STREAM),
        (header(MODE_420) + bytes(7), NO_STREAM),
        (header(MODE_444) + b"\x00\x00\x00\x90" + bytes(3), NO_STREAM),
        # the mode is checked before the length of the stream
        (b"\x00\x00\x01\x02", "unknown mode 258"),
        (b"\x00\x00\xa6\x01" + bytes(8), "unknown mode 42497"),
        (b"\x00\x00\x00\x00" + bytes(8), "unknown mode 0"),
        (b"\x00\x00\xff\xff" + bytes(8), "unknown mode 65535"),
        (b"\x00\x00\x01\xbd" + bytes(8), "unknown mode 445"),
        (b"\x01\xbc\x00\x00" + bytes(8), "unknown mode 0"),  # bytes 0 and 1 are not the mode
    ],
)
@pytest.mark.parametrize("size", [(8, 8), (0, 0)])
def test_header_and_length_errors(tessel, data, message, size):
    with pytest.raises(ValueError) as info:
        tessel.decode_frame(data, *size)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data, outcome",
    [
        (b"\x00\x00\x01", SHORT),
        (b"\x00\x00\x01\x02", "unknown mode 258"),
        (header(MODE_444), "fault"),  # the byte count is checked before the stream length
        (header(MODE_420) + bytes(8), "fault"),
    ],
)
@pytest.mark.parametrize("width, height", OVERFLOW_SIZES[:3])
def test_capacity_overflow_order(tessel, fault_type, data, outcome, width, height):
    expected = fault_type if outcome == "fault" else ValueError
    with pytest.raises(expected) as info:
        tessel.decode_frame(data, width, height)
    assert str(info.value) == ("capacity overflow" if outcome == "fault" else outcome)


@pytest.mark.parametrize("mode", [MODE_420, MODE_444])
@pytest.mark.parametrize("width, height", [(8, 8), (1, 1), (17, 3), (0, 5), (5, 0), (2**64 - 1, 0)])
def test_frame_end_only_gives_black(tessel, mode, width, height):
    data = header(mode) + b"\x00\x00\x00\x90" + bytes(4)
    assert tessel.decode_frame(data, width, height) == bytes(3 * width * height)


def test_bits_after_frame_end_and_header_bytes_0_1_are_ignored(tessel):
    data = Frame(MODE_444).vq_one(1).end().bits("1111" * 40).bytes()
    expected = tessel.decode_frame(data, 8, 8)
    assert expected == solid(8, 8, SLOT_RGB[1])
    assert tessel.decode_frame(b"\xff\xff" + data[2:], 8, 8) == expected


@pytest.mark.parametrize(
    "data",
    [
        # VQ_ONE, entry 010 (slot 2, starting colour 0x808080), FRAME_END
        bytes.fromhex("00 00 01 BC 00 00 20 55 00 00 00 00"),
        # DCT, Y: DC code 00 then end-of-block 1010, Cb and Cr: 00 00, FRAME_END
        bytes.fromhex("00 00 01 BC 00 24 80 02 00 00 00 00"),
    ],
    ids=["vq", "dct"],
)
def test_twelve_byte_examples(tessel, data):
    assert tessel.decode_frame(data, 8, 8) == bytes([130]) * 192


def test_builder_writes_the_documented_bit_strings():
    assert Frame(MODE_420).dct(0, 0, 0, 0, 0, 0).w.bits()[
        4:
    ] == "0010 1000 1010 0010 1000 1010 0000 0000".replace(" ", "")
    assert Frame(MODE_444).dct(0, 0, 0).w.bits()[4:] == "00101000000000"
    assert Frame(MODE_444).dct((3, []), 0, 0).w.bits()[4:13] == "011111010"
    assert [code_bits(AC_LUMA, 0x00), code_bits(AC_LUMA, 0xF0)] == ["1010", "11111111001"]
    assert [code_bits(AC_CHROMA, 0x00), code_bits(AC_CHROMA, 0xF0)] == ["00", "1111111010"]
    w = BitWriter()
    encode_block(w, 0, [(k, -1) for k in range(1, 64)])
    assert w.bits() == "0" * 191


# --- block codes and the block limit ---------------------------------------------------


@pytest.mark.parametrize("code", [1, 2, 3, 10, 11])
@pytest.mark.parametrize("blocks_before", [0, 2])
def test_unknown_block_flags(tessel, code, blocks_before):
    frame = Frame(MODE_444)
    for _ in range(blocks_before):
        frame.vq_one(1)
    with pytest.raises(ValueError) as info:
        tessel.decode_frame(frame.code(code).end().bytes(), 16, 8)
    assert str(info.value) == f"unknown block flag: {code}"


def vq_ones(count, mode=MODE_444, slot=2):
    # VQ_ONE with entry "0 ss": 7 bits a block, so long frames stay small.
    return Frame(mode).bits(f"0101 0{slot:02b}" * count)


@pytest.mark.parametrize(
    "mode, width, height, limit",
    [
        (MODE_444, 8, 8, 4096),
        (MODE_444, 0, 0, 4096),
        (MODE_444, 262207, 1, 4096),
        (MODE_444, 262208, 1, 4097),  # (height * width) >> 6 passes 4096 here
        (MODE_444, 1024, 768, 12288),
        (MODE_420, 1024, 768, 12288),
    ],
)
def test_block_limit(tessel, mode, width, height, limit):
    out = tessel.decode_frame(vq_ones(limit, mode).end().bytes(), width, height)
    assert len(out) == 3 * width * height
    if mode == MODE_444 and (width, height) == (1024, 768):
        assert out == solid(width, height, SLOT_RGB[2])  # 128 x 96 blocks fill the grid
    with pytest.raises(ValueError, match=f"^{BLOCK_LIMIT_ERROR}$"):
        tessel.decode_frame(vq_ones(limit + 1, mode).end().bytes(), width, height)


@pytest.mark.parametrize(
    "frame",
    [
        Frame(MODE_444).vq_one(1),  # ends without FRAME_END: zero bits are DCT blocks
        Frame(MODE_444).code(VQ_FOUR),
        Frame(MODE_420).code(DCT_AT, (1, 1)),
    ],
)
def test_stream_that_runs_out_hits_the_block_limit(tessel, frame):
    with pytest.raises(ValueError, match=f"^{BLOCK_LIMIT_ERROR}$"):
        tessel.decode_frame(frame.bytes(), 8, 8)


@pytest.mark.parametrize("width, height", [(0, 8), (8, 0), (0, 0), (2**64 - 1, 0), (0, 2**64 - 1)])
def test_empty_picture_still_decodes_its_blocks(tessel, width, height):
    def blocks():
        return Frame(MODE_420).vq_one(2, RED_YCC).dct(1, 2, 3, 4, 5, 6).vq([1, 3], [1] * 64, pos=(9, 9))

    assert tessel.decode_frame(blocks().end().bytes(), width, height) == b""
    # a bad block code after them is still found
    with pytest.raises(ValueError, match=r"^unknown block flag: 3$"):
        tessel.decode_frame(blocks().code(3).bytes(), width, height)


# --- positions and placement -----------------------------------------------------------


def test_positions_advance_in_raster_order_and_wrap(tessel):
    # 2 x 2 grid: four blocks fill it, the fifth starts over at (0, 0)
    frame = Frame(MODE_444)
    for slot in (1, 2, 3, 0, 2):
        frame.vq_one(slot)
    expected = Picture(16, 16)
    for (bx, by), slot in zip([(0, 0), (1, 0), (0, 1), (1, 1), (0, 0)], (1, 2, 3, 0, 2), strict=True):
        expected.block(bx, by, 8, SLOT_RGB[slot])
    assert tessel.decode_frame(frame.end().bytes(), 16, 16) == bytes(expected)


def test_explicit_position_sets_where_the_next_blocks_go(tessel):
    # 3 x 2 grid: (1, 1), then (2, 1), then wrap to (0, 0); then an explicit
    # block at the last cell sends the next one to (0, 0) again
    frame = Frame(MODE_444).vq_one(1, pos=(1, 1)).vq_one(3).vq_one(2)
    expected = Picture(24, 16).block(1, 1, 8, SLOT_RGB[1]).block(2, 1, 8, SLOT_RGB[3])
    expected.block(0, 0, 8, SLOT_RGB[2])
    assert tessel.decode_frame(frame.end().bytes(), 24, 16) == bytes(expected)

    frame = Frame(MODE_444).vq_one(1, pos=(2, 1)).vq_one(3)
    expected = Picture(24, 16).block(2, 1, 8, SLOT_RGB[1]).block(0, 0, 8, SLOT_RGB[3])
    assert tessel.decode_frame(frame.end().bytes(), 24, 16) == bytes(expected)


@pytest.mark.parametrize(
    "pos, next_pos",
    [
        ((2, 0), (0, 1)),
        ((0, 2), None),  # the next block goes to (1, 2), also outside the grid
        ((1, 5), (0, 0)),
        ((255, 255), (0, 0)),
    ],
)
def test_position_outside_the_grid_writes_nothing(tessel, pos, next_pos):
    frame = Frame(MODE_444).vq_one(1, pos=pos).vq_one(3)
    expected = Picture(16, 16)
    if next_pos:
        expected.block(*next_pos, 8, SLOT_RGB[3])
    assert tessel.decode_frame(frame.end().bytes(), 16, 16) == bytes(expected)


@pytest.mark.parametrize("mode, size, width, height", [(MODE_444, 8, 12, 8), (MODE_420, 16, 24, 16)])
def test_columns_beyond_the_right_edge_are_dropped(tessel, mode, size, width, height):
    # Pixels are written only inside the picture: the right block's columns
    # past the edge are dropped, not carried into the next pixel row, where
    # they would overwrite the left block.
    frame = Frame(mode).vq_one(2, RED_YCC).vq_one(1)
    left_block = tessel.decode_frame(Frame(mode).vq_one(2, RED_YCC).end().bytes(), size, size)
    right_block = tessel.decode_frame(Frame(mode).vq_one(1).end().bytes(), size, size)
    out = tessel.decode_frame(frame.end().bytes(), width, height)
    for y in range(height):
        for x in range(width):
            source, sx = (left_block, x) if x < size else (right_block, x - size)
            assert pixel(out, width, x, y) == pixel(source, size, sx, y), (x, y)


@pytest.mark.parametrize("width, height", [(5, 3), (8, 5), (1, 1), (3, 8)])
def test_block_clipped_to_a_small_picture(tessel, width, height):
    # pixel (x, y) of a two-colour block shows colour (x + y) % 2
    indices = [(x + y) % 2 for y in range(8) for x in range(8)]
    frame = Frame(MODE_444).vq([1, 3], indices)
    out = tessel.decode_frame(frame.end().bytes(), width, height)
    expected = Picture(width, height)
    for y in range(height):
        for x in range(width):
            expected.fill(x, y, 1, 1, SLOT_RGB[1 + 2 * ((x + y) % 2)])
    assert out == bytes(expected)


# --- colour conversion ----------------------------------------------------------------


@pytest.mark.parametrize(
    "ycc, rgb",
    [
        ((16, 128, 128), (0, 0, 0)),
        ((235, 128, 128), (255, 255, 255)),
        ((255, 128, 128), (255, 255, 255)),
        ((0, 128, 128), (0, 0, 0)),
        ((128, 128, 128), (130, 130, 130)),
        ((76, 84, 255), (255, 0, 0)),
        ((255, 128, 0), (74, 255, 255)),
        ((192, 128, 0), (1, 255, 205)),
        ((0, 0, 128), (0, 31, 0)),  # blue goes below the table and is clamped
        ((0, 0, 0), (0, 135, 0)),
        ((255, 255, 255), (255, 125, 255)),
        ((130, 131, 125), (128, 134, 139)),
        ((148, 159, 97), (104, 167, 216)),
        # the luma multiplier is 76284, not 76288
        ((80, 128, 128), (74, 74, 74)),
        ((208, 128, 128), (223, 223, 223)),
        # green rounds its two chroma terms separately (one sum would give 193)
        ((128, 3, 110), (101, 194, 0)),
    ],
)
@pytest.mark.parametrize("slot", [0, 3])
def test_colour_conversion_of_one_pixel(tessel, ycc, rgb, slot):
    frame = Frame(MODE_444).vq_one(slot, ycc).end()
    assert tessel.decode_frame(frame.bytes(), 1, 1) == bytes(rgb)


# --- VQ blocks --------------------------------------------------------------------------


@pytest.mark.parametrize("slot", range(4))
def test_vq_starting_palette(tessel, slot):
    assert tessel.decode_frame(Frame(MODE_444).vq_one(slot).end().bytes(), 8, 8) == solid(
        8, 8, SLOT_RGB[slot]
    )


CHECKER = [(x + y) % 2 for y in range(8) for x in range(8)]
FOUR = [(x + 2 * y) % 4 for y in range(8) for x in range(8)]


@pytest.mark.parametrize(
    "entries, indices, colours",
    [
        ([2], None, [SLOT_RGB[2]]),
        ([(0, RED_YCC)], None, [RED]),
        ([1, 3], CHECKER, [SLOT_RGB[1], SLOT_RGB[3]]),
        ([3, 3], CHECKER, [SLOT_RGB[3], SLOT_RGB[3]]),
        # two new colours for one slot: the second wins for both selections
        ([(1, RED_YCC), (1, (128, 128, 128))], CHECKER, [SLOT_RGB[2], SLOT_RGB[2]]),
        ([3, 2, 1, 0], FOUR, [SLOT_RGB[3], SLOT_RGB[2], SLOT_RGB[1], SLOT_RGB[0]]),
        # an entry without a colour sees what an earlier entry of the block stored
        ([(0, RED_YCC), 0, 1, (1, (128, 128, 128))], FOUR, [RED, RED, SLOT_RGB[2], SLOT_RGB[2]]),
    ],
    ids=["one", "one-new", "two", "two-same-slot", "two-same-slot-new", "four", "four-reuse"],
)
@pytest.mark.parametrize("pos", [None, (1, 0)], ids=["current", "explicit"])
def test_vq_blocks(tessel, entries, indices, colours, pos):
    frame = Frame(MODE_444).vq(entries, indices, pos=pos).end()
    out = tessel.decode_frame(frame.bytes(), 16, 8)
    expected = Picture(16, 8)
    x0 = 8 if pos else 0
    for p in range(64):
        expected.fill(x0 + p % 8, p // 8, 1, 1, colours[indices[p] if indices else 0])
    assert out == bytes(expected)


def test_vq_palette_carries_within_a_frame_and_resets_between_calls(tessel):
    frame = (
        Frame(MODE_444)
        .vq_one(2, RED_YCC)
        .dct(0, 0, 0)  # DCT blocks leave the palette alone
        .vq_one(2)
        .vq([(3, (128, 128, 128)), 0], CHECKER)
        .vq_one(3)
        .end()
    )
    out = tessel.decode_frame(frame.bytes(), 40, 8)
    grey = SLOT_RGB[2]
    expected = Picture(40, 8).block(0, 0, 8, RED).block(1, 0, 8, grey).block(2, 0, 8, RED)
    for p in range(64):
        expected.fill(24 + p % 8, p // 8, 1, 1, grey if CHECKER[p] == 0 else BLACK)
    expected.block(4, 0, 8, grey)
    assert out == bytes(expected)
    # the next call starts from the starting palette again
    assert tessel.decode_frame(Frame(MODE_444).vq_one(2).end().bytes(), 8, 8) == solid(8, 8, SLOT_RGB[2])


def test_vq_indices_from_a_short_final_word(tessel):
    # The data ends three bytes into its last word. The missing byte is the
    # word's most significant one, so the stream gives 8 zero bits (four
    # indices of 0, showing selected[0]) before the three bytes that remain.
    slots = [1, 2, 3, 0]
    indices = [p % 4 for p in range(56)] + [0, 0, 0, 0] + [3, 2, 1, 3]
    w = BitWriter()
    w.write(VQ_FOUR, 4)
    w.write_bits("001 010 011 000")
    for v in indices[:56]:
        w.write(v, 2)
    assert w.bit_length == 128
    w.write(0, 8)
    for v in indices[60:]:
        w.write(v, 2)
    w.write(FRAME_END, 4)
    w.write(0, 12)
    data = header(MODE_444) + w.getvalue()
    assert data[-1] == 0
    out = tessel.decode_frame(data[:-1], 8, 8)
    assert out == b"".join(bytes(SLOT_RGB[slots[v]]) for v in indices)


@pytest.mark.parametrize(
    "entry, quarters",
    [
        # top-left luma from Y, top-right from Cb, bottom-left from Cr, bottom-right 0;
        # chroma is 0 everywhere
        ((0, None), [(0, 135, 0), (0, 255, 0), (0, 255, 0), (0, 135, 0)]),
        ((2, (255, 128, 0)), [(74, 255, 20), (0, 255, 0), (0, 135, 0), (0, 135, 0)]),
    ],
)
def test_vq_block_in_a_420_frame(tessel, entry, quarters):
    frame = Frame(MODE_420).vq_one(*entry, pos=(1, 0)).end()
    out = tessel.decode_frame(frame.bytes(), 32, 16)
    expected = Picture(32, 16)
    for q, rgb in enumerate(quarters):
        expected.fill(16 + 8 * (q % 2), 8 * (q // 2), 8, 8, rgb)
    assert out == bytes(expected)


# --- DCT macroblocks -------------------------------------------------------------------

# RGB of a grey pixel (chroma 128), by its luma sample.
GREY = {
    27: 13,
    63: 55,
    116: 116,
    126: 128,
    127: 129,
    128: 130,
    129: 132,
    130: 133,
    137: 141,
    139: 143,
    148: 154,
    192: 205,
    229: 248,
    255: 255,
}
GREY = {y: (v, v, v) for y, v in GREY.items()}


@pytest.mark.parametrize("mode, blocks, size", [(MODE_420, 6, 16), (MODE_444, 3, 8)])
def test_dct_macroblock_of_zero_differences(tessel, mode, blocks, size):
    frame = Frame(mode).dct(*[0] * blocks).end()
    assert tessel.decode_frame(frame.bytes(), size, size) == solid(size, size, GREY[128])


@pytest.mark.parametrize(
    "dc, sample",
    [
        (0, 128),
        (1, 129),
        (-1, 126),
        (10, 139),
        (-10, 116),
        (57, 192),
        (113, 255),
        (-57, 63),
        (1000, 229),
        (-1000, 27),
    ],  # beyond +-511 the range limit wraps
)
def test_dc_only_blocks(tessel, dc, sample):
    # 4:2:0 table set 0: luma quantiser 9, so a sample is 128 + floor(9 * dc / 8)
    frame = Frame(MODE_420).dct(dc, 0, 0, 0, 0, 0).end()
    assert tessel.decode_frame(frame.bytes(), 16, 16) == solid(16, 16, GREY[sample])


@pytest.mark.parametrize(
    "zigzag, rows",
    [
        (1, [[129, 128, 128, 128, 127, 127, 127, 127]] * 8),
        (2, [[129] * 8] + [[128] * 8] * 3 + [[127] * 8] * 4),
        (5, [[128, 128, 127, 127, 127, 127, 128, 128]] * 8),
    ],
)
def test_single_ac_coefficient(tessel, zigzag, rows):
    frame = Frame(MODE_420).dct((0, [(zigzag, 1)]), 0, 0, 0, 0, 0).end()
    expected = Picture(16, 16).fill(0, 0, 16, 16, GREY[128])
    for y, row in enumerate(rows):
        for x, sample in enumerate(row):
            expected.fill(x, y, 1, 1, GREY[sample])
    assert tessel.decode_frame(frame.bytes(), 16, 16) == bytes(expected)


def luma(symbol):
    return code_bits(AC_LUMA, symbol)


ZRL = luma(0xF0)
# Luma block 0 written by hand (or None), and an ordinary encoding of the
# same coefficients.
BLOCK_ZERO_CASES = [
    pytest.param("111111111" + luma(0x00), (0, []), id="dc-prefix-without-code"),
    pytest.param("00" + ZRL * 4, (0, []), id="zrl-past-the-end"),
    pytest.param(
        "00" + (luma(0xF1) + "1") * 3 + luma(0xF1),
        (0, [(16, 1), (32, 1), (48, 1)]),
        id="run-past-63-leaves-value-bit",
    ),
    pytest.param(
        "00" + luma(0x01) + "1" + ZRL * 3 + luma(0xC1) + "0" + luma(0x11),
        (0, [(1, 1), (62, -1)]),
        id="run-past-63-after-62",
    ),
    pytest.param(None, (0, [(63, 1)]), id="no-eob-after-63"),
    pytest.param(None, (0, [(17, 1)]), id="zrl-then-17"),
    pytest.param(None, (0, [(k, -1) for k in range(1, 64)]), id="all-minus-one"),
    pytest.param(None, (-1, [(1, -5)]), id="negative"),
]


@pytest.mark.parametrize("raw, block", BLOCK_ZERO_CASES)
def test_block_boundaries_after_unusual_codes(tessel, raw, block):
    # Blocks 1 to 5 after block 0 show whether it consumed the right number of bits.
    rest = (40, 0, 0, 10, -10)
    ref = tessel.decode_frame(Frame(MODE_420).dct(block, *rest).end().bytes(), 16, 16)
    if raw is not None:
        out = tessel.decode_frame(Frame(MODE_420).dct(raw, *rest).end().bytes(), 16, 16)
        assert out == ref
    # Blocks 1 and 3 have DC 40 + block 0's DC: luma 128 + floor(9 * DC / 8),
    # Cb 128 + 3 and Cr 128 - 4; (Y, Cb, Cr) (173, 131, 124) or (171, 131, 124).
    probe = (174, 182, 186) if block[0] == -1 else (177, 185, 189)
    assert {pixel(ref, 16, x, y) for x in range(8, 16) for y in range(16)} == {probe}


def test_all_ones_block_consumes_nothing(tessel):
    # Sixteen 1 bits decode as symbol 0 without consuming a bit, so all six
    # blocks end at once and keep the zero predictors. The 1 bits then start
    # a VQ_FOUR_AT at (255, 240), outside the picture.
    frame = Frame(MODE_420).code(0).bits("1111 11111111 1111 0000" + "000" * 4 + "0" * 128).end()
    assert tessel.decode_frame(frame.bytes(), 32, 16) == bytes(Picture(32, 16).block(0, 0, 16, GREY[128]))


def test_chroma_dc_prefix_without_code(tessel):
    # eleven 1 bits in the DC chroma table: difference 0, then end-of-block 00
    ref = Frame(MODE_444).dct(4, 0, (8, [])).end().bytes()
    raw = Frame(MODE_444).dct(4, "11111111111" + "00", (8, [])).end().bytes()
    assert tessel.decode_frame(raw, 8, 8) == tessel.decode_frame(ref, 8, 8)
    assert tessel.decode_frame(ref, 8, 8) != tessel.decode_frame(
        Frame(MODE_444).dct(4, 0, 0).end().bytes(), 8, 8
    )


def test_dc_predictors_carry_across_blocks(tessel):
    frame = (
        Frame(MODE_420)
        .dct(5, 0, -2, 0, 7, 0)  # luma DC 5, 5, 3, 3; Cb 7; Cr 0
        .vq_one(0)  # VQ blocks and explicit positions keep the predictors
        .dct(0, 0, 0, 0, 0, 0, pos=(2, 0))
        .end()
    )
    out = tessel.decode_frame(frame.bytes(), 48, 16)
    # Cb 7 with quantiser 3 gives 128 + 2; luma 5 -> 133, luma 3 -> 131
    y133, y131 = (136, 135, 140), (134, 133, 138)
    expected = Picture(48, 16).fill(0, 0, 16, 8, y133).fill(0, 8, 16, 8, y131)
    expected.fill(16, 0, 8, 8, (0, 135, 0)).fill(24, 0, 8, 8, (0, 255, 0))
    expected.fill(16, 8, 8, 8, (0, 255, 0)).fill(24, 8, 8, 8, (0, 135, 0))
    expected.fill(32, 0, 16, 16, y131)
    assert out == bytes(expected)


def test_table_sets(tessel):
    # One DC coefficient per component (Y 8, Cb 8, Cr -8) decoded under set 0,
    # then set 2 at an explicit position, then set 0 again.
    frame = Frame(MODE_444).dct(8, 8, -8).dct(0, 0, 0, secondary=True, pos=(1, 0)).dct(0, 0, 0).end()
    out = tessel.decode_frame(frame.bytes(), 24, 8)
    set0 = (128, 134, 139)  # Y 128 + 2, Cb 128 + 3, Cr 128 - 3
    set2 = (104, 167, 216)  # Y 128 + 20, Cb 128 + 31, Cr 128 - 31
    assert out == bytes(Picture(24, 8).block(0, 0, 8, set0).block(1, 0, 8, set2).block(2, 0, 8, set0))


@pytest.mark.parametrize(
    "mode, secondary, sample",
    [(MODE_420, False, 137), (MODE_420, True, 148), (MODE_444, False, 130), (MODE_444, True, 148)],
)
def test_luma_table_by_mode_and_set(tessel, mode, secondary, sample):
    # only the luma table of set 0 depends on the mode (quantiser 9 or 2; 20 in set 2)
    blocks = [8] + [0] * (5 if mode == MODE_420 else 2)
    size = 16 if mode == MODE_420 else 8
    frame = Frame(mode).dct(*blocks, secondary=secondary).end()
    assert tessel.decode_frame(frame.bytes(), size, size) == solid(size, size, GREY[sample])


def test_frames_do_not_share_state(tessel):
    first = Frame(MODE_444).vq_one(2, RED_YCC).dct(50, 50, 50).end().bytes()
    second = Frame(MODE_444).vq_one(2).dct(0, 0, 0).end().bytes()
    alone = tessel.decode_frame(second, 16, 8)
    assert alone == bytes(Picture(16, 8).block(0, 0, 8, SLOT_RGB[2]).block(1, 0, 8, GREY[128]))
    tessel.decode_frame(first, 16, 8)
    assert tessel.decode_frame(second, 16, 8) == alone
