"""decode_into against decode_frame: on any starting picture, every pixel a block
of the frame writes gets decode_frame's value and every other byte keeps its
old one; the returned damage is the canonical cover of the written cells; on
any error the picture is unchanged and the exception is decode_frame's."""

import mmap
import random

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import refmodel
from corvane import decode_into
from framebuild import MODE_420, MODE_444, Frame
from test_differential import random_case
from test_properties import DATA


def canonical_damage(cells, size, width, height):
    """The damage rectangles of a set of cells (x, y), computed band by band."""
    rects = []  # [x0, x1, y0, y1] in cells, bounds inclusive
    open_rects = {}  # (x0, x1) -> rectangle that reached the band above
    for band in sorted({y for _, y in cells}):
        xs = sorted(x for x, y in cells if y == band)
        spans = []
        for x in xs:
            if spans and spans[-1][1] == x - 1:
                spans[-1][1] = x
            else:
                spans.append([x, x])
        reached = {}
        for x0, x1 in spans:
            rect = open_rects.get((x0, x1))
            if rect is not None and rect[3] == band - 1:
                rect[3] = band
            else:
                rect = [x0, x1, band, band]
                rects.append(rect)
            reached[(x0, x1)] = rect
        open_rects = reached
    out = [
        (
            x0 * size,
            y0 * size,
            min((x1 + 1) * size, width) - x0 * size,
            min((y1 + 1) * size, height) - y0 * size,
        )
        for x0, x1, y0, y1 in rects
    ]
    return sorted(out, key=lambda r: (r[1], r[0]))


def cell_size(data):
    return 16 if data[2:4] == bytes([0x01, 0xA6]) else 8


def written_over(old, new, cells, size, width, height):
    """`old` with the pixels of `cells` taken from `new`."""
    out = bytearray(old)
    for cx, cy in cells:
        for row in range(cy * size, min((cy + 1) * size, height)):
            a = 3 * (row * width + cx * size)
            b = 3 * (row * width + min((cx + 1) * size, width))
            out[a:b] = new[a:b]
    return bytes(out)


def outcome(fn, *args):
    try:
        return fn(*args)
    except ValueError as exc:
        return ("ValueError", str(exc))


def random_picture(rng, n):
    return bytearray(rng.getrandbits(8) for _ in range(n))


@pytest.mark.parametrize("seed", range(4))
def test_matches_decode_frame_where_the_model_places_blocks(tessel, seed):
    rng = random.Random(1000 + seed)
    for _ in range(60):
        data, width, height = random_case(rng)
        if rng.random() < 0.3:
            # Explicit positions anywhere in the 8-bit range, most beyond the grid.
            frame = Frame(rng.choice([MODE_420, MODE_444]))
            for _ in range(rng.randint(1, 6)):
                frame.vq([(0, (rng.randrange(256), 128, 128))], pos=(rng.randrange(256), rng.randrange(8)))
            data = frame.end().bytes()
        cells = set()
        expected = outcome(refmodel.decode_frame, data, width, height, cells)
        old = random_picture(rng, 3 * width * height)
        out = bytearray(old)
        got = outcome(decode_into, data, width, height, out)
        if isinstance(expected, tuple):
            assert got == expected
            assert out == old
            continue
        size = cell_size(data)
        fresh = tessel.decode_frame(data, width, height)
        assert fresh == expected
        assert out == written_over(old, fresh, cells, size, width, height), data.hex()
        assert got == canonical_damage(cells, size, width, height), data.hex()


PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@st.composite
def cell_frames(draw):
    """A frame of one-colour blocks at explicit positions: stacks of spans in adjacent bands
    whose ends move by at most a cell from band to band (so a span often ends where the one
    above ends but starts further right, or the mirror of that), and scattered cells."""
    frame = Frame(draw(st.sampled_from([MODE_420, MODE_444])))
    cells = []
    for _ in range(draw(st.integers(1, 3))):
        x0, y = draw(st.integers(0, 4)), draw(st.integers(0, 5))
        x1 = x0 + draw(st.integers(0, 4))
        for _ in range(draw(st.integers(1, 4))):
            cells += [(x, y) for x in range(x0, x1 + 1)]
            y += 1
            x0 = max(0, x0 + draw(st.sampled_from([0, 0, 1, -1])))
            x1 = max(x0, x1 + draw(st.sampled_from([0, 0, 1, -1])))
    cells += draw(st.lists(st.tuples(st.integers(0, 9), st.integers(0, 9)), max_size=4))
    for i, pos in enumerate(cells):
        frame.vq_one(0, (16 + i % 200, 128, 128), pos=pos)
    return frame.end().bytes()


# Random streams at any size, and positioned cells on pictures a few cells wide, where
# written cells and gaps sit next to each other.
FRAMES_AND_SIZES = st.tuples(DATA, st.integers(0, 70), st.integers(0, 70)) | st.tuples(
    cell_frames(), st.integers(33, 80), st.integers(33, 80)
)


