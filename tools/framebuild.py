"""Writers for the compressed frame format, used by tests, benchmarks and the
fuzz corpus to build frames by hand, malformed ones included.

This writer shares no code with the native encoder, so that each can be
checked against the other. The format's constants come from frameformat.py
and are re-exported here, so `from framebuild import MODE_444, VQ_ONE, ...`
keeps working.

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

from frameformat import (  # noqa: F401 - re-exported for the tests and scripts
    AC_CHROMA_BITS,
    AC_CHROMA_VALUES,
    AC_LUMA_BITS,
    AC_LUMA_VALUES,
    DC_CHROMA_BITS,
    DC_LUMA_BITS,
    DC_VALUES,
    DCT,
    DCT_AT,
    DCT_SECONDARY,
    DCT_SECONDARY_AT,
    FRAME_END,
    K1_LUMA,
    K2_CHROMA,
    MODE_420,
    MODE_444,
    NATURAL_ORDER,
    POSITIONED,
    VQ_FOUR,
    VQ_FOUR_AT,
    VQ_ONE,
    VQ_ONE_AT,
    VQ_TWO,
    VQ_TWO_AT,
)


def _swap_words(data: bytes) -> bytearray:
    """Reverse the byte order of every 4-byte group (len(data) is a multiple of 4):
    big-endian words to little-endian ones and back."""
    out = bytearray(len(data))
    for k in range(4):
        out[k::4] = data[3 - k :: 4]
    return out


class BitWriter:
    """Collects bits most significant first and packs them into little-endian
    32-bit words, zero-padding the last word.

    Whole words go into a bytearray as soon as they are complete; fewer than 32
    bits wait in an accumulator. So a write costs the same however long the
    stream already is, and a write of many bits at once (a copied scan, a
    repeated block) is packed in one step."""

    def __init__(self) -> None:
        self._words = bytearray()
        self._acc = 0  # the last _nbits bits written, _nbits < 32
        self._nbits = 0

    def write(self, value: int, nbits: int) -> None:
        """Append the low `nbits` bits of `value`, most significant first."""
        if nbits < 0 or value < 0 or value >> nbits:
            raise ValueError(f"{value} does not fit in {nbits} bits")
        n = self._nbits + nbits
        if n < 32:
            self._acc = (self._acc << nbits) | value
            self._nbits = n
        elif n < 64:
            # One whole word: the accumulator plus this value hold fewer than 64 bits.
            acc = (self._acc << nbits) | value
            n -= 32
            self._words += (acc >> n).to_bytes(4, "little")
            self._acc = acc & ((1 << n) - 1)
            self._nbits = n
        else:
            acc = (self._acc << nbits) | value
            rest = n & 31
            self._words += _swap_words((acc >> rest).to_bytes((n >> 5) * 4, "big"))
            self._acc = acc & ((1 << rest) - 1)
            self._nbits = rest

    def write_bits(self, bits: str) -> None:
        """Append a string of '0'/'1' characters (spaces are ignored)."""
        bits = bits.replace(" ", "")
        if bits:
            self.write(int(bits, 2), len(bits))

    @property
    def bit_length(self) -> int:
        return 8 * len(self._words) + self._nbits

    def bits(self) -> str:
        """The bits written so far as a '0'/'1' string."""
        words = _swap_words(self._words)
        head = format(int.from_bytes(words, "big"), f"0{8 * len(words)}b") if words else ""
        return head + (format(self._acc, f"0{self._nbits}b") if self._nbits else "")

    def getvalue(self) -> bytes:
        """The stream so far as little-endian 32-bit words, padded with zero bits."""
        if not self._nbits:
            return bytes(self._words)
        return bytes(self._words) + (self._acc << (32 - self._nbits)).to_bytes(4, "little")


def header(mode: int) -> bytes:
    """The four-byte frame header: two bytes that are not read, then the mode word."""
    return bytes([0, 0, mode >> 8, mode & 0xFF])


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
    if not 0 <= slot < 4:
        raise ValueError(f"{slot} is not a palette slot")
    if colour is None:
        w.write(slot, 3)
        return
    y, cb, cr = colour
    if not (0 <= y < 256 and 0 <= cb < 256 and 0 <= cr < 256):
        raise ValueError(f"{colour} is not a colour of three bytes")
    w.write(4 | slot, 3)
    w.write(y << 16 | cb << 8 | cr, 24)


def vq_indices(w: BitWriter, indices, bits_per_pixel: int) -> None:
    """64 pixel indices in row-major order, `bits_per_pixel` (1 or 2) bits each."""
    indices = list(indices)
    if len(indices) != 64:
        raise ValueError(f"a VQ block has 64 indices, not {len(indices)}")
    limit = 1 << bits_per_pixel
    packed = 0
    for v in indices:
        if not 0 <= v < limit:
            raise ValueError(f"{v} does not fit in {bits_per_pixel} bits")
        packed = packed << bits_per_pixel | v
    w.write(packed, 64 * bits_per_pixel)


# --- DCT payload ------------------------------------------------------------

ZIGZAG_OF = {n: k for k, n in enumerate(NATURAL_ORDER)}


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


def encode_block(w: BitWriter, dc_diff: int, ac=(), *, luma: bool = True) -> None:
    """Huffman-code one 8x8 block: a DC difference and the non-zero AC
    coefficients as (zig-zag position 1..63, value) pairs."""
    dc_table, ac_table = (DC_LUMA, AC_LUMA) if luma else (DC_CHROMA, AC_CHROMA)
    # The block's codes and value bits are gathered here (at most 1665 bits) and
    # written in one step.
    size, bits = _magnitude(dc_diff, 11)
    code, length = dc_table[size]
    acc, n = code << size | bits, length + size
    last = 0
    for k, value in sorted(ac):
        if not 1 <= k <= 63 or k <= last:
            raise ValueError(f"bad zig-zag position {k}")
        if value == 0:
            continue
        run = k - last - 1
        while run > 15:
            code, length = ac_table[ZRL]
            acc, n = acc << length | code, n + length
            run -= 16
        size, bits = _magnitude(value, 10)
        code, length = ac_table[(run << 4) | size]
        acc, n = (acc << length | code) << size | bits, n + length + size
        last = k
    if last < 63:
        code, length = ac_table[EOB]
        acc, n = acc << length | code, n + length
    w.write(acc, n)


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
        code = _VQ_CODES[len(entries)] | (POSITIONED if pos is not None else 0)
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
        code = (DCT_SECONDARY if secondary else DCT) | (POSITIONED if pos is not None else 0)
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
