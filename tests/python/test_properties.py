"""Properties of decode_frame over generated streams: random block codes with random
payloads, truncated frames and bad headers. Whatever the input, a call returns exactly
height x width x 3 bytes or raises ValueError with one of the decoder's five texts; the
same input always gives the same result; and decoding in several threads at once gives
the same bytes as decoding alone."""

import re
import threading

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane import decode_frame
from framebuild import MODE_420, MODE_444, BitWriter, header

DECODER_ERROR = re.compile(
    r"codec_data too short \(< 4 bytes\)"
    r"|codec_data too short for bitstream init"
    r"|unknown mode (0|[1-9][0-9]*)"
    r"|unknown block flag: (1|2|3|10|11)"
    r"|exceeded block limit without FRAME_END marker"
)

VALID_CODES = [0, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15]
# A block code (mostly a valid one) and the payload bits behind it: nothing (the next code
# follows at once), a few bits, or enough for a whole macroblock of coefficients or a
# four-colour VQ block with its indices.
BLOCK = st.tuples(
    st.one_of(st.sampled_from(VALID_CODES), st.sampled_from(VALID_CODES), st.integers(0, 15)),
    st.one_of(st.just(0), st.integers(1, 40), st.integers(41, 600)).flatmap(
        lambda n: st.tuples(st.just(n), st.integers(0, (1 << n) - 1))
    ),
)


@st.composite
def streams(draw):
    """A frame of random blocks: a header (mostly with a valid mode word), block codes with
    random payloads, an ending, and sometimes a cut anywhere."""
    mode = draw(st.sampled_from([MODE_420, MODE_444] * 4 + [None]))
    if mode is None:
        mode = draw(st.integers(0, 0xFFFF))
    w = BitWriter()
    for code, (nbits, payload) in draw(st.lists(BLOCK, max_size=12)):
        w.write(code, 4)
        w.write(payload, nbits)
    ending = draw(st.sampled_from(["end", "many ends", "many ends", "none"]))
    if ending == "end":
        w.write(9, 4)  # FRAME_END
    elif ending == "many ends":
        # FRAME_END in every nibble: the frame ends at the first block code read in step
        # with them, wherever the payloads left the stream.
        w.write(int("9" * 64, 16), 256)
    data = draw(st.binary(min_size=2, max_size=2)) + header(mode)[2:] + w.getvalue()
    if draw(st.sampled_from([False] * 5 + [True])):
        data = data[: draw(st.integers(0, len(data)))]
    return data


SIZES = st.tuples(st.integers(0, 70), st.integers(0, 70)) | st.tuples(
    st.sampled_from([0, 1, 15, 16, 17, 255, 4095]), st.sampled_from([0, 1, 7, 8, 9, 4097])
)
# Mostly generated frames, now and then plain random bytes.
DATA = st.sampled_from([True] * 6 + [False]).flatmap(lambda s: streams() if s else st.binary(max_size=64))
INPUTS = st.tuples(DATA, SIZES)


def outcome(data, width, height):
    """The result bytes, or the ValueError text; anything else fails the test."""
    try:
        out = decode_frame(data, width, height)
    except ValueError as exc:
        error = exc
    else:
        assert type(out) is bytes
        assert len(out) == 3 * width * height
        return out
    (text,) = error.args
    assert DECODER_ERROR.fullmatch(text), text
    assert error.__cause__ is None
    return text


PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(INPUTS)
def test_result_or_decoder_error_and_deterministic(case):
    data, (width, height) = case
    first = outcome(data, width, height)
    assert outcome(bytes(data), width, height) == first


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(INPUTS, min_size=3, max_size=6))
def test_threads_give_the_same_bytes_as_alone(cases):
    alone = [outcome(data, w, h) for data, (w, h) in cases]
    n_threads = 4
    results = [[None] * len(cases) for _ in range(n_threads)]
    start = threading.Barrier(n_threads)

    def worker(slot):
        start.wait()
        # Half the threads walk the cases backwards, so different frames overlap.
        order = range(len(cases)) if slot % 2 else reversed(range(len(cases)))
        for i in order:
            data, (w, h) = cases[i]
            results[slot][i] = outcome(data, w, h)

    threads = [threading.Thread(target=worker, args=(slot,)) for slot in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == alone for r in results)
