"""A slow, plain-Python model of the whole frame decoder.

It is written for clarity, not speed, and shares nothing with the native
decoder; tests run both on the same frames and compare the results byte for
byte. Integer arithmetic follows the native rules: samples and coefficients
are signed 32-bit and wrap, right shifts round toward minus infinity.

decode_frame(data, width, height) returns the RGB picture, raises ValueError
with the decoder's message, or raises InternalFault("capacity overflow").
Given a set as `cells`, it adds to it the block position (x, y) of every block
it places whose area meets the picture.
"""

from __future__ import annotations

from framebuild import (
    AC_CHROMA_BITS,
    AC_CHROMA_VALUES,
    AC_LUMA_BITS,
    AC_LUMA_VALUES,
    DC_CHROMA_BITS,
    DC_LUMA_BITS,
    DC_VALUES,
    K1_LUMA,
    K2_CHROMA,
    NATURAL_ORDER,
    encode_table,
)

YUV420, YUV444 = "4:2:0", "4:4:4"
MODES = {0x01A6: YUV420, 0x01BC: YUV444}
U64 = (1 << 64) - 1


class InternalFault(BaseException):
    """Stands for the native decoder's internal-fault exception."""


def s32(v: int) -> int:
    """Wrap to a signed 32-bit value."""
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


# --- bit stream ---------------------------------------------------------------


class Bits:
    """The stream after the header: little-endian 32-bit words, each read from
    its top bit down; missing bytes of the last word and everything after it
    read as 0."""

    def __init__(self, data: bytes) -> None:
        body = data[4:] + bytes(-len(data[4:]) % 4)
        self.stream = b"".join(body[i : i + 4][::-1] for i in range(0, len(body), 4))
        self.pos = 0

    def peek(self, n: int) -> int:
        start = self.pos >> 3
        chunk = int.from_bytes(self.stream[start : start + 5].ljust(5, b"\0"), "big")
        return (chunk >> (40 - (self.pos & 7) - n)) & ((1 << n) - 1)

    def skip(self, n: int) -> None:
        self.pos += n

    def exhausted(self) -> bool:
        """Only zero bits are left."""
        return self.pos >= 8 * len(self.stream)


# --- Huffman decoding ----------------------------------------------------------


class Huffman:
    def __init__(self, bits, values, no_code_length: int) -> None:
        self.codes = {(length, code): sym for sym, (code, length) in encode_table(bits, values).items()}
        # length consumed for a 16-bit prefix that begins with no code (DC tables only)
        self.no_code_length = no_code_length

    def decode(self, reader: Bits) -> int:
        prefix = reader.peek(16)
        if prefix == 0xFFFF:
            return 0  # sixteen 1 bits: symbol 0, nothing consumed
        for length in range(1, 17):
            sym = self.codes.get((length, prefix >> (16 - length)))
            if sym is not None:
                reader.skip(length)
                return sym
        reader.skip(self.no_code_length)
        return 0


DC_LUMA = Huffman(DC_LUMA_BITS, DC_VALUES, 9)
AC_LUMA = Huffman(AC_LUMA_BITS, AC_LUMA_VALUES, 16)
DC_CHROMA = Huffman(DC_CHROMA_BITS, DC_VALUES, 11)
AC_CHROMA = Huffman(AC_CHROMA_BITS, AC_CHROMA_VALUES, 16)


def extend(v: int, s: int) -> int:
    return v if v >> (s - 1) else v - (1 << s) + 1


def decode_block(reader: Bits, luma: bool, pred: int) -> tuple[int, list[int]]:
    """-> (new DC predictor, 64 coefficients in natural order)."""
    dc_table, ac_table = (DC_LUMA, AC_LUMA) if luma else (DC_CHROMA, AC_CHROMA)
    coef = [0] * 64
    s = dc_table.decode(reader)
    if s:
        pred = s32(pred + extend(reader.peek(s), s))
        reader.skip(s)
    coef[0] = pred
    k = 1
    while k < 64:
        rs = ac_table.decode(reader)
        run, size = rs >> 4, rs & 15
        if size == 0:
            if run != 15:
                break
            k += 16
            continue
        k += run
        if k < 64:
            coef[NATURAL_ORDER[k]] = extend(reader.peek(size), size)
            reader.skip(size)
        k += 1
    return pred, coef


