"""Writers for the compressed frame format, used by tests, benchmarks and the
sample-frame script.

The stream after the four-byte header is a sequence of little-endian 32-bit
words, each consumed from its most significant bit down. `BitWriter` collects
bits in that order and packs them into such words.

On top of it: block codes with and without an explicit position, VQ colour
entries and pixel indices, a baseline Huffman encoder for 8x8 DCT blocks with
the four typical tables, and `Frame`, which chains these into whole frames.
The encoders write only what a well-formed stream holds; `Frame.bits` and
raw-bit blocks are there for anything else.
"""

from __future__ import annotations

MODE_420 = 0x01A6
MODE_444 = 0x01BC


class BitWriter:
    """Collects bits most significant first and packs them into little-endian
    32-bit words, zero-padding the last word."""

    def __init__(self) -> None:
        self._acc = 0
        self._nbits = 0

    def write(self, value: int, nbits: int) -> None:
        """Append the low `nbits` bits of `value`, most significant first."""
        if nbits < 0 or value < 0 or value >> nbits:
            raise ValueError(f"{value} does not fit in {nbits} bits")
        self._acc = (self._acc << nbits) | value
        self._nbits += nbits

    def write_bits(self, bits: str) -> None:
        """Append a string of '0'/'1' characters (spaces are ignored)."""
        bits = bits.replace(" ", "")
        if bits:
            self.write(int(bits, 2), len(bits))

    @property
    def bit_length(self) -> int:
        return self._nbits

    def bits(self) -> str:
        """The bits written so far as a '0'/'1' string."""
        return format(self._acc, f"0{self._nbits}b") if self._nbits else ""

    def getvalue(self) -> bytes:
        """The stream so far as little-endian 32-bit words, padded with zero bits."""
        pad = -self._nbits % 32
        total = (self._acc << pad).to_bytes((self._nbits + pad) // 8, "big")
        return b"".join(total[i : i + 4][::-1] for i in range(0, len(total), 4))


def header(mode: int) -> bytes:
    """The four-byte frame header: two bytes that are not read, then the mode word."""
    return bytes([0, 0, mode >> 8, mode & 0xFF])


# Block codes: the top four bits of the window at the start of every block.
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

_VQ_CODES = {1: VQ_ONE, 2: VQ_TWO, 4: VQ_FOUR}


def block_code(w: BitWriter, code: int, pos: tuple[int, int] | None = None) -> None:
    """A 4-bit block code, followed by an 8-bit x and 8-bit y when `pos` is given.

    Whether the code expects a position is up to the caller, so that tests can
    write mismatched streams on purpose."""
    w.write(code, 4)
    if pos is not None:
        w.write(pos[0], 8)
        w.write(pos[1], 8)


# --- VQ payload -------------------------------------------------------------


def vq_entry(w: BitWriter, slot: int, colour: tuple[int, int, int] | None = None) -> None:
    """One colour entry: flag, 2-bit slot, then Y, Cb, Cr bytes if the flag is set."""
    w.write(0 if colour is None else 1, 1)
    w.write(slot, 2)
    if colour is not None:
        for c in colour:
            w.write(c, 8)


def vq_indices(w: BitWriter, indices, bits_per_pixel: int) -> None:
    """64 pixel indices in row-major order, `bits_per_pixel` (1 or 2) bits each."""
    indices = list(indices)
    if len(indices) != 64:
        raise ValueError(f"a VQ block has 64 indices, not {len(indices)}")
    for v in indices:
        w.write(v, bits_per_pixel)


# --- DCT payload ------------------------------------------------------------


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
ZIGZAG_OF = {n: k for k, n in enumerate(NATURAL_ORDER)}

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


def encode_table(bits: list[int], values) -> dict[int, tuple[int, int]]:
    """symbol -> (code, length) by the canonical assignment: codes of one length
    are consecutive, and the first code of the next length is (last + 1) << 1."""
    values = list(values)
    if sum(bits) != len(values):
        raise ValueError("BITS and HUFFVAL disagree")
    table, code, j = {}, 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            table[values[j]] = (code, length)
            code += 1
            j += 1
        code <<= 1
    return table


DC_LUMA = encode_table(DC_LUMA_BITS, DC_VALUES)
AC_LUMA = encode_table(AC_LUMA_BITS, AC_LUMA_VALUES)
DC_CHROMA = encode_table(DC_CHROMA_BITS, DC_VALUES)
AC_CHROMA = encode_table(AC_CHROMA_BITS, AC_CHROMA_VALUES)

EOB = 0x00
ZRL = 0xF0


def _magnitude(value: int, limit: int) -> tuple[int, int]:
    """(size category, value bits) of a coefficient: negative values are sent as
    value + 2^size - 1, so that their top bit is 0."""
    size = abs(value).bit_length()
    if size > limit:
        raise ValueError(f"{value} needs more than {limit} bits")
    return size, (value if value >= 0 else value + (1 << size) - 1)


def code_bits(table: dict[int, tuple[int, int]], symbol: int) -> str:
    """The Huffman code of `symbol` as a '0'/'1' string, for hand-built streams."""
    code, length = table[symbol]
    return format(code, f"0{length}b")


def _put(w: BitWriter, table: dict[int, tuple[int, int]], symbol: int) -> None:
    code, length = table[symbol]
    w.write(code, length)


def encode_block(w: BitWriter, dc_diff: int, ac=(), *, luma: bool = True) -> None:
    """Huffman-code one 8x8 block: a DC difference and the non-zero AC
    coefficients as (zig-zag position 1..63, value) pairs."""
    dc_table, ac_table = (DC_LUMA, AC_LUMA) if luma else (DC_CHROMA, AC_CHROMA)
    size, bits = _magnitude(dc_diff, 11)
    _put(w, dc_table, size)
    if size:
        w.write(bits, size)
    last = 0
    for k, value in sorted(ac):
        if not 1 <= k <= 63 or k <= last:
            raise ValueError(f"bad zig-zag position {k}")
        if value == 0:
            continue
        run = k - last - 1
        while run > 15:
            _put(w, ac_table, ZRL)
            run -= 16
        size, bits = _magnitude(value, 10)
        _put(w, ac_table, (run << 4) | size)
        w.write(bits, size)
        last = k
    if last < 63:
        _put(w, ac_table, EOB)


def split_coefficients(coefficients, pred: int) -> tuple[int, list[tuple[int, int]]]:
    """64 quantised coefficients in natural order and the component's DC
    predictor -> (DC difference, [(zig-zag position, value), ...])."""
    coefficients = list(coefficients)
    if len(coefficients) != 64:
        raise ValueError("a block has 64 coefficients")
    ac = [(k, coefficients[NATURAL_ORDER[k]]) for k in range(1, 64)]
    return coefficients[0] - pred, [(k, v) for k, v in ac if v]


# --- whole frames -----------------------------------------------------------


class Frame:
    """Builds one frame block by block; every method returns the frame, so
    calls chain: Frame(MODE_444).vq_one(2).end().bytes().

    Tracks the three DC predictors so that blocks may be given either as
    (DC difference, [(zig-zag position, value), ...]) or as 64 quantised
    coefficients in natural order with the DC value itself."""

    def __init__(self, mode: int = MODE_444) -> None:
        self.mode = mode
        self.w = BitWriter()
        self.pred = [0, 0, 0]  # Y, Cb, Cr

    def code(self, code: int, pos: tuple[int, int] | None = None) -> Frame:
        block_code(self.w, code, pos)
        return self

    def bits(self, bits: str) -> Frame:
        """Raw bits, for streams no encoder here would write."""
        self.w.write_bits(bits)
        return self

    def vq(self, entries, indices=None, pos=None) -> Frame:
        """A VQ block of 1, 2 or 4 entries, each a slot or (slot, (Y, Cb, Cr));
        `indices` (64 values) for two- and four-entry blocks."""
        entries = [(e, None) if isinstance(e, int) else e for e in entries]
        code = _VQ_CODES[len(entries)] | (8 if pos is not None else 0)
        block_code(self.w, code, pos)
        for slot, colour in entries:
            vq_entry(self.w, slot, colour)
        if len(entries) > 1:
            vq_indices(self.w, indices, len(entries) // 2)
        elif indices is not None:
            raise ValueError("a one-colour block has no indices")
        return self

    def vq_one(self, slot: int, colour=None, pos=None) -> Frame:
        return self.vq([(slot, colour)], pos=pos)

    def dct(self, *blocks, secondary: bool = False, pos=None) -> Frame:
        """A DCT macroblock: six blocks (Y0..Y3, Cb, Cr) in 4:2:0, three
        (Y, Cb, Cr) in 4:4:4. Each block is a DC difference (int), a
        (DC difference, ac pairs) tuple, 64 natural-order coefficients, or a
        str of raw bits (written as is; the predictors are left alone)."""
        components = [0, 0, 0, 0, 1, 2] if self.mode == MODE_420 else [0, 1, 2]
        if len(blocks) != len(components):
            raise ValueError(f"this mode has {len(components)} blocks per macroblock")
        code = (DCT_SECONDARY if secondary else DCT) | (8 if pos is not None else 0)
        block_code(self.w, code, pos)
        for comp, block in zip(components, blocks, strict=True):
            if isinstance(block, str):
                self.w.write_bits(block)
                continue
            if isinstance(block, int):
                diff, ac = block, ()
            elif len(block) == 64:
                diff, ac = split_coefficients(block, self.pred[comp])
            else:
                diff, ac = block
            encode_block(self.w, diff, ac, luma=comp == 0)
            self.pred[comp] += diff
        return self

    def end(self) -> Frame:
        block_code(self.w, FRAME_END)
        return self

    def bytes(self) -> bytes:
        """Header and stream, padded to at least the two words the decoder requires."""
        data = header(self.mode) + self.w.getvalue()
        return data + bytes(max(0, 12 - len(data)))
