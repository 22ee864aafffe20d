"""Random small frames decoded by the native module and by the plain-Python
model in tools/refmodel.py must give the same bytes or the same error."""

import random

import pytest

import refmodel
from framebuild import MODE_420, MODE_444, Frame


def random_block(rng, frame):
    pos = (rng.randint(0, 5), rng.randint(0, 5)) if rng.random() < 0.3 else None
    kind = rng.random()
    if kind < 0.42:
        count = rng.choice([1, 2, 4])
        entries = [
            (rng.randrange(4), tuple(rng.randrange(256) for _ in range(3)) if rng.random() < 0.5 else None)
            for _ in range(count)
        ]
        indices = None if count == 1 else [rng.randrange(count) for _ in range(64)]
        frame.vq(entries, indices, pos=pos)
    elif kind < 0.84:
        blocks = []
        for _ in range(6 if frame.mode == MODE_420 else 3):
            dc = rng.choice([rng.randint(-20, 20), rng.randint(-2047, 2047)])
            top = rng.choice([3, 40, 1023])
            ac = [
                (k, rng.choice([-1, 1]) * rng.randint(1, top))
                for k in sorted(rng.sample(range(1, 64), rng.randint(0, 10)))
            ]
            blocks.append((dc, ac))
        frame.dct(*blocks, secondary=rng.random() < 0.3, pos=pos)
    elif kind < 0.97:
        # a block code followed by arbitrary payload bits
        frame.code(rng.choice([0, 4, 5, 6, 7, 8, 12, 13, 14, 15]))
        frame.bits("".join(rng.choice("01") for _ in range(rng.randint(0, 200))))
    else:
        frame.code(rng.choice([1, 2, 3, 10, 11]))


def random_case(rng):
    frame = Frame(rng.choice([MODE_420, MODE_444]))
    for _ in range(rng.randint(0, 8)):
        random_block(rng, frame)
    if rng.random() < 0.9:
        frame.end()
    data = bytearray(frame.bytes())
    if rng.random() < 0.15:
        data[rng.randrange(4, len(data))] ^= 1 << rng.randrange(8)
    if rng.random() < 0.1:
        del data[rng.randint(0, len(data)) :]
    return bytes(data), rng.randint(0, 40), rng.randint(0, 40)


def outcome(decode, data, width, height):
    try:
        return decode(data, width, height)
    except ValueError as exc:
        return ("ValueError", str(exc))


@pytest.mark.parametrize("seed", range(4))
def test_native_decoder_matches_the_model(tessel, seed):
    rng = random.Random(seed)
    for _ in range(100):
        data, width, height = random_case(rng)
        expected = outcome(refmodel.decode_frame, data, width, height)
        got = outcome(tessel.decode_frame, data, width, height)
        assert got == expected, f"frame {data.hex()} at {width} x {height}"
