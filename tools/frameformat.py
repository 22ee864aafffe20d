"""Facts of the compressed frame format, in one place for the tools, scripts,
benchmarks and fuzz corpus: the mode words, the block codes, the block limit,
the starting VQ palette, the zig-zag order, the example quantisation tables
and the table sets scaled from them, and the typical Huffman tables.

Only constants and the arithmetic that defines them live here; the writers
(framebuild.py, jpeg_repack.py) and the model of the decoder (refmodel.py)
keep their own algorithms.
"""

from __future__ import annotations

# The big-endian mode word in bytes 2..3 of the header.
MODE_420 = 0x01A6  # 16x16 macroblocks: four luma blocks, then Cb and Cr
MODE_444 = 0x01BC  # 8x8 macroblocks: Y, Cb, Cr
MODE_NAMES = {MODE_420: "4:2:0", MODE_444: "4:4:4"}
MODE_WORDS = {name: word for word, name in MODE_NAMES.items()}


def macroblock_size(mode: int) -> int:
    return 16 if mode == MODE_420 else 8


# Block codes: the top four bits of the window at the start of every block.
# Bit 3 set means an 8-bit x and an 8-bit y follow the code.
DCT = 0
DCT_SECONDARY = 4
VQ_ONE = 5
VQ_TWO = 6
VQ_FOUR = 7
DCT_AT = 8
FRAME_END = 9
DCT_SECONDARY_AT = 12
VQ_ONE_AT = 13
VQ_TWO_AT = 14
VQ_FOUR_AT = 15
POSITIONED = 8

BLOCK_CODE_NAMES = {
    DCT: "DCT",
    DCT_SECONDARY: "DCT_SECONDARY",
    VQ_ONE: "VQ_ONE",
    VQ_TWO: "VQ_TWO",
    VQ_FOUR: "VQ_FOUR",
    DCT_AT: "DCT_AT",
    FRAME_END: "FRAME_END",
    DCT_SECONDARY_AT: "DCT_SECONDARY_AT",
    VQ_ONE_AT: "VQ_ONE_AT",
    VQ_TWO_AT: "VQ_TWO_AT",
    VQ_FOUR_AT: "VQ_FOUR_AT",
}
# The codes 1, 2, 3, 10 and 11 name no block; the decoder stops at them.
UNKNOWN_CODES = (1, 2, 3, 10, 11)


def block_limit(width: int, height: int) -> int:
    """How many blocks a frame of this size may hold before FRAME_END (the
    decoder reads one more, then stops with the block-limit error)."""
    return max(4096, (width * height) >> 6)


# The four VQ palette slots at the start of every frame, packed Y << 16 | Cb << 8 | Cr.
START_PALETTE = (0x008080, 0xFF8000, 0x808080, 0xC08000)


def _zigzag() -> list[int]:
    """NATURAL_ORDER: row-major position of each zig-zag position, walking the
    anti-diagonals and alternating direction (up-right on even sums)."""
    order = []
    for s in range(15):
        cells = [(r, s - r) for r in range(8) if 0 <= s - r < 8]
        if s % 2 == 0:
            cells.reverse()  # start at the bottom-left end, move up and right
        order.extend(8 * r + c for r, c in cells)
    return order


NATURAL_ORDER = _zigzag()

# Example quantisation tables of the JPEG standard (K.1 luminance, K.2 chrominance),
# natural order; the built-in tables are these scaled by n / 16.
# fmt: off
K1_LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
]
K2_CHROMA = [
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
] + [99] * 32
# fmt: on

# The n of each built-in table, by (mode, table set) -> (luma n, chroma n). Table set 0
# serves DCT blocks, set 2 DCT_SECONDARY blocks; only set 0's luma depends on the mode.
QUANT_SCALES = {
    (MODE_420, 0): (9, 3),
    (MODE_444, 0): (2, 3),
    (MODE_420, 2): (20, 30),
    (MODE_444, 2): (20, 30),
}


def _scaled(table: list[int], n: int) -> list[int]:
    # Every product lies in 1..185, so the decoder's clamp to 1..255 changes none of them.
    return [q * n // 16 for q in table]


# The built-in quantisation tables: (mode, table set) -> (luma, chroma), natural order.
QUANT_TABLES: dict[tuple[int, int], tuple[list[int], list[int]]] = {
    key: (_scaled(K1_LUMA, luma), _scaled(K2_CHROMA, chroma)) for key, (luma, chroma) in QUANT_SCALES.items()
}

# Typical Huffman tables as BITS (code counts for lengths 1..16) and HUFFVAL.
DC_LUMA_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_CHROMA_BITS = [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]
DC_VALUES = list(range(12))

AC_LUMA_BITS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
AC_LUMA_VALUES = bytes.fromhex(
    "01 02 03 00 04 11 05 12 21 31 41 06 13 51 61 07"
    "22 71 14 32 81 91 a1 08 23 42 b1 c1 15 52 d1 f0"
    "24 33 62 72 82 09 0a 16 17 18 19 1a 25 26 27 28"
    "29 2a 34 35 36 37 38 39 3a 43 44 45 46 47 48 49"
    "4a 53 54 55 56 57 58 59 5a 63 64 65 66 67 68 69"
    "6a 73 74 75 76 77 78 79 7a 83 84 85 86 87 88 89"
    "8a 92 93 94 95 96 97 98 99 9a a2 a3 a4 a5 a6 a7"
    "a8 a9 aa b2 b3 b4 b5 b6 b7 b8 b9 ba c2 c3 c4 c5"
    "c6 c7 c8 c9 ca d2 d3 d4 d5 d6 d7 d8 d9 da e1 e2"
    "e3 e4 e5 e6 e7 e8 e9 ea f1 f2 f3 f4 f5 f6 f7 f8"
    "f9 fa"
)
AC_CHROMA_BITS = [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]
AC_CHROMA_VALUES = bytes.fromhex(
    "00 01 02 03 11 04 05 21 31 06 12 41 51 07 61 71"
    "13 22 32 81 08 14 42 91 a1 b1 c1 09 23 33 52 f0"
    "15 62 72 d1 0a 16 24 34 e1 25 f1 17 18 19 1a 26"
    "27 28 29 2a 35 36 37 38 39 3a 43 44 45 46 47 48"
    "49 4a 53 54 55 56 57 58 59 5a 63 64 65 66 67 68"
    "69 6a 73 74 75 76 77 78 79 7a 82 83 84 85 86 87"
    "88 89 8a 92 93 94 95 96 97 98 99 9a a2 a3 a4 a5"
    "a6 a7 a8 a9 aa b2 b3 b4 b5 b6 b7 b8 b9 ba c2 c3"
    "c4 c5 c6 c7 c8 c9 ca d2 d3 d4 d5 d6 d7 d8 d9 da"
    "e2 e3 e4 e5 e6 e7 e8 e9 ea f2 f3 f4 f5 f6 f7 f8"
    "f9 fa"
)
