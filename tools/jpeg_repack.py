"""Repack the scan of a baseline JPEG into a compressed frame.

A baseline JPEG with three components (Y, Cb, Cr), 4:2:0 or 4:4:4 sampling,
the typical Huffman tables and one of our built-in quantisation table sets
carries, MCU for MCU, exactly the bits of our DCT macroblocks: the same block
order (four luma blocks, then Cb, then Cr; or Y, Cb, Cr), the same Huffman
codes and the same DC prediction across macroblocks. Repacking therefore
needs no re-encoding: the entropy-coded data is un-stuffed, walked with the
Huffman tables only to find where each MCU ends, and each MCU's bits are
copied verbatim behind a 4-bit block code. The frame ends with FRAME_END.

    python tools/jpeg_repack.py in.jpg out.frame

`encode_jpeg` makes such a JPEG from a YCbCr (or RGB) array with Pillow and
checks that Pillow wrote the tables that were asked for.
"""

from __future__ import annotations

import io
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from framebuild import BitWriter, header  # noqa: E402
from frameformat import (  # noqa: E402
    AC_CHROMA_BITS,
    AC_CHROMA_VALUES,
    AC_LUMA_BITS,
    AC_LUMA_VALUES,
    DC_CHROMA_BITS,
    DC_LUMA_BITS,
    DC_VALUES,
    DCT,
    DCT_SECONDARY,
    FRAME_END,
    MODE_420,
    MODE_444,
    NATURAL_ORDER,
    QUANT_TABLES,
    macroblock_size,
)
from frameformat import block_limit as frame_block_limit  # noqa: E402

__all__ = [
    "QUANT_TABLES",
    "JpegInfo",
    "parse_jpeg",
    "repack",
    "encode_jpeg",
    "frame_block_limit",
]

_BLOCK_CODE = {0: DCT, 2: DCT_SECONDARY}

_LUMA_TABLES = ((DC_LUMA_BITS, DC_VALUES), (AC_LUMA_BITS, list(AC_LUMA_VALUES)))
_CHROMA_TABLES = ((DC_CHROMA_BITS, DC_VALUES), (AC_CHROMA_BITS, list(AC_CHROMA_VALUES)))

