"""The format facts that corvane._codec exports, against the independent model in
tools/frameformat.py, and its damage merge against a plain Python merge written from the
rule and against the damage that decode_into reports."""

import random

import pytest

import corvane
from corvane import _codec, decode_into, encode_frame
from frameformat import MODE_420, MODE_NAMES, block_limit, macroblock_size


def test_constants_match_the_model():
    assert _codec.MODES == MODE_NAMES
    assert _codec.MACROBLOCK_SIZES == {
        MODE_NAMES[word]: (macroblock_size(word), macroblock_size(word)) for word in MODE_NAMES
    }
    assert _codec.MIN_BLOCK_LIMIT == block_limit(0, 0) == 4096
    assert _codec.MACROBLOCK_SIZES[MODE_NAMES[MODE_420]] == (16, 16)


@pytest.mark.parametrize(
    "width, height",
    [(0, 0), (1, 1), (512, 512), (512, 513), (1920, 1080), (4096, 2160), (2**32, 2**31)]
    # Products and sizes beyond 64 bits.
    + [(2**32, 2**32), (2**64 - 1, 2**64 - 1), (2**64, 1), (2**70, 0), (0, 2**64)],
)
def test_block_limit_matches_the_model(width, height):
    assert _codec.block_limit(width, height) == block_limit(width, height)


@pytest.mark.parametrize(
    "args, error",
    [
        ((True, 8), TypeError),
        ((8.0, 8), TypeError),
        ((-1, 8), OverflowError),
        ((8, -(2**64)), OverflowError),
    ],
)
def test_block_limit_refuses(args, error):
    with pytest.raises(error):
        _codec.block_limit(*args)


def merge(cells, cells_wide, cell_size, width, height):
    """Band by band, maximal runs of changed cells; a run whose ends match those of a
    rectangle that reached the band above extends it, any other starts one."""
    rows = len(cells) // cells_wide
    done, open_ = [], {}  # open_: (first, last) -> [y0, last band]
    for band in range(rows):
        row = cells[band * cells_wide : (band + 1) * cells_wide]
        runs, k = [], 0
        while k < cells_wide:
            if row[k]:
                start = k
                while k + 1 < cells_wide and row[k + 1]:
                    k += 1
                runs.append((start, k))
            k += 1
        next_open = {}
        for run in runs:
            if run in open_:
                next_open[run] = [open_.pop(run)[0], band]
            else:
                next_open[run] = [band, band]
        done += list(open_.items())
        open_ = next_open
    done += list(open_.items())
    out = []
    for (first, last), (y0, y1) in done:
        x, y = first * cell_size, y0 * cell_size
        out.append((x, y, min((last + 1) * cell_size, width) - x, min((y1 + 1) * cell_size, height) - y))
    return sorted(out, key=lambda r: (r[1], r[0]))


def test_damage_matches_the_plain_merge():
    rng = random.Random(7)
    cases = [
        (bytes([1, 1, 0, 1, 1, 0, 0, 0, 1]), 3, 8, 20, 20),  # a square, a clipped corner
        (bytes([1, 1, 1, 0, 1, 0]), 3, 8, 24, 16),  # a run that narrows starts anew
        (bytes([0] * 12), 4, 16, 64, 48),
        (bytes([1] * 12), 4, 16, 50, 40),  # the whole grid, clipped on two sides
        (bytearray([0, 2, 0, 255]), 1, 8, 8, 25),  # any nonzero byte, a bytearray
    ]
    for _ in range(200):
        wide, rows, size = rng.randint(1, 9), rng.randint(0, 9), rng.choice([1, 8, 16])
        density = rng.random()
        cells = bytes(rng.random() < density for _ in range(wide * rows))
        width = (wide - 1) * size + rng.randint(1, size)
        height = max(rows - 1, 0) * size + rng.randint(1, size)
        cases.append((cells, wide, size, width, height))
    for case in cases:
        assert _codec.damage_rectangles(*case) == merge(*case), case


def test_damage_is_what_decode_into_reports():
    # A frame of only the macroblocks that changed: decode_into's damage is the merge of the
    # grid of those macroblocks.
    width, height, size = 70, 45, 8
    rng = random.Random(3)
    before = bytes(rng.randrange(256) for _ in range(width * height * 3))
    after = bytearray(before)
    wide, rows = -(-width // size), -(-height // size)
    changed = bytearray(rng.random() < 0.3 for _ in range(wide * rows))
    for i, flag in enumerate(changed):
        if flag:
            x, y = (i % wide) * size, (i // wide) * size
            after[3 * (y * width + x)] ^= 0xFF
    frame = encode_frame(bytes(after), width, height, previous=before)
    picture = bytearray(corvane.decode_frame(encode_frame(before, width, height), width, height))
    damage = decode_into(frame, width, height, picture)
    assert damage == _codec.damage_rectangles(changed, wide, size, width, height)
    assert damage  # the grid is not empty


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"\x01" * 4, 0, 8, 8, 8), ValueError),  # no cells in a row
        ((b"\x01" * 4, 2, 0, 8, 8), ValueError),
        ((b"\x01" * 4, 2, 8, 0, 8), ValueError),
        ((b"\x01" * 5, 2, 8, 16, 24), ValueError),  # no whole number of rows
        ((b"\x01" * 4, 2, 8, 8, 16), ValueError),  # the second column lies outside
        ((b"\x01" * 6, 2, 8, 16, 16), ValueError),  # the third row lies outside
        ((b"\x01" * 2, 2, 2**63, 2**64 - 1, 1), ValueError),  # bounds past 64 bits
        (("ab", 2, 8, 16, 8), TypeError),
        ((b"\x01", True, 8, 8, 8), TypeError),
        ((b"\x01", -1, 8, 8, 8), OverflowError),
    ],
)
def test_damage_refuses(args, error):
    with pytest.raises(error):
        _codec.damage_rectangles(*args)


def test_kernels_names_the_sets_in_use():
    sets = corvane.kernels()
    assert sets == _codec.kernels()
    assert set(sets) == {"decode", "encode"}
    assert sets["decode"] in {"scalar", "avx2", "avx512", "neon"}
    assert sets["encode"] in {"scalar", "avx2"}
