"""Whole frames checked against a decoder we did not write.

A screen picture in YCbCr is encoded by libjpeg-turbo (through Pillow) with
our quantisation tables and the typical Huffman tables, its scan is repacked
into a frame (tools/jpeg_repack.py), and our decode of that frame is compared
with the source picture and with libjpeg-turbo's own decode of the JPEG.

libjpeg-turbo's planes: Pillow's draft("YCbCr", ...) makes libjpeg output
YCbCr without colour conversion. The Y plane comes from a full-size decode.
For 4:2:0 a full-size decode would give chroma through libjpeg's triangular
("fancy") upsampling, so the chroma planes come from a half-size decode
instead: at scale 1/2 libjpeg runs the full 8x8 inverse DCT on the chroma
blocks (they already have the output resolution) and copies them out 1:1,
which are the native-resolution chroma planes. We then repeat every chroma
sample 2x2, as our decoder does. test_half_size_chroma_is_libjpegs_plane
guards that reading. The three planes go through the decoder's fixed-point
colour conversion (reimplemented below in numpy), so the remaining
difference is the inverse DCT: ours is the fast integer AAN transform with
fewer fractional bits and no rounding bias, libjpeg's the accurate islow one.

Run this file directly to print the figures for every case.
"""

from __future__ import annotations

import io
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import screens  # noqa: E402
from corvane._tessel import decode_frame  # noqa: E402
from framebuild import MODE_420  # noqa: E402
from jpeg_repack import QUANT_TABLES, encode_jpeg, repack  # noqa: E402

# --- the decoder's colour conversion, in numpy ------------------------------

_I = np.arange(256, dtype=np.int64)
_Y_TO_RGB = ((_I - 16) * 76284 + 32768) >> 16
_CR_TO_R = ((_I - 128) * 104704 + 32768) >> 16
_CB_TO_B = ((_I - 128) * 132096 + 32768) >> 16
_CR_TO_G = ((_I - 128) * -53248 + 32768) >> 16
_CB_TO_G = ((_I - 128) * -25600 + 32768) >> 16
_RANGE_LIMIT = np.concatenate(
    [np.zeros(256), np.arange(256), np.full(384, 255), np.zeros(384), np.arange(128)]
).astype(np.uint8)


def ycbcr_to_rgb(y, cb, cr):
    """Full-resolution uint8 planes -> (h, w, 3) RGB, as the decoder converts."""
    yy = _Y_TO_RGB[y] + 256
    rgb = np.stack([yy + _CR_TO_R[cr], yy + _CB_TO_G[cb] + _CR_TO_G[cr], yy + _CB_TO_B[cb]], axis=-1)
    return _RANGE_LIMIT[np.clip(rgb, 0, 1407)]


# --- helpers ------------------------------------------------------------------


def _draft(jpeg: bytes, size):
    im = Image.open(io.BytesIO(jpeg))
    im.draft("YCbCr", size)
    assert im.mode == "YCbCr"
    return np.asarray(im)