@PROPERTY
# The background comes from a seeded generator: one drawn from Hypothesis's own data would
# spend a draw per byte and overrun its budget on pictures of more than a few thousand bytes.
@given(FRAMES_AND_SIZES, st.integers(0, 2**32 - 1).map(random.Random))
def test_two_backgrounds_show_what_is_written(tessel, case, rng):
    data, width, height = case
    # A pixel no block writes keeps its background, and the two backgrounds differ in
    # every byte; a pixel a block writes is the same on both.
    a = random_picture(rng, 3 * width * height)
    b = bytearray(v ^ 0xFF for v in a)
    out_a, out_b = bytearray(a), bytearray(b)
    got_a = outcome(decode_into, data, width, height, out_a)
    got_b = outcome(decode_into, data, width, height, out_b)
    expected = outcome(tessel.decode_frame, data, width, height)
    if isinstance(expected, tuple):
        assert got_a == got_b == expected
        assert out_a == a and out_b == b
        return
    assert got_a == got_b
    size = cell_size(data)
    written = {
        (x // size, y // size)
        for y in range(height)
        for x in range(width)
        if out_a[3 * (y * width + x) : 3 * (y * width + x) + 3]
        == out_b[3 * (y * width + x) : 3 * (y * width + x) + 3]
    }
    assert out_a == written_over(a, expected, written, size, width, height)
    assert got_a == canonical_damage(written, size, width, height)
    # On an all-zero picture, the result is decode_frame's, byte for byte.
    zero = bytearray(3 * width * height)
    decode_into(data, width, height, zero)
    assert zero == expected


def test_damage_of_whole_and_empty_frames(tessel):
    data, width, height = pytest.importorskip("corvane").sample_frame("4:2:0")
    out = bytearray(3 * width * height)
    assert decode_into(data, width, height, out) == [(0, 0, width, height)]
    assert out == tessel.decode_frame(data, width, height)
    end = Frame(MODE_444).end().bytes()
    assert decode_into(end, 5, 3, bytearray(45)) == []
    # Only beyond the picture, and a block written twice counts once.
    beyond = Frame(MODE_444).vq([(0, (9, 9, 9))], pos=(2, 0)).end().bytes()
    assert decode_into(beyond, 16, 8, bytearray(3 * 16 * 8)) == []
    twice = Frame(MODE_444).vq([(0, (9, 9, 9))], pos=(1, 0)).vq([(0, (5, 5, 5))], pos=(1, 0)).end().bytes()
    assert decode_into(twice, 17, 9, bytearray(3 * 17 * 9)) == [(8, 0, 8, 8)]


# A frame whose blocks are written before the error that ends it, for each kind of error.
_BLOCKS = Frame(MODE_420).vq([(0, (200, 90, 60))], pos=(0, 0)).vq([(0, (50, 90, 60))])
ERROR_FRAMES = {
    "too short": b"\x00\x00\x01",
    "unknown mode": b"\x00\x00\x12\x34" + bytes(8),
    "too short for bitstream": _BLOCKS.bytes()[:4] + b"\x00" * 7,
    "unknown block flag": Frame(MODE_420).vq([(0, (200, 90, 60))], pos=(0, 0)).code(11).bytes(),
    "block limit": Frame(MODE_420).vq([(0, (200, 90, 60))], pos=(1, 1)).bytes() + bytes(64),
}


@pytest.mark.parametrize("name", ERROR_FRAMES)
def test_error_leaves_the_picture_unchanged(tessel, name):
    data = ERROR_FRAMES[name]
    rng = random.Random(name)
    old = random_picture(rng, 3 * 40 * 24)
    out = bytearray(old)
    with pytest.raises(ValueError) as expected:
        tessel.decode_frame(data, 40, 24)
    with pytest.raises(ValueError) as got:
        decode_into(data, 40, 24, out)
    assert got.value.args == expected.value.args
    assert out == old


def test_fault_inside_index_crosses_the_call_and_changes_nothing(fault_type, end_frame):
    class Faulting:
        def __index__(self):
            raise fault_type("from __index__")

    out = bytearray(b"\x07" * 12)
    with pytest.raises(fault_type) as info:
        decode_into(end_frame, 2, Faulting(), out)
    assert info.value.args == ("from __index__",)
    assert out == b"\x07" * 12


def _buffers(n):
    """Writable C-contiguous buffers of n bytes, by kind."""
    shared = mmap.mmap(-1, max(n, 1))
    return {
        "bytearray": bytearray(n),
        "memoryview": memoryview(bytearray(n)),
        "numpy (h, w, 3)": np.zeros((2, 3, 3), dtype=np.uint8),
        "mmap": shared if n else bytearray(),
        "memoryview of mmap": memoryview(shared)[:n],
    }


@pytest.mark.parametrize("kind", list(_buffers(18)))
def test_accepted_buffers(tessel, kind):
    data = Frame(MODE_444).vq([(0, (120, 60, 200))], pos=(0, 0)).end().bytes()
    out = _buffers(18)[kind]
    for codec_data in (data, bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert decode_into(codec_data, 3, 2, out) == [(0, 0, 3, 2)]
        assert bytes(memoryview(out).cast("B")) == tessel.decode_frame(data, 3, 2)


ARGUMENT_ERRORS = [
    # (arguments, exception, text)
    (
        ("x", 1, 1, bytearray(3)),
        TypeError,
        "argument 'codec_data': a bytes-like object is required, not 'str'",
    ),
    (
        (b"", 1.5, 1, bytearray(3)),
        TypeError,
        "argument 'width': 'float' object cannot be interpreted as an integer",
    ),
    (
        (b"", 1, None, bytearray(3)),
        TypeError,
        "argument 'height': 'NoneType' object cannot be interpreted as an integer",
    ),
    ((b"", -1, 1, bytearray(3)), OverflowError, "can't convert negative int to unsigned"),
    # Refused as Screen refuses them, though decode_frame takes True as 1.
    ((b"", True, 1, bytearray(3)), TypeError, "argument 'width': must be an integer, not bool"),
    ((b"", 1, False, bytearray(0)), TypeError, "argument 'height': must be an integer, not bool"),
    ((b"", 1, 1, [0, 0, 0]), TypeError, "argument 'out': a bytes-like object is required, not 'list'"),
    (
        (b"", 1, 1, b"abc"),
        TypeError,
        "argument 'out': a writable buffer is required, not a read-only 'bytes'",
    ),
    (
        (b"", 1, 1, memoryview(b"abc")),
        TypeError,
        "argument 'out': a writable buffer is required, not a read-only 'memoryview'",
    ),
    (
        (b"", 1, 1, memoryview(bytearray(6))[::2]),
        TypeError,
        "argument 'out': a C-contiguous buffer is required (memoryview: underlying buffer is not C-contiguous)",
    ),
    (
        (b"", 2, 2, bytearray(11)),
        ValueError,
        "argument 'out': expected 12 bytes (width * height * 3), got 11",
    ),
    (
        (b"", 2**32, 2**32, bytearray(0)),
        ValueError,
        "argument 'out': expected 55340232221128654848 bytes (width * height * 3), got 0",
    ),
    ((b"", 1, 1), TypeError, "decode_into() missing 1 required positional argument: 'out'"),
    ((b"", 1, 1, bytearray(3), 5), TypeError, "decode_into() takes 4 positional arguments but 5 were given"),
]


@pytest.mark.parametrize(("args", "exc", "text"), ARGUMENT_ERRORS)
def test_argument_errors(args, exc, text):
    with pytest.raises(exc) as info:
        decode_into(*args)
    assert type(info.value) is exc
    assert str(info.value) == text


def test_keywords_and_read_only_numpy():
    data = Frame(MODE_444).end().bytes()
    assert decode_into(codec_data=data, width=1, height=1, out=bytearray(3)) == []
    frozen = np.zeros((1, 1, 3), dtype=np.uint8)
    frozen.flags.writeable = False
    with pytest.raises(TypeError, match=r"^argument 'out': a writable buffer is required"):
        decode_into(data, 1, 1, frozen)
    with pytest.raises(TypeError, match="got multiple values for argument 'out'"):
        decode_into(data, 1, 1, bytearray(3), out=bytearray(3))


# (start of the picture, start of the frame) in one shared buffer: the frame at the
# picture's first byte, inside it, straddling its end, and straddling its start.
ALIASED = [(0, 0), (0, 301), (0, "end"), (200, 0)]


@pytest.mark.parametrize("mode", ["4:4:4", "4:2:0"])
@pytest.mark.parametrize(("picture_at", "frame_at"), ALIASED)
@pytest.mark.parametrize("cut", [False, True], ids=["whole", "error"])
def test_frame_in_the_pictures_own_memory(mode, picture_at, frame_at, cut):
    import corvane
    import screens

    width, height = 40, 24
    n = 3 * width * height
    frame = corvane.encode_frame(
        screens.screen_rgb(width, height, 5, "desktop"), width, height, subsampling=mode
    )
    if cut:  # an unknown block code after the first blocks: the picture must stay as it was
        frame = frame[:40] + b"\xbb" * 8
    frame_at = n - len(frame) // 2 if frame_at == "end" else frame_at
    shared = bytearray(max(picture_at + n, frame_at + len(frame)))
    shared[:] = random_picture(random.Random(mode), len(shared))
    shared[frame_at : frame_at + len(frame)] = frame
    before = bytes(shared)
    old = bytearray(shared[picture_at : picture_at + n])
    expected = outcome(decode_into, bytes(frame), width, height, old)

    view = memoryview(shared)
    got = outcome(
        decode_into, view[frame_at : frame_at + len(frame)], width, height, view[picture_at : picture_at + n]
    )
    assert got == expected
    assert shared[picture_at : picture_at + n] == old
    if picture_at == frame_at == 0:  # one bytearray for both arguments, the frame at its start
        same = bytearray(before[:n])
        copy = bytearray(same)
        assert outcome(decode_into, same, width, height, same) == outcome(
            decode_into, bytes(copy), width, height, copy
        )
        assert same == copy
