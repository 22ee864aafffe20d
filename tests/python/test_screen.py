"""corvane.Screen: its surface, apply against decode_into, and threads that apply
frames to their own Screens and to a shared one."""

import random
import threading

import pytest

import corvane
from corvane import decode_into
from framebuild import MODE_420, MODE_444, Frame

np = pytest.importorskip("numpy")

W, H = 40, 24  # 4:2:0 cells of 16 px: the last column and row are clipped to 8


def dct_frame(seed: int) -> bytes:
    """Every macroblock of the picture, with varied coefficients."""
    rng = random.Random(seed)
    f = Frame(MODE_420)
    for _ in range(3 * 2):
        f.dct(*[(rng.randint(-30, 30), [(rng.randint(1, 63), rng.randint(-9, 9))]) for _ in range(6)])
    return f.end().bytes()


FULL = dct_frame(1)
# Two VQ blocks at explicit cells, (1, 0) and the clipped corner (2, 1).
UPDATE = Frame(MODE_420).vq_one(1, pos=(1, 0)).vq_one(3, pos=(2, 1)).end().bytes()
UPDATE_DAMAGE = [(16, 0, 16, 16), (32, 16, 8, 8)]
# Paints a block, then fails.
BAD = Frame(MODE_420).vq_one(2, pos=(0, 0)).code(3).bytes()


def applied(frames, width=W, height=H):
    """The reference: decode_into onto a bytearray, frame by frame."""
    out = bytearray(3 * width * height)
    return out, [decode_into(f, width, height, out) for f in frames]


# --- surface -------------------------------------------------------------------


def test_attributes_and_repr():
    s = corvane.Screen(W, H)
    assert (s.width, s.height, repr(s)) == (W, H, "<corvane.Screen 40x24>")
    for name in ("width", "height"):
        with pytest.raises(AttributeError):
            setattr(s, name, 8)
    assert "Screen" in corvane.__all__


def test_copies_and_clear():
    s = corvane.Screen(W, H)
    assert s.tobytes() == bytes(3 * W * H)  # starts black
    s.apply(FULL)
    snapshot = s.tobytes()
    assert snapshot == corvane.decode_frame(FULL, W, H)
    s.apply(UPDATE)
    assert snapshot == corvane.decode_frame(FULL, W, H)  # a copy, not a view
    im = s.image()
    assert (im.mode, im.size, im.tobytes()) == ("RGB", (W, H), s.tobytes())
    s.clear()
    assert s.tobytes() == bytes(3 * W * H)
    assert im.tobytes() != s.tobytes()


def test_views_share_the_screens_memory():
    s = corvane.Screen(W, H)
    a = s.array()
    assert (a.shape, a.dtype, a.flags.writeable) == ((H, W, 3), np.uint8, True)
    with memoryview(s) as m:
        assert (m.shape, m.format, m.itemsize, m.readonly, m.c_contiguous) == ((H, W, 3), "B", 1, False, True)
        s.apply(FULL)  # views held: apply, clear and the copies still work
        assert m.tobytes() == a.tobytes() == s.tobytes() == corvane.decode_frame(FULL, W, H)
        m[0, 1, 2] = 7
        assert a[0, 1, 2] == 7 and s.tobytes()[5] == 7
    b = np.asarray(s)
    assert b.shape == (H, W, 3) and np.shares_memory(a, b)
    s.clear()
    assert not b.any()
    # decode_into takes the Screen itself as its output buffer.
    assert decode_into(UPDATE, W, H, s) == UPDATE_DAMAGE
    assert s.tobytes() == applied([UPDATE])[0]


@pytest.mark.parametrize(
    "width, height, error, message",
    [
        (0, 8, ValueError, "Screen width must be at least 1, not 0"),
        (8, -1, ValueError, "Screen height must be at least 1, not -1"),
        (8.0, 8, TypeError, "Screen width must be an integer, not float"),
        (8, "8", TypeError, "Screen height must be an integer, not str"),
        (True, 8, TypeError, "Screen width must be an integer, not bool"),
        (None, 8, TypeError, "Screen width must be an integer, not NoneType"),
        (2**40, 2**40, MemoryError, "needs 3,626,777,458,843,887,524,118,528 bytes"),
        (2**31, 2**30, MemoryError, "cannot allocate a 2147483648x1073741824 screen"),
    ],
)
def test_bad_sizes(width, height, error, message):
    with pytest.raises(error) as info:
        corvane.Screen(width, height)
    assert message in str(info.value)