def libjpeg_planes(jpeg: bytes, width: int, height: int, subsampling: str):
    """libjpeg-turbo's decoded Y, Cb, Cr at full resolution, chroma repeated
    2x2 for 4:2:0 (see the module docstring)."""
    full = _draft(jpeg, None)
    if subsampling == "4:4:4":
        return full[..., 0], full[..., 1], full[..., 2]
    half = _draft(jpeg, (width // 2, height // 2))
    assert half.shape == (height // 2, width // 2, 3)
    up = half.repeat(2, axis=0).repeat(2, axis=1)
    return full[..., 0], up[..., 1], up[..., 2]


def decode(frame: bytes, width: int, height: int):
    return np.frombuffer(decode_frame(frame, width, height), dtype=np.uint8).reshape(height, width, 3)


def diff_stats(a, b):
    """(max abs diff, mean abs diff, PSNR in dB) over all RGB bytes."""
    d = np.abs(a.astype(np.int64) - b.astype(np.int64))
    mse = float((d * d).mean())
    psnr = float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)
    return int(d.max()), float(d.mean()), psnr


def crosscheck(content: str, subsampling: str, table_set: int, width: int, height: int, seed: int = 7):
    src = screens.screen_ycbcr(width, height, seed, content)
    jpeg = encode_jpeg(src, subsampling, table_set)
    frame, w, h, _ = repack(jpeg)
    assert (w, h) == (width, height)
    ours = decode(frame, width, height)
    source = ycbcr_to_rgb(src[..., 0], src[..., 1], src[..., 2])
    lib = ycbcr_to_rgb(*libjpeg_planes(jpeg, width, height, subsampling))
    return diff_stats(ours, source), diff_stats(ours, lib), diff_stats(lib, source)


# --- thresholds ---------------------------------------------------------------
#
# Measured on all cases below (320x240 and 640x480, libjpeg-turbo 3.x islow):
# against libjpeg, max abs diff <= 14, mean <= 1.15, PSNR >= 43.9 dB; libjpeg's
# own fast integer transform differs from its islow one by up to 14 on the
# same 4:4:4 screen pictures, so a max of that size is the transform, not a
# fault. Against the source our PSNR is at most 1.7 dB below libjpeg's.
# Faults seen on the same cases (PSNR against libjpeg):
#   Cb and Cr swapped                  12.6-30.7 dB, every case fails
#   zig-zag walked transposed          10.1-16.3 dB (photo 31-40), every case fails
#   zig-zag positions 61 and 62 swapped   text, window, desktop fail (max diff 53-77)
#   one luma table transposed          25-36 dB where it is used; photo still passes
LIB_MAX_DIFF = 20
LIB_MEAN_DIFF = 1.6
LIB_PSNR = 41.0
SOURCE_PSNR_LOSS = 3.0

CASES = [
    (content, sub, ts, 320, 240)
    for sub in ("4:2:0", "4:4:4")
    for ts in (0, 2)
    for content in ("text", "window", "panels", "photo")
] + [
    # 4:4:4 at 640x480 holds exactly block_limit macroblocks.
    ("desktop", sub, ts, 640, 480)
    for sub in ("4:2:0", "4:4:4")
    for ts in (0, 2)
]


@pytest.mark.parametrize(("content", "subsampling", "table_set", "width", "height"), CASES)
def test_decode_matches_libjpeg_and_source(content, subsampling, table_set, width, height):
    vs_source, vs_lib, lib_vs_source = crosscheck(content, subsampling, table_set, width, height)
    max_diff, mean_diff, psnr = vs_lib
    assert max_diff <= LIB_MAX_DIFF, vs_lib
    assert mean_diff <= LIB_MEAN_DIFF, vs_lib
    assert psnr >= LIB_PSNR, vs_lib
    # As faithful to the picture as libjpeg-turbo's decode, give or take the
    # transform's precision.
    assert vs_source[2] >= lib_vs_source[2] - SOURCE_PSNR_LOSS, (vs_source, lib_vs_source)


# Frames of flat mid-grey pictures: every block codes DC difference 0 and
# end-of-block, so the frames are known bit for bit.
@pytest.mark.parametrize(
    ("subsampling", "size", "frame"),
    [
        # code 0000, Y 00 1010, Cb 00 00, Cr 00 00, FRAME_END 1001
        ("4:4:4", 8, "000001bc 00248002 00000000"),
        # code 0000, four times Y 00 1010, twice chroma 00 00, FRAME_END
        ("4:2:0", 16, "000001a6 a0288a02 00000009"),
    ],
)
def test_flat_grey_repacks_to_known_frame(subsampling, size, frame):
    src = np.full((size, size, 3), 128, dtype=np.uint8)
    data, w, h, _ = repack(encode_jpeg(src, subsampling))
    assert data == bytes.fromhex(frame)
    assert decode(data, w, h).tobytes() == bytes([130]) * (size * size * 3)


def _fancy_upsample(plane):
    """libjpeg's h2v2 triangular upsampling: 3/4 nearer + 1/4 farther sample
    vertically, then the same horizontally, biases 8 and 7 alternately."""
    p = plane.astype(np.int64)
    out = np.empty((2 * p.shape[0], 2 * p.shape[1]), dtype=np.int64)
    above = np.vstack([p[:1], p[:-1]])
    below = np.vstack([p[1:], p[-1:]])
    for row0, neighbour in ((0, above), (1, below)):
        col = 3 * p + neighbour
        left = np.hstack([col[:, :1], col[:, :-1]])
        right = np.hstack([col[:, 1:], col[:, -1:]])
        even = (3 * col + left + 8) >> 4
        odd = (3 * col + right + 7) >> 4
        even[:, 0] = (4 * col[:, 0] + 8) >> 4
        odd[:, -1] = (4 * col[:, -1] + 7) >> 4
        out[row0::2, 0::2] = even
        out[row0::2, 1::2] = odd
    return out


def test_half_size_chroma_is_libjpegs_plane():
    """The chroma taken from the half-size decode, upsampled the way libjpeg
    does it, gives exactly libjpeg's full-size chroma: so it is the plane
    libjpeg itself works from."""
    src = screens.screen_ycbcr(96, 64, 3, "desktop")
    jpeg = encode_jpeg(src, "4:2:0")
    full, half = _draft(jpeg, None), _draft(jpeg, (48, 32))
    for c in (1, 2):
        assert np.array_equal(_fancy_upsample(half[..., c]), full[..., c])


_OURS = {"qtables": list(QUANT_TABLES[(MODE_420, 0)]), "subsampling": "4:2:0"}


def _pillow_jpeg(**options) -> bytes:
    options = {**_OURS, **options}
    src = screens.screen_ycbcr(32, 32, 1, "desktop")
    im = Image.frombytes("YCbCr", (32, 32), src.tobytes())
    if "mode" in options:
        im = im.convert(options.pop("mode"))
    buf = io.BytesIO()
    im.save(buf, "JPEG", **options)
    return buf.getvalue()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"progressive": True}, "not a baseline JPEG"),
        ({"optimize": True}, "typical luma Huffman tables"),
        ({"restart_marker_blocks": 1}, "restart"),
        ({"qtables": None, "quality": 75}, "not a built-in table set"),
        ({"subsampling": "4:2:2"}, "neither 4:2:0 nor 4:4:4"),
        ({"mode": "L"}, "1 components"),
    ],
)
def test_repack_rejects_jpegs_a_frame_cannot_carry(options, message):
    with pytest.raises(ValueError, match=message):
        repack(_pillow_jpeg(**options))


