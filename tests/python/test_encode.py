"""corvane.encode_frame: arguments, round trips through decode_frame, incremental
frames applied with decode_into, and quality and size against libjpeg-turbo.

The baseline for quality is libjpeg-turbo (through Pillow) encoding the same RGB
picture with the same quantisation tables and the typical Huffman tables, its scan
repacked into a frame (tools/jpeg_repack.py) and decoded by decode_frame. With vq
off, our frame must come within 0.3 dB of its PSNR against the source and within
2 % of its size.

Run this file directly to print the quality table and the VQ figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("PIL.Image")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import refmodel  # noqa: E402
import screens  # noqa: E402
from corvane import decode_frame, decode_into, encode_frame  # noqa: E402
from jpeg_repack import encode_jpeg, repack  # noqa: E402

MODES = ("4:4:4", "4:2:0")


def _psnr(a, b) -> float:
    se = np.mean((np.asarray(a, dtype=np.float64) - b) ** 2)
    return 99.0 if se == 0 else float(10 * np.log10(255.0**2 / se))


def _decode(frame: bytes, w: int, h: int):
    return np.frombuffer(decode_frame(frame, w, h), dtype=np.uint8).reshape(h, w, 3)


# --- arguments ---------------------------------------------------------------

RGB8 = bytes(192)


@pytest.mark.parametrize(
    ("args", "kwargs", "exc", "message"),
    [
        ((RGB8, 8), {}, TypeError, "encode_frame() missing 1 required positional argument: 'height'"),
        (
            (RGB8, 8, 8, "4:4:4"),
            {},
            TypeError,
            "encode_frame() takes 3 positional arguments but 4 were given",
        ),
        (
            (RGB8, 8, 8),
            {"quality": 5},
            TypeError,
            "encode_frame() got an unexpected keyword argument 'quality'",
        ),
        ((RGB8, 8), {"width": 8}, TypeError, "encode_frame() got multiple values for argument 'width'"),
        (("x" * 192, 8, 8), {}, TypeError, "argument 'rgb': a bytes-like object is required, not 'str'"),
        ((RGB8, 8.0, 8), {}, TypeError, "argument 'width'"),
        ((RGB8, 8, 8), {"subsampling": 444}, TypeError, "argument 'subsampling': must be str, not 'int'"),
        (
            (RGB8, 8, 8),
            {"subsampling": "4:2:2"},
            ValueError,
            "subsampling must be '4:4:4' or '4:2:0', not '4:2:2'",
        ),
        ((RGB8, 8, 8), {"table_set": "0"}, TypeError, "argument 'table_set': must be int, not 'str'"),
        ((RGB8, 8, 8), {"table_set": 1}, ValueError, "table_set must be 0 or 2, not 1"),
        (
            (RGB8, 8, 8),
            {"previous": 5},
            TypeError,
            "argument 'previous': a bytes-like object is required, not 'int'",
        ),
        (
            (RGB8, 8, 8),
            {"previous": bytes(3)},
            ValueError,
            "previous has 3 bytes; it must have the size of rgb (192)",
        ),
        # Empty is a length like any other; only None means no previous picture.
        (
            (RGB8, 8, 8),
            {"previous": b""},
            ValueError,
            "previous has 0 bytes; it must have the size of rgb (192)",
        ),
        ((RGB8, True, 8), {}, TypeError, "argument 'width': must be an integer, not bool"),
        ((RGB8, 8, False), {}, TypeError, "argument 'height': must be an integer, not bool"),
        ((RGB8, 8, 7), {}, ValueError, "rgb has 192 bytes; a 8x7 picture needs width * height * 3"),
        ((b"", 0, 8), {}, ValueError, "width and height must be positive, not 0x8"),
        ((RGB8, -1, 8), {}, OverflowError, ""),
        (
            (bytes(3 * 1921 * 1080), 1921, 1080),
            {},
            ValueError,
            "a 1921x1080 picture has 32535 macroblocks, more than the 32416 blocks a frame of that size may hold",
        ),
    ],
)
def test_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        encode_frame(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_any_buffer_and_defaults():
    rgb = screens.screen_rgb(24, 16, 2, "panels")
    frame = encode_frame(rgb, 24, 16)
    assert frame[2:4] == b"\x01\xbc"
    assert encode_frame(memoryview(rgb.tobytes()), 24, 16) == frame
    assert encode_frame(bytearray(rgb.tobytes()), 24, 16, subsampling="4:4:4", table_set=0, vq=True) == frame
    assert encode_frame(rgb, 24, 16, subsampling="4:2:0")[2:4] == b"\x01\xa6"


# --- round trips -------------------------------------------------------------


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("size", [(1, 1), (17, 9), (64, 48), (33, 70)])
def test_round_trip(mode, size):
    w, h = size
    rgb = screens.screen_rgb(w, h, 3, "desktop")
    for table_set, floor in ((0, 20), (2, 16)):
        dec = _decode(encode_frame(rgb, w, h, subsampling=mode, table_set=table_set), w, h)
        assert _psnr(dec, rgb) > floor, (mode, size, table_set)


def test_vq_is_ignored_in_420():
    rgb = screens.screen_rgb(64, 32, 1, "text")
    assert encode_frame(rgb, 64, 32, subsampling="4:2:0", vq=True) == encode_frame(
        rgb, 64, 32, subsampling="4:2:0", vq=False
    )


def test_reachable_colours_come_out_exact_in_vq_blocks():
    # Every colour here is what the decoder makes of some YCbCr triple, so an exact palette
    # entry exists for each; many are clamped in a channel, where the nearest entry to the
    # plain inverse of the colour conversion is not the exact one.
    rng = np.random.default_rng(11)
    pool = [refmodel.ycc_to_rgb(*map(int, rng.integers(0, 256, 3))) for _ in range(24)]
    w, h = 64, 48
    rgb = np.empty((h, w, 3), dtype=np.uint8)
    for by in range(h // 8):
        for bx in range(w // 8):
            n = 1 + (bx + by) % 4  # one to four colours a block
            colours = [pool[int(i)] for i in rng.choice(len(pool), n, replace=False)]
            pick = np.concatenate([np.arange(n), rng.integers(0, n, 64 - n)])
            rgb[8 * by : 8 * by + 8, 8 * bx : 8 * bx + 8] = np.array(colours)[pick].reshape(8, 8, 3)
    frame = encode_frame(rgb, w, h)
    assert np.array_equal(_decode(frame, w, h), rgb)


# --- incremental frames ------------------------------------------------------


def _touch(b, size, cells):
    """Change one pixel of each (column, row) macroblock of b."""
    h, w, _ = b.shape
    for cx, cy in cells:
        y, x = min(cy * size + size // 2, h - 1), min(cx * size + size // 3, w - 1)
        b[y, x] ^= 0x21


@pytest.mark.parametrize(
    ("mode", "w", "h"),
    [
        ("4:4:4", 200, 120),
        ("4:2:0", 200, 120),
        # Grids of more than 256 cells across, where a changed block beyond the reach of an
        # explicit position is reached by writing the unchanged blocks before it.
        ("4:4:4", 8 * 270, 24),
        ("4:2:0", 16 * 258 + 5, 48),
    ],
)
@pytest.mark.parametrize("vq", [True, False])
def test_incremental_frame_applies_over_previous_decode(mode, w, h, vq):
    a = screens.screen_rgb(w, h, 4, "desktop")
    b = a.copy()
    b[10:14, 30:90] = (250, 10, 10)  # a red bar across several macroblocks
    b[h - 1, w - 1] ^= 0x40  # the last pixel: the last macroblock
    b[h // 2 + 1, 0] ^= 0x01
    size = 8 if mode == "4:4:4" else 16
    bw = -(-w // size)
    # A block in the middle of a row, then the first block of the next row: it is not where
    # a block without position would go, so it needs its position. And the last block of a
    # row followed by the first of the next, which needs none; and the same beyond 256.
    _touch(b, size, [(bw // 2, 0), (0, 1), (bw - 1, 1), (0, 2), (min(bw - 1, 300), 2)])
    kw = {"subsampling": mode, "vq": vq}
    full_a, full_b = encode_frame(a, w, h, **kw), encode_frame(b, w, h, **kw)
    inc = encode_frame(b, w, h, previous=a, **kw)
    assert len(inc) < len(full_b) // 4

    picture = bytearray(decode_frame(full_a, w, h))
    decode_into(inc, w, h, picture)
    got = np.frombuffer(bytes(picture), dtype=np.uint8).reshape(h, w, 3)
    dec_a, dec_b = _decode(full_a, w, h), _decode(full_b, w, h)

    mb = 8 if mode == "4:4:4" else 16
    for y in range(0, h, mb):
        for x in range(0, w, mb):
            cell = (slice(y, y + mb), slice(x, x + mb))
            want = dec_b if (a[cell] != b[cell]).any() else dec_a
            assert np.array_equal(got[cell], want[cell]), (x, y)

    # An unchanged picture: the header and FRAME_END only.
    assert encode_frame(a, w, h, previous=a.tobytes(), **kw) == full_a[:4] + bytes([0, 0, 0, 0x90]) + bytes(4)


@pytest.mark.parametrize("mode", MODES)
def test_previous_in_the_memory_of_rgb(mode):
    # Both are only read: one buffer for both, or two overlapping views of one, encode as
    # copies do.
    w, h = 40, 24
    n = 3 * w * h
    shared = bytearray(screens.screen_rgb(w, h + 2, 6, "desktop").tobytes())
    view = memoryview(shared)
    same = shared[:n]
    assert encode_frame(same, w, h, subsampling=mode, previous=same) == encode_frame(
        bytes(same), w, h, subsampling=mode, previous=bytes(same)
    )
    for shift in (3, 3 * w + 6):
        rgb, previous = view[shift : shift + n], view[:n]
        assert encode_frame(rgb, w, h, subsampling=mode, previous=previous) == encode_frame(
            bytes(rgb), w, h, subsampling=mode, previous=bytes(previous)
        )


# --- quality and size against libjpeg-turbo ---------------------------------

QUALITY_SIZE = (320, 240)


def quality_row(content: str, mode: str, table_set: int):
    """(baseline PSNR, our PSNR, baseline bytes, our bytes) for one case."""
    w, h = QUALITY_SIZE
    rgb = screens.screen_rgb(w, h, 1, content)
    base, *_ = repack(encode_jpeg(rgb, mode, table_set, space="RGB"))
    ours = encode_frame(rgb, w, h, subsampling=mode, table_set=table_set, vq=False)
    return _psnr(_decode(base, w, h), rgb), _psnr(_decode(ours, w, h), rgb), len(base), len(ours)


@pytest.mark.parametrize("table_set", [0, 2])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("content", list(screens.CONTENTS))
def test_quality_and_size_against_libjpeg(content, mode, table_set):
    base_psnr, psnr, base_len, length = quality_row(content, mode, table_set)
    assert psnr >= base_psnr - 0.3
    assert length <= 1.02 * base_len


def vq_row(content: str):
    """(share of exact pixels with vq, share without, bytes with vq, bytes without)."""
    w, h = QUALITY_SIZE
    rgb = screens.screen_rgb(w, h, 1, content)
    with_vq = encode_frame(rgb, w, h)
    without = encode_frame(rgb, w, h, vq=False)

    def exact(frame):
        return float(np.mean((_decode(frame, w, h) == rgb).all(axis=-1)))

    return exact(with_vq), exact(without), len(with_vq), len(without)


@pytest.mark.parametrize("content", ["text", "panels"])
def test_vq_makes_text_and_panels_exact_and_smaller(content):
    exact_vq, exact_dct, len_vq, len_dct = vq_row(content)
    assert exact_vq > 0.9 and exact_vq > exact_dct
    assert len_vq < len_dct / 2


if __name__ == "__main__":
    print("content  mode  set  PSNR libjpeg  PSNR ours  delta  bytes libjpeg  bytes ours  ratio")
    for content in screens.CONTENTS:
        for mode in MODES:
            for ts in (0, 2):
                bp, p, bl, n = quality_row(content, mode, ts)
                print(
                    f"{content:8} {mode} {ts:3}  {bp:12.2f}  {p:9.2f}  {p - bp:+.2f}  {bl:13}  {n:10}  {n / bl:.4f}"
                )
    print("\ncontent  exact pixels vq  exact pixels dct  bytes vq  bytes dct")
    for content in ("text", "panels"):
        ev, ed, lv, ld = vq_row(content)
        print(f"{content:8} {ev:15.4f}  {ed:16.4f}  {lv:8}  {ld:9}")