# Start-of-frame markers other than SOF0 (C4 is DHT, C8 reserved, CC is DAC).
_OTHER_SOF = {0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


@dataclass
class JpegInfo:
    width: int
    height: int
    # (component id, h sampling, v sampling, quantisation table id), frame order
    components: list[tuple[int, int, int, int]]
    # table id -> 64 quantisers, natural order
    qtables: dict[int, list[int]]
    # (component id, DC table (bits, values), AC table (bits, values)), scan order
    scan_tables: list[tuple[int, tuple, tuple]]
    # entropy-coded data with the FF00 stuffing removed
    scan: bytes
    mode: int = 0
    table_set: int = 0
    huffman: dict[tuple[int, int], tuple[list[int], list[int]]] = field(default_factory=dict)


def _u16(data: bytes, pos: int) -> int:
    if pos + 2 > len(data):
        raise ValueError("JPEG truncated")
    return data[pos] << 8 | data[pos + 1]


def _unstuff(data: bytes, pos: int) -> tuple[bytes, int]:
    """Entropy-coded bytes from pos up to the next marker, FF00 -> FF.
    Returns them and the position of the marker."""
    out = bytearray()
    n = len(data)
    while True:
        end = data.find(b"\xff", pos)
        if end < 0:
            raise ValueError("JPEG scan is not followed by a marker")
        out += data[pos:end]
        nxt = end + 1
        while nxt < n and data[nxt] == 0xFF:  # fill bytes before a marker
            nxt += 1
        if nxt >= n:
            raise ValueError("JPEG truncated inside the scan")
        if data[nxt] == 0x00:
            out.append(0xFF)
            pos = nxt + 1
            continue
        if 0xD0 <= data[nxt] <= 0xD7:
            raise ValueError("restart markers are not supported")
        return bytes(out), end


def parse_jpeg(data: bytes) -> JpegInfo:
    """Read the markers of a baseline JPEG up to the end of its first scan and
    check that the scan can become a frame; ValueError says why not."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG (no SOI marker)")
    pos = 2
    qtables: dict[int, list[int]] = {}
    huffman: dict[tuple[int, int], tuple[list[int], list[int]]] = {}
    sof = None
    while True:
        if pos >= len(data) or data[pos] != 0xFF:
            raise ValueError(f"JPEG marker expected at byte {pos}")
        while pos < len(data) and data[pos] == 0xFF:
            pos += 1
        if pos >= len(data):
            raise ValueError("JPEG truncated")
        marker = data[pos]
        pos += 1
        if marker == 0xD9:
            raise ValueError("JPEG has no scan")
        if marker in (0x01, *range(0xD0, 0xD8)):
            continue
        length = _u16(data, pos)
        seg = data[pos + 2 : pos + length]
        if length < 2 or len(seg) != length - 2:
            raise ValueError("JPEG truncated inside a marker segment")
        pos += length
        if marker == 0xDB:
            i = 0
            while i < len(seg):
                pq, tq = seg[i] >> 4, seg[i] & 15
                if pq != 0:
                    raise ValueError("16-bit quantisation tables are not baseline")
                zz = seg[i + 1 : i + 65]
                if len(zz) != 64:
                    raise ValueError("short DQT segment")
                natural = [0] * 64
                for k, q in enumerate(zz):
                    natural[NATURAL_ORDER[k]] = q
                qtables[tq] = natural
                i += 65
        elif marker == 0xC4:
            i = 0
            while i < len(seg):
                tc, th = seg[i] >> 4, seg[i] & 15
                bits = list(seg[i + 1 : i + 17])
                values = list(seg[i + 17 : i + 17 + sum(bits)])
                if len(bits) != 16 or len(values) != sum(bits):
                    raise ValueError("short DHT segment")
                huffman[(tc, th)] = (bits, values)
                i += 17 + sum(bits)
        elif marker == 0xC0:
            if len(seg) < 6 or seg[0] != 8:
                raise ValueError("only 8-bit samples are supported")
            height, width, nf = _u16(seg, 1), _u16(seg, 3), seg[5]
            if nf != 3 or len(seg) != 6 + 3 * nf:
                raise ValueError(f"{nf} components; a frame needs Y, Cb and Cr")
            comps = [
                (seg[6 + 3 * c], seg[7 + 3 * c] >> 4, seg[7 + 3 * c] & 15, seg[8 + 3 * c]) for c in range(3)
            ]
            sof = (width, height, comps)
        elif marker in _OTHER_SOF:
            raise ValueError(f"not a baseline JPEG (SOF marker FF{marker:02X})")
        elif marker == 0xDD:
            if len(seg) >= 2 and _u16(seg, 0) != 0:
                raise ValueError("restart intervals are not supported")
        elif marker == 0xDA:
            if sof is None:
                raise ValueError("scan before the frame header")
            ns = seg[0]
            if ns != 3 or len(seg) != 4 + 2 * ns:
                raise ValueError("the scan must hold all three components")
            ss, se, ahal = seg[1 + 2 * ns : 4 + 2 * ns]
            if (ss, se, ahal) != (0, 63, 0):
                raise ValueError("not a sequential scan")
            scan_ids = [seg[1 + 2 * c] for c in range(ns)]
            if scan_ids != [c[0] for c in sof[2]]:
                raise ValueError("scan components are not in frame order")
            tables = []
            for c in range(ns):
                td, ta = seg[2 + 2 * c] >> 4, seg[2 + 2 * c] & 15
                if (0, td) not in huffman or (1, ta) not in huffman:
                    raise ValueError("scan uses an undefined Huffman table")
                tables.append((scan_ids[c], huffman[(0, td)], huffman[(1, ta)]))
            scan, _ = _unstuff(data, pos)
            info = JpegInfo(sof[0], sof[1], sof[2], qtables, tables, scan, huffman=huffman)
            _check(info)
            return info
        # APPn, COM and other segments carry nothing we need.


def _check(info: JpegInfo) -> None:
    """Sampling, Huffman tables and quantisation tables must be ones the
    decoder has built in; sets info.mode and info.table_set."""
    if info.width == 0 or info.height == 0:
        raise ValueError("JPEG has no size (DNL is not supported)")
    sampling = [(h, v) for _, h, v, _ in info.components]
    if sampling == [(2, 2), (1, 1), (1, 1)]:
        info.mode = MODE_420
    elif sampling == [(1, 1)] * 3:
        info.mode = MODE_444
    else:
        raise ValueError(f"sampling {sampling} is neither 4:2:0 nor 4:4:4")
    for n, (_, dc, ac) in enumerate(info.scan_tables):
        want = _LUMA_TABLES if n == 0 else _CHROMA_TABLES
        kind = "luma" if n == 0 else "chroma"
        if (dc, ac) != want:
            raise ValueError(f"component {n} does not use the typical {kind} Huffman tables")
    tq = [c[3] for c in info.components]
    if any(t not in info.qtables for t in tq):
        raise ValueError("a component uses an undefined quantisation table")
    found = [info.qtables[t] for t in tq]
    for table_set in (0, 2):
        luma, chroma = QUANT_TABLES[(info.mode, table_set)]
        if found == [luma, chroma, chroma]:
            info.table_set = table_set
            return
    raise ValueError("quantisation tables are not a built-in table set")


def _lookup(bits: list[int], values: list[int]) -> list[int]:
    """Prefix table: entry p (a 16-bit window) = length << 8 | symbol of the
    code that starts the window, 0 where no code does."""
    lut = [0] * 65536
    code, j = 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            lo = code << (16 - length)
            hi = (code + 1) << (16 - length)
            lut[lo:hi] = [length << 8 | values[j]] * (hi - lo)
            code += 1
            j += 1
        code <<= 1
    return lut


def _mcu_ends(info: JpegInfo, n_mcus: int) -> list[int]:
    """Bit offset in the scan at which each MCU ends."""
    # One block takes at most 27 + 63 * 26 = 1665 bits (a 16-bit code plus
    # 11 value bits for DC, 16 + 10 for each AC coefficient), so zero padding
    # of 256 bytes lets a block that starts inside the scan be walked to its
    # end; the position is checked against the scan after every block.
    scan = np.frombuffer(info.scan + bytes(256), dtype=np.uint8).astype(np.uint32)
    # w24[i]: scan bytes i..i+2, so a 16-bit window at any bit of byte i fits.
    w24 = ((scan[:-2] << 16) | (scan[1:-1] << 8) | scan[2:]).tolist()
    luts = {}
    blocks = []
    luma_blocks = 4 if info.mode == MODE_420 else 1
    for n, (_, dc, ac) in enumerate(info.scan_tables):
        key = (tuple(dc[0]), tuple(ac[0]))
        if key not in luts:
            luts[key] = (_lookup(*dc), _lookup(*ac))
        blocks += [luts[key]] * (luma_blocks if n == 0 else 1)

    total = len(info.scan) * 8
    ends = []
    p = 0
    for m in range(n_mcus):
        for dc_lut, ac_lut in blocks:
            e = dc_lut[(w24[p >> 3] >> (8 - (p & 7))) & 0xFFFF]
            if not e:
                raise ValueError(f"invalid DC code in MCU {m}")
            s = e & 0xFF
            if s > 11:
                raise ValueError(f"DC category {s} in MCU {m}")
            p += (e >> 8) + s
            k = 1
            while k < 64:
                e = ac_lut[(w24[p >> 3] >> (8 - (p & 7))) & 0xFFFF]
                if not e:
                    raise ValueError(f"invalid AC code in MCU {m}")
                p += e >> 8
                run, size = (e & 0xFF) >> 4, e & 15
                if size == 0:
                    if run != 15:
                        break  # end of block
                    k += 16
                    continue
                k += run
                if k > 63:
                    # The decoder and T.81 decoders part ways here (whether the
                    # value bits are read), so such a scan cannot be repacked.
                    raise ValueError(f"AC run past the end of a block in MCU {m}")
                p += size
                k += 1
            if p > total:
                raise ValueError(f"scan ends inside MCU {m}")
        ends.append(p)
    rest = total - p
    tail = int.from_bytes(info.scan[-1:], "big") & ((1 << rest) - 1) if rest else 0
    if rest >= 8 or tail != (1 << rest) - 1:
        raise ValueError(f"{rest} bits left after the last MCU are not padding")
    return ends


def repack(jpeg_bytes: bytes) -> tuple[bytes, int, int, int]:
    """The frame carrying the JPEG's scan: (frame bytes, width, height, mode)."""
    info = parse_jpeg(jpeg_bytes)
    mb = 16 if info.mode == MODE_420 else 8
    n_mcus = -(-info.width // mb) * -(-info.height // mb)
    if n_mcus > frame_block_limit(info.width, info.height):
        raise ValueError(f"{n_mcus} macroblocks exceed the block limit of a frame this size")
    ends = _mcu_ends(info, n_mcus)

    bits = np.unpackbits(np.frombuffer(info.scan, dtype=np.uint8))[: ends[-1] if ends else 0]
    starts = np.array([0] + ends[:-1], dtype=np.int64)
    # Four zero bits (the block code) in front of every MCU, FRAME_END at the end.
    code = _BLOCK_CODE[info.table_set]
    code_bits = np.array([code >> 3 & 1, code >> 2 & 1, code >> 1 & 1, code & 1], dtype=np.uint8)
    out = np.insert(bits, np.repeat(starts, 4), np.tile(code_bits, len(starts)))
    nbits = len(out)
    packed = np.packbits(out).tobytes()
    w = BitWriter()
    if nbits:
        w.write(int.from_bytes(packed, "big") >> (-nbits % 8), nbits)
    w.write(FRAME_END, 4)
    stream = w.getvalue()
    # The decoder wants two whole words after the header before it reads a bit.
    stream += bytes(max(0, 8 - len(stream)))
    return header(info.mode) + stream, info.width, info.height, info.mode


def encode_jpeg(pixels, subsampling: str = "4:2:0", table_set: int = 0, space: str = "YCbCr") -> bytes:
    """A baseline JPEG of pixels ((h, w, 3) uint8) that `repack` accepts.

    Pillow is given YCbCr so no colour conversion happens (RGB input is first
    converted with `screens.rgb_to_ycbcr`), the built-in quantisation tables
    of the table set (Pillow takes them in natural order), no quality
    scaling and optimize=False, so libjpeg writes the typical Huffman tables.
    Width and height must be multiples of the macroblock (16 or 8)."""
    from PIL import Image

    modes = {"4:2:0": MODE_420, "4:4:4": MODE_444}
    if subsampling not in modes:
        raise ValueError(f"subsampling must be one of {', '.join(modes)}")
    if table_set not in (0, 2):
        raise ValueError("table_set must be 0 or 2")
    arr = np.ascontiguousarray(pixels, dtype=np.uint8)
    if arr.ndim != 3 or arr.shape[2] != 3:
        raise ValueError("pixels must have shape (height, width, 3)")
    if space == "RGB":
        from screens import rgb_to_ycbcr

        arr = rgb_to_ycbcr(arr)
    elif space != "YCbCr":
        raise ValueError("space must be 'YCbCr' or 'RGB'")
    mode = modes[subsampling]
    mb = macroblock_size(mode)
    h, w = arr.shape[:2]
    if not h or not w or h % mb or w % mb:
        raise ValueError(f"{w}x{h} is not a positive multiple of {mb}")

    luma, chroma = QUANT_TABLES[(mode, table_set)]
    im = Image.frombytes("YCbCr", (w, h), arr.tobytes())
    buf = io.BytesIO()
    im.save(buf, "JPEG", qtables=[luma, chroma], subsampling=subsampling, optimize=False)
    data = buf.getvalue()
    info = parse_jpeg(data)  # raises unless tables and sampling are ours
    if (info.mode, info.table_set, info.width, info.height) != (mode, table_set, w, h):
        raise RuntimeError("Pillow did not write the requested JPEG")
    return data


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 2:
        print("usage: jpeg_repack.py IN.jpg OUT.frame", file=sys.stderr)
        return 2
    try:
        frame, width, height, mode = repack(Path(args[0]).read_bytes())
    except ValueError as e:
        print(f"{args[0]}: {e}", file=sys.stderr)
        return 1
    Path(args[1]).write_bytes(frame)
    print(f"{width}x{height} mode 0x{mode:04X}, {len(frame)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