def test_repack_rejects_damaged_scans():
    jpeg = _pillow_jpeg()
    sos = jpeg.index(b"\xff\xda")
    scan_start = sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3])
    eoi = jpeg.rindex(b"\xff\xd9")
    with pytest.raises(ValueError, match="scan ends inside MCU"):
        repack(jpeg[: scan_start + 40] + jpeg[eoi:])
    with pytest.raises(ValueError, match="not padding"):
        repack(jpeg[:eoi] + b"\x12\x34" + jpeg[eoi:])
    with pytest.raises(ValueError, match="not a JPEG"):
        repack(b"\x89PNG\r\n")


if __name__ == "__main__":
    print(
        f"{'content':8} {'mode':5} set {'size':8} | vs source max/mean/PSNR | vs libjpeg max/mean/PSNR | libjpeg vs source PSNR"
    )
    for case in CASES:
        src_s, lib_s, lib_src = crosscheck(*case)
        content, sub, ts, w, h = case
        print(
            f"{content:8} {sub:5} {ts:3} {w}x{h:<4} | {src_s[0]:3d} {src_s[1]:6.3f} {src_s[2]:6.2f} dB"
            f" | {lib_s[0]:3d} {lib_s[1]:6.3f} {lib_s[2]:6.2f} dB | {lib_src[2]:6.2f} dB"
        )