def test_size_from_index():
    assert corvane.Screen(np.int64(W), np.uint16(H)).tobytes() == bytes(3 * W * H)


# --- apply -----------------------------------------------------------------------


def test_apply_is_decode_into():
    frames = [UPDATE, FULL, memoryview(bytearray(UPDATE)), dct_frame(2)]  # any buffer of bytes
    s = corvane.Screen(W, H)
    damages = [s.apply(f) for f in frames]
    out, expected = applied(frames)
    assert damages == expected and s.tobytes() == out
    assert damages[0] == UPDATE_DAMAGE and damages[1] == [(0, 0, W, H)]


def test_failing_frame_leaves_the_screen_as_it_was():
    s = corvane.Screen(W, H)
    s.apply(FULL)
    with pytest.raises(ValueError) as info:
        corvane.decode_frame(BAD, W, H)
    with pytest.raises(ValueError) as got:
        s.apply(BAD)
    assert str(got.value) == str(info.value) == "unknown block flag: 3"
    assert s.tobytes() == corvane.decode_frame(FULL, W, H)
    with pytest.raises(TypeError):
        s.apply("not a frame")
    assert s.tobytes() == corvane.decode_frame(FULL, W, H)


# --- threads -----------------------------------------------------------------------

THREADS = 4
ROUNDS = 20
# Big enough that the decoder runs for a while with the interpreter lock released.
SAMPLES = [corvane.sample_frame(mode)[0] for mode in corvane.SAMPLE_MODES]
SW, SH = 1024, 768


def run_threads(work):
    """Run work(i) in THREADS threads started together; their results in order."""
    start = threading.Barrier(THREADS)
    results = [None] * THREADS
    errors = []

    def body(i):
        start.wait()
        try:
            results[i] = work(i)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def sequence(i):
    """Thread i's frames: the samples and small updates in an order of its own."""
    rng = random.Random(i)
    update = Frame(MODE_444).vq_one(i % 4, pos=(i, i)).end().bytes()
    return [rng.choice(SAMPLES) if k % 3 else update for k in range(ROUNDS)]


def test_threads_with_their_own_screens_match_the_same_work_in_sequence():
    def work(i):
        s = corvane.Screen(SW, SH)
        return [s.apply(f) for f in sequence(i)], s.tobytes()

    results = run_threads(work)
    for i, (damages, picture) in enumerate(results):
        out, expected = applied(sequence(i), SW, SH)
        assert damages == expected and picture == out


def test_threads_sharing_a_screen_on_disjoint_cells():
    # Thread i paints cell column i of every cell row with a colour of its own, in one
    # frame per row and in an order of its own: whatever the interleaving, each frame
    # writes the same pixels and the same damage, so the result is the serial one.
    def frames(i):
        rows = [
            Frame(MODE_444).vq_one(0, (40 * i + y, 90, 200), pos=(i, y)).end().bytes() for y in range(SH // 8)
        ]
        random.Random(i).shuffle(rows)
        return rows

    s = corvane.Screen(SW, SH)
    damages = run_threads(lambda i: [s.apply(f) for f in frames(i)])
    everything = [f for i in range(THREADS) for f in frames(i)]
    out, expected = applied(everything, SW, SH)
    assert [d for per_thread in damages for d in per_thread] == expected
    assert s.tobytes() == out


def test_threads_sharing_a_screen_apply_whole_frames_one_at_a_time():
    # Round after round, the threads apply whole frames (two different ones between
    # them) at the same moment, then wait for each other: applied one at a time, the
    # screen is then exactly one of the two, never a mix.
    s = corvane.Screen(SW, SH)
    pictures = {corvane.decode_frame(f, SW, SH) for f in SAMPLES}
    mixed = []
    rounds = threading.Barrier(THREADS, action=lambda: mixed.append(s.tobytes() not in pictures))

    def work(i):
        damages = []
        for _ in range(ROUNDS):
            damages.append(s.apply(SAMPLES[i % 2]))
            rounds.wait()
        return damages

    damages = run_threads(work)
    assert all(d == [(0, 0, SW, SH)] for per_thread in damages for d in per_thread)
    assert mixed == [False] * ROUNDS