# --- dequantisation and inverse DCT ------------------------------------------------

K1, K2 = K1_LUMA, K2_CHROMA
AAN_SCALE = [1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.5411961, 0.275899379]


def dequant_table(base: list[int], n: int) -> list[int]:
    """The example table scaled by n/16, folded with the AAN scales, 16 fractional bits."""
    q = [min(255, max(1, v * n // 16)) for v in base]
    return [int(q[8 * v + u] * AAN_SCALE[v] * AAN_SCALE[u] * 65536.0) for v in range(8) for u in range(8)]


def dequant_tables(mode: str) -> list[list[int]]:
    luma0 = dequant_table(K1, 9 if mode == YUV420 else 2)
    return [luma0, dequant_table(K2, 3), dequant_table(K1, 20), dequant_table(K2, 30)]


def mul8(x: int, k: int) -> int:
    return s32(x * k) >> 8


def butterfly(d: list[int]) -> list[int]:
    d0, d1, d2, d3, d4, d5, d6, d7 = d
    tmp10, tmp11 = s32(d0 + d4), s32(d0 - d4)
    tmp13 = s32(d2 + d6)
    tmp12 = s32(mul8(s32(d2 - d6), 362) - tmp13)
    tmp0, tmp3 = s32(tmp10 + tmp13), s32(tmp10 - tmp13)
    tmp1, tmp2 = s32(tmp11 + tmp12), s32(tmp11 - tmp12)
    z13, z10 = s32(d5 + d3), s32(d5 - d3)
    z11, z12 = s32(d1 + d7), s32(d1 - d7)
    tmp7 = s32(z11 + z13)
    tmp11 = mul8(s32(z11 - z13), 362)
    z5 = mul8(s32(z10 + z12), 473)
    tmp10 = s32(mul8(z12, 277) - z5)
    tmp12 = s32(mul8(z10, -669) + z5)
    tmp6 = s32(tmp12 - tmp7)
    tmp5 = s32(tmp11 - tmp6)
    tmp4 = s32(tmp10 + tmp5)
    return [
        s32(v)
        for v in (
            tmp0 + tmp7,
            tmp1 + tmp6,
            tmp2 + tmp5,
            tmp3 - tmp4,
            tmp3 + tmp4,
            tmp2 - tmp5,
            tmp1 - tmp6,
            tmp0 - tmp7,
        )
    ]


def range_limit(n: int) -> int:
    """What the IDCT output n (already shifted by 3) becomes: 128 + n clamped,
    with n taken modulo 1024 into -512..511."""
    n = ((n + 512) & 0x3FF) - 512
    return min(255, max(0, n + 128))


def idct(coef: list[int], table: list[int]) -> list[int]:
    work = [0] * 64
    for u in range(8):
        col = [s32((coef[8 * v + u] * table[8 * v + u]) >> 16) for v in range(8)]
        if not any(coef[8 * v + u] for v in range(1, 8)):
            out = [col[0]] * 8
        else:
            out = butterfly(col)
        for v in range(8):
            work[8 * v + u] = out[v]
    samples = []
    for y in range(8):
        samples.extend(range_limit(o >> 3) for o in butterfly(work[8 * y : 8 * y + 8]))
    return samples


# --- colour and placement ------------------------------------------------------


def _term(i: int, centre: int, mult: int) -> int:
    return ((i - centre) * mult + 32768) >> 16


def ycc_to_rgb(y: int, cb: int, cr: int) -> tuple[int, int, int]:
    yy = _term(y, 16, 76284)
    r = yy + _term(cr, 128, 104704)
    g = yy + _term(cb, 128, -25600) + _term(cr, 128, -53248)
    b = yy + _term(cb, 128, 132096)
    return tuple(min(255, max(0, c)) for c in (r, g, b))


def place(out: bytearray, width: int, height: int, mode: str, x: int, y: int, planes) -> None:
    """planes: six 64-sample blocks. 4:2:0 reads Y from blocks 0-3 (quadrants),
    Cb from 4 and Cr from 5, one chroma sample per 2 x 2 pixels; 4:4:4 reads
    Y, Cb, Cr from blocks 0, 1, 2. Pixels outside the picture are dropped."""
    size = 16 if mode == YUV420 else 8
    for r in range(size):
        for k in range(size):
            col, row = size * x + k, size * y + r
            if col >= width or row >= height:
                continue
            if mode == YUV420:
                lum = planes[(r // 8) * 2 + k // 8][(r % 8) * 8 + k % 8]
                cb, cr = planes[4][(r // 2) * 8 + k // 2], planes[5][(r // 2) * 8 + k // 2]
            else:
                lum, cb, cr = planes[0][r * 8 + k], planes[1][r * 8 + k], planes[2][r * 8 + k]
            i = 3 * (row * width + col)
            out[i : i + 3] = bytes(ycc_to_rgb(lum, cb, cr))


# --- VQ blocks ------------------------------------------------------------------


def vq_block(reader: Bits, palette: dict, count: int) -> list[list[int]]:
    colours, selected = palette["colours"], palette["selected"]
    for k in range(count):
        w = reader.peek(32)
        slot = (w >> 29) & 3
        selected[k] = slot
        if w >> 31:
            colours[slot] = (w >> 5) & 0xFFFFFF
            reader.skip(27)
        else:
            reader.skip(3)
    bpp = {1: 0, 2: 1, 4: 2}[count]
    if bpp == 0:
        indices = [0] * 64
    else:
        indices = []
        for _ in range(64):
            indices.append(reader.peek(bpp))
            reader.skip(bpp)
    packed = [colours[selected[v]] for v in indices]
    planes = [[(q >> 16) & 255 for q in packed], [(q >> 8) & 255 for q in packed], [q & 255 for q in packed]]
    return planes + [[0] * 64] * 3  # the 4:4:4 layout, whatever the frame's mode


# --- the frame -------------------------------------------------------------------


def decode_frame(data: bytes, width: int, height: int, cells: set | None = None) -> bytes:
    if len(data) < 4:
        raise ValueError("codec_data too short (< 4 bytes)")
    word = data[2] * 256 + data[3]
    if word not in MODES:
        raise ValueError(f"unknown mode {word}")
    mode = MODES[word]
    if 3 * width * height >= 1 << 63:
        raise InternalFault("capacity overflow")
    if len(data) < 12:
        raise ValueError("codec_data too short for bitstream init")

    size = 16 if mode == YUV420 else 8
    blocks_wide = ((width + size - 1) & U64) // size
    blocks_high = ((height + size - 1) & U64) // size
    block_limit = max(4096, ((width * height) & U64) >> 6)
    tables = dequant_tables(mode)
    out = bytearray(3 * width * height)
    reader = Bits(data)
    pred = [0, 0, 0]
    palette = {"colours": [0x008080, 0xFF8000, 0x808080, 0xC08000], "selected": [0, 1, 2, 3]}
    x = y = 0
    for _ in range(block_limit + 1):
        if reader.exhausted():
            # Only zero bits remain: every further code is a DCT block and
            # FRAME_END can no longer come, so the limit is bound to be hit.
            break
        code = reader.peek(4)
        if code == 9:
            return bytes(out)
        if code in (1, 2, 3, 10, 11):
            raise ValueError(f"unknown block flag: {code}")
        if code & 8:
            w = reader.peek(20)
            x, y = (w >> 8) & 0xFF, w & 0xFF
            reader.skip(20)
        else:
            reader.skip(4)
        kind = code & 7
        if kind in (0, 4):
            planes = dct_macroblock(reader, mode, tables, kind // 2, pred)
        else:
            planes = vq_block(reader, palette, {5: 1, 6: 2, 7: 4}[kind])
        place(out, width, height, mode, x, y, planes)
        if cells is not None and size * x < width and size * y < height:
            cells.add((x, y))
        x += 1
        if x >= blocks_wide:
            x, y = 0, y + 1
            if y >= blocks_high:
                y = 0
    raise ValueError("exceeded block limit without FRAME_END marker")


def dct_macroblock(reader: Bits, mode: str, tables, table_set: int, pred: list[int]) -> list[list[int]]:
    components = [0, 0, 0, 0, 1, 2] if mode == YUV420 else [0, 1, 2]
    coefs = []
    for comp in components:  # all blocks are decoded before any is transformed
        pred[comp], coef = decode_block(reader, comp == 0, pred[comp])
        coefs.append(coef)
    planes = [
        idct(coef, tables[table_set + (comp != 0)]) for comp, coef in zip(components, coefs, strict=True)
    ]
    return planes + [[0] * 64] * (6 - len(planes))
