"""Recordings: what is written reads back byte for byte, seeking gives the
picture of replaying from the start, and a file cut short, damaged or left by
a killed recorder is read as far as it is whole and never gives a wrong
picture."""

from __future__ import annotations

import io
import math
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
np = pytest.importorskip("numpy")

import corvane  # noqa: E402
import refmodel  # noqa: E402
from corvane import CorruptRecordError, LostSpanError, Recording, RecordingError, RecordingWriter  # noqa: E402
from corvane.recording import MAGIC, Player, read_stream  # noqa: E402
from corvane.recording.format import FRAME, INDEX, KEYFRAME, KEYFRAME_REF  # noqa: E402

PALETTE = np.array([(0, 0, 0), (250, 250, 250), (30, 90, 200), (200, 40, 40), (20, 160, 60)], np.uint8)


def picture(rng: random.Random, w: int, h: int) -> np.ndarray:
    """Blocks of 8x8 pixels in a few colours, with a random rectangle of noise
    so that DCT blocks occur too."""
    cells = np.array([[rng.randrange(len(PALETTE)) for _ in range(-(-w // 8))] for _ in range(-(-h // 8))])
    img = PALETTE[cells].repeat(8, 0).repeat(8, 1)[:h, :w].copy()
    x, y = rng.randrange(w), rng.randrange(h)
    nrng = np.random.default_rng(rng.randrange(1 << 30))
    img[y : y + 12, x : x + 12] = nrng.integers(0, 256, img[y : y + 12, x : x + 12].shape, dtype=np.uint8)
    return img


def script(seed: int, sizes=((48, 136), (64, 40), (24, 16)), per_size=14):
    """Events to record: ("frame", t, bytes) and ("resize", w, h). Each size
    starts with a frame that paints everything, then updates that touch a few
    blocks (often in different 64-row bands); times repeat now and then."""
    rng = random.Random(seed)
    events, t = [], 0.0
    for n, (w, h) in enumerate(sizes):
        if n:
            events.append(("resize", w, h))
        current = picture(rng, w, h)
        events.append(("frame", t, corvane.encode_frame(current.tobytes(), w, h)))
        for _ in range(per_size):
            t += rng.choice([0.0, 0.05, 0.3, 0.7])
            new = current.copy()
            for _ in range(rng.randint(1, 3)):
                x, y = rng.randrange(0, w, 8), rng.randrange(0, h, 8)
                new[y : y + 8, x : x + 16] = PALETTE[rng.randrange(len(PALETTE))]
            events.append(("frame", t, corvane.encode_frame(new.tobytes(), w, h, previous=current.tobytes())))
            current = new
        t += 0.25
    return events


def record(path: Path, events, width: int, height: int, *, keyframe_interval=1.0, fsync=False) -> None:
    with RecordingWriter(path, width, height, keyframe_interval=keyframe_interval, fsync=fsync) as writer:
        for e in events:
            if e[0] == "resize":
                writer.resize(e[1], e[2])
            else:
                writer.write(e[2], t=e[1])


def expected_frames(events, size, every=False):
    """(t, w, h, frame) of every frame in the order written that changed the
    picture (the first after a size change always does); with `every`, of
    every frame, as format version 1 keeps them."""
    out = []
    screen = corvane.Screen(*size)
    fresh = True
    for e in events:
        if e[0] == "resize":
            size = e[1:]
            screen, fresh = corvane.Screen(*size), True
        else:
            before = screen.tobytes()
            screen.apply(e[2])
            if every or fresh or screen.tobytes() != before:
                out.append((e[1], *size, e[2]))
            fresh = False
    return out


def replay(frames, t, start_size, sizes=()):
    """The picture at t by applying every frame up to t from the start onto
    fresh Screens, a new black one at each size change (from the frames, and
    from `sizes`, the (t, w, h) of changes that a cut file may hold without
    their frame): what a viewer of the stream up to t shows."""
    screen = corvane.Screen(*start_size)
    events = sorted([(st, 0, (w, h), None) for st, w, h in sizes] + [(f[0], 1, f[1:3], f[3]) for f in frames])
    for et, _, size, data in events:
        if et > t:
            break
        if size != (screen.width, screen.height):
            screen = corvane.Screen(*size)
        if data is not None:
            screen.apply(data)
    return screen


EVENTS = script(1)
FRAMES = expected_frames(EVENTS, (48, 136))
END_T = FRAMES[-1][0]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "console.cvr"
    record(path, EVENTS, 48, 136)
    return path


def walk(data: bytes):
    """(offset, kind, length) of every record, read by the layout alone."""
    out, off = [], 16
    while off + 24 <= len(data):
        n, kind = struct.unpack_from("<IB", data, off)
        out.append((off, kind, 24 + n))
        off += 24 + n
    return out


# -- round trip and seeking --------------------------------------------------------


@pytest.mark.parametrize("salvage", [False, True], ids=["index", "scan"])
def test_round_trip(recorded, salvage):
    with Recording(recorded, salvage=salvage) as rec:
        got = [(r.t, r.width, r.height, r.frame) for r in rec]
        assert got == FRAMES
        assert rec.frame_count == len(FRAMES)
        assert rec.duration == END_T
        assert rec.indexed is not salvage and not rec.ends_early and not rec.lost
        # Each size from the time of its first frame.
        firsts = [f for i, f in enumerate(FRAMES) if i == 0 or f[1:3] != FRAMES[i - 1][1:3]]
        assert rec.sizes == [(0.0, 48, 136)] + [(t, w, h) for t, w, h, _ in firsts[1:]]


def test_screen_at_equals_replay_from_the_start(recorded):
    rng = random.Random(7)
    times = [f[0] for f in FRAMES] + [rng.uniform(0, END_T + 1) for _ in range(150)]
    times += [math.nextafter(f[0], -1) for f in FRAMES if f[0] > 0] + [END_T + 100]
    with Recording(recorded) as rec:
        assert len(rec.keyframes) > 6  # seeks start at many different keyframes
        for t in times:
            want = replay(FRAMES, t, (48, 136))
            got = rec.screen_at(t)
            assert (got.width, got.height) == (want.width, want.height), t
            assert got.tobytes() == want.tobytes(), t


def test_screen_at_a_frame_that_paints_everything_is_its_decode(recorded):
    # The first frame of each size paints everything; taken where no other frame shares its time.
    full = [
        f
        for i, f in enumerate(FRAMES)
        if (i == 0 or f[1:3] != FRAMES[i - 1][1:3]) and (i + 1 == len(FRAMES) or FRAMES[i + 1][0] > f[0])
    ]
    assert len(full) >= 2
    with Recording(recorded) as rec:
        for t, w, h, data in full:
            rgb = rec.screen_at(t).tobytes()
            assert rgb == corvane.decode_frame(data, w, h) == refmodel.decode_frame(data, w, h)


def test_before_the_first_frame_the_screen_is_black(tmp_path):
    path = tmp_path / "late.cvr"
    frame = corvane.encode_frame(bytes(range(256)) * 9, 32, 24)
    with RecordingWriter(path, 32, 24) as w:
        w.write(frame, t=5.0)
    with Recording(path) as rec:
        assert rec.screen_at(4.999).tobytes() == bytes(32 * 24 * 3)
        assert rec.screen_at(5.0).tobytes() == corvane.decode_frame(frame, 32, 24)
        with pytest.raises(ValueError, match="from 0 up"):
            rec.screen_at(-1)


@pytest.mark.parametrize(
    "version, kinds",
    [
        # The first keyframe with each size, then one at the first frame 0.5 s or more after the last.
        (1, [KEYFRAME] * 5),
        # While the picture stays as it was, a reference to the keyframe that holds it.
        (2, [KEYFRAME, KEYFRAME, KEYFRAME_REF, KEYFRAME_REF, KEYFRAME]),
    ],
)
def test_keyframes_every_interval_and_at_size_changes(tmp_path, version, kinds):
    path = tmp_path / "k.cvr"
    rng = random.Random(3)
    base = picture(rng, 32, 24).tobytes()
    full = corvane.encode_frame(base, 32, 24)
    with RecordingWriter(path, 32, 24, keyframe_interval=0.5, version=version) as w:
        for i in range(60):
            w.write(full, t=i / 30)
        w.resize(16, 16)
        w.write(corvane.encode_frame(bytes(16 * 16 * 3), 16, 16), t=2.0)
    with Recording(path) as rec:
        assert rec.version == version
        assert [t for t, _ in rec.keyframes] == [0.0, 15 / 30, 30 / 30, 45 / 30, 2.0]
        assert [rec.record_at(offset).kind for _, offset in rec.keyframes] == kinds
        assert [t for t, _, _ in rec.sizes] == [0.0, 2.0]
        assert rec.frame_count == (60 if version == 1 else 1) + 1


def test_a_resize_takes_effect_at_the_next_frame(tmp_path):
    """The picture before a size change stays up to the first frame of the new
    size; a change with no frame after it comes strictly after the last frame."""
    path = tmp_path / "r.cvr"
    a = corvane.encode_frame(bytes([90]) * (32 * 24 * 3), 32, 24)
    b = corvane.encode_frame(bytes([200]) * (16 * 8 * 3), 16, 8)
    with RecordingWriter(path, 32, 24) as w:
        w.write(a, t=1.0)
        w.resize(16, 8)
        assert (w.screen.width, w.size) == (32, (16, 8))
        w.write(b, t=3.0)
        w.resize(64, 8)
    with Recording(path) as rec:
        assert rec.screen_at(2.9).tobytes() == corvane.decode_frame(a, 32, 24)
        assert rec.screen_at(3.0).tobytes() == corvane.decode_frame(b, 16, 8)
        assert rec.sizes[:2] == [(0.0, 32, 24), (3.0, 16, 8)]
        t_last, w_last, h_last = rec.sizes[2]
        assert t_last > 3.0 and (w_last, h_last) == (64, 8) and rec.duration == t_last
        assert rec.screen_at(t_last).tobytes() == bytes(64 * 8 * 3)


def test_the_clock_is_the_default_time(tmp_path):
    path = tmp_path / "c.cvr"
    frames = [corvane.encode_frame(bytes([v]) * (16 * 8 * 3), 16, 8) for v in (10, 20, 30, 40)]
    with RecordingWriter(path, 16, 8) as w:
        w.write(frames[0])
        w.write(frames[1])
        w.write(frames[2], t=1000.0)
        with pytest.raises(ValueError, match="before the last timestamp"):
            w.write(frames[3])
    with Recording(path) as rec:
        t0, t1, t2 = (r.t for r in rec)
        assert 0 <= t0 <= t1 < 5 and t2 == 1000.0 and rec.frame_count == 3


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((0, 8), {}, ValueError, "width must be from 1 to 16384, not 0"),
        ((16, 16385), {}, ValueError, "height must be from 1 to 16384"),
        ((16.0, 8), {}, TypeError, "width must be an integer, not float"),
        ((16, 8), {"keyframe_interval": 0}, ValueError, "keyframe_interval must be above 0"),
        ((16, 8), {"keyframe_interval": float("nan")}, ValueError, "keyframe_interval must be above 0"),
    ],
)
def test_writer_arguments(tmp_path, args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        RecordingWriter(tmp_path / "x.cvr", *args, **kwargs)


def test_what_is_not_recorded(tmp_path):
    """Frames that do not decode and times that go back raise and leave nothing
    in the file; a resize waiting for its frame still waits."""
    path = tmp_path / "e.cvr"
    good = corvane.encode_frame(bytes([60]) * (16 * 8 * 3), 16, 8)
    small = corvane.encode_frame(bytes([60]) * (8 * 8 * 3), 8, 8)
    bad = good[:2] + b"\x01\x02" + good[4:]
    with RecordingWriter(path, 16, 8) as w:
        w.write(good, t=1.0)
        for frame, t, exc, match in [
            (bad, 2.0, ValueError, None),
            (good, 0.5, ValueError, "must not decrease"),
            (good, -1.0, ValueError, "from 0 up"),
            (good, float("inf"), ValueError, "from 0 up"),
            (good, "1", TypeError, "number of seconds"),
        ]:
            with pytest.raises(exc, match=match) as info:
                w.write(frame, t=t)
            if frame is bad:
                with pytest.raises(ValueError) as decoded:
                    corvane.decode_frame(bad, 16, 8)
                assert str(info.value) == str(decoded.value)
        w.resize(8, 8)
        with pytest.raises(ValueError):
            w.write(bad, t=2.0)
        w.write(small, t=2.0)
    w.close()
    with pytest.raises(ValueError, match="closed"):
        w.write(good, t=3.0)
    with Recording(path) as rec:
        assert [(r.t, r.width, r.frame) for r in rec] == [(1.0, 16, good), (2.0, 8, small)]
        assert rec.sizes == [(0.0, 16, 8), (2.0, 8, 8)]


def test_a_failed_write_ends_the_recording_there(tmp_path):
    """After the file system refuses a write (a full disk), part of a record may
    be in the file: nothing more is written, and the file reads up to there."""
    path = tmp_path / "full.cvr"
    frame = corvane.encode_frame(bytes([70]) * (16 * 8 * 3), 16, 8)
    writer = RecordingWriter(path, 16, 8)
    writer.write(frame, t=0.0)
    real = writer._file

    class Full:
        def write(self, data):
            real.write(bytes(data)[:10])
            raise OSError(28, "No space left on device")

        def __getattr__(self, name):
            return getattr(real, name)

    writer._file = Full()
    with pytest.raises(OSError, match="No space"):
        writer.write(corvane.encode_frame(bytes([90]) * (16 * 8 * 3), 16, 8), t=1.0)
    writer._file = real
    with pytest.raises(OSError, match="an earlier write failed"):
        writer.write(frame, t=2.0)
    writer.close()
    with Recording(path) as rec:
        assert rec.ends_early and [r.t for r in rec] == [0.0]


@pytest.mark.parametrize(
    "content, match",
    [
        (b"", None),  # a recorder killed before its header: an empty recording
        (MAGIC[:5], None),
        (b"P6\n16 8\n255\n", "not a recording"),
        (MAGIC + struct.pack("<HHI", 2, 0, 0), "checksum"),
    ],
)
def test_files_that_are_not_whole_recordings(tmp_path, content, match):
    path = tmp_path / "f.cvr"
    path.write_bytes(content)
    if match:
        with pytest.raises(RecordingError, match=match) as info:
            Recording(path)
        assert info.value.offset == 0
    else:
        with Recording(path) as rec:
            assert rec.ends_early and list(rec) == [] and rec.frame_count == 0
            with pytest.raises(RecordingError, match="no picture"):
                rec.screen_at(0)


def test_a_newer_version_is_refused(tmp_path):
    from crc32c import crc32c

    head = MAGIC + struct.pack("<HH", 3, 0)
    path = tmp_path / "v3.cvr"
    path.write_bytes(head + struct.pack("<I", crc32c(head)))
    with pytest.raises(RecordingError, match="format version 3; this reader knows versions 1, 2"):
        Recording(path)


def test_the_file_reads_as_documented(recorded):
    """A reader written from docs/recording-format.md alone, with zstandard and
    crc32c: checksums, the kinds in order, the index, and a keyframe's picture."""
    import zstandard
    from crc32c import crc32c

    assert crc32c(b"123456789") == 0xE3069283
    data = recorded.read_bytes()
    assert data[:8] == b"\x89CVR\r\n\x1a\n" and struct.unpack_from("<HHI", data, 8) == (
        2,
        0,
        crc32c(data[:12]),
    )
    records, off = [], 16
    while off < len(data):
        n, kind, zero, t, check = struct.unpack_from("<IB3sdI", data, off)
        assert check == crc32c(data[off : off + 16]) and zero == bytes(3)
        assert struct.unpack_from("<I", data, off + 20 + n)[0] == crc32c(data[off : off + 20 + n])
        records.append((off, kind, t, data[off + 20 : off + 20 + n]))
        off += 24 + n
    kinds = [k for _, k, _, _ in records]
    assert kinds[:2] == [1, 3] and kinds[-2:] == [4, 5] and records[0][2] == 0.0
    assert all(kinds[i + 1] in (3, 7) for i, k in enumerate(kinds) if k == 1)  # a keyframe after every size
    # A keyframe reference names an earlier keyframe record of its size.
    offsets = {o: (k, p) for o, k, _, p in records}
    for o, k, _, p in records:
        if k == 7:
            target, w, h = struct.unpack("<QII", p)
            assert target < o and offsets[target][0] == 3
            assert struct.unpack_from("<II", offsets[target][1]) == (w, h)
    assert struct.unpack("<Q", records[-1][3])[0] == records[-2][0] and len(data) - records[-1][0] == 32
    index = records[-2][3]
    frames, sizes = struct.unpack_from("<QI", index)
    (nkey,) = struct.unpack_from("<I", index, 12 + 16 * sizes)
    listed = [struct.unpack_from("<dQ", index, 16 + 16 * sizes + 16 * i) for i in range(nkey)]
    assert frames == kinds.count(2) and sizes == kinds.count(1)
    assert listed == [(t, o) for o, k, t, _ in records if k in (3, 7)]
    assert struct.unpack_from("<I", index, 16 + 16 * sizes + 16 * nkey) == (0,)  # no markers
    assert len(index) == 20 + 16 * sizes + 16 * nkey
    # The last keyframe that no record at its own time follows shows the picture at its time.
    i = max(i for i, r in enumerate(records) if r[1] == 3 and records[i + 1][2] > r[2])
    _, _, t, payload = records[i]
    w, h, rows, method = struct.unpack_from("<IIHBx", payload)
    assert method == 1
    pos, rgb = 12, b""
    for _ in range(-(-h // rows)):
        (n,) = struct.unpack_from("<I", payload, pos)
        rgb += zstandard.ZstdDecompressor().decompress(payload[pos + 4 : pos + 4 + n])
        pos += 4 + n
    assert pos == len(payload)
    with Recording(recorded) as rec:
        screen = rec.screen_at(t)
        assert (screen.width, screen.height) == (w, h) and screen.tobytes() == rgb


# -- cut short, damaged, killed ------------------------------------------------------


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A small recording with a size change and several keyframes, and its frames."""
    events = script(2, sizes=((16, 8), (8, 16)), per_size=4)
    path = tmp_path_factory.mktemp("small") / "small.cvr"
    record(path, events, 16, 8, keyframe_interval=0.3)
    return path, expected_frames(events, (16, 8))


def test_truncation_at_every_byte(small, tmp_path):
    path, frames = small
    data = path.read_bytes()
    records = walk(data)
    frame_ends = [off + n for off, kind, n in records if kind == FRAME]
    assert len(frame_ends) == len(frames) and len(data) < 4000
    cut_path = tmp_path / "cut.cvr"
    for cut in range(len(data)):
        cut_path.write_bytes(data[:cut])
        with Recording(cut_path) as rec:
            assert rec.ends_early, cut
            whole = sum(end <= cut for end in frame_ends)
            got = [(r.t, r.width, r.height, r.frame) for r in rec]
            assert got == frames[:whole], cut
            assert rec.frame_count == whole
            if rec.keyframes:
                t = rec.duration
                want = replay(frames[:whole], t, (16, 8), rec.sizes)
                assert rec.screen_at(t).tobytes() == want.tobytes(), cut
    with Recording(path) as rec:
        assert not rec.ends_early and rec.end_reason is None


def test_zeros_where_a_crash_cut_the_writes_read_as_the_end(small, tmp_path):
    data = small[0].read_bytes()
    off = walk(data)[-4][0]
    cut = tmp_path / "zeros.cvr"
    cut.write_bytes(data[:off] + bytes(300))
    with Recording(cut) as rec:
        assert rec.ends_early and "zero bytes" in rec.end_reason


def flips(data: bytes):
    """One flipped bit in each record in turn (the file header too), at a place
    that moves from the header fields through the payload to the checksum."""
    rng = random.Random(5)
    spots = [(0, 16)] + [(off, n) for off, _, n in walk(data)]
    for i, (off, n) in enumerate(spots):
        pos = off + [0, 4, 8, 17, 20, n - 5, n - 1, rng.randrange(n)][i % 8] % n
        yield off, pos, rng.randrange(8)


def read_everything(path):
    """Opens, iterates and seeks to every keyframe: an error at opening or on reading."""
    with Recording(path) as rec:
        list(rec)
        for t, _ in rec.keyframes:
            rec.screen_at(t)


def test_a_flipped_bit_in_any_record_is_caught(small, tmp_path):
    path, _ = small
    data = path.read_bytes()
    bad = tmp_path / "bad.cvr"
    checked = 0
    for off, pos, bit in flips(data):
        damaged = bytearray(data)
        damaged[pos] ^= 1 << bit
        bad.write_bytes(damaged)
        with pytest.raises(RecordingError) as info:
            read_everything(bad)
        assert info.value.offset == off, (off, pos, str(info.value))
        checked += 1
    assert checked == len(walk(data)) + 1


def test_a_stream_reads_as_the_file_does(small):
    """read_stream, for a recording arriving on a pipe: every cut gives the frames
    that are whole before it; every flipped bit is caught at its record."""
    path, frames = small
    data = path.read_bytes()

    def as_tuples(records):
        return [(r.t, r.width, r.height, r.frame) for r in records]

    assert as_tuples(read_stream(io.BytesIO(data))) == frames
    frame_ends = [off + n for off, kind, n in walk(data) if kind == FRAME]
    for cut in range(0, len(data), 7):
        whole = sum(end <= cut for end in frame_ends)
        assert as_tuples(read_stream(io.BytesIO(data[:cut]))) == frames[:whole], cut
    # Every record a stream reads is checked; it stops reading at the index, so the
    # end record after it is the only one whose damage it never meets.
    last, last_kind, _ = walk(data)[-1]
    assert last_kind not in (FRAME, KEYFRAME, INDEX)
    for off, pos, bit in flips(data):
        if off == last:
            continue
        damaged = bytearray(data)
        damaged[pos] ^= 1 << bit
        with pytest.raises(RecordingError) as info:
            list(read_stream(io.BytesIO(bytes(damaged))))
        assert info.value.offset == off, (off, pos, str(info.value))


def test_salvage_skips_to_the_next_keyframe(small, tmp_path):
    path, frames = small
    data = path.read_bytes()
    records = walk(data)
    bad = tmp_path / "bad.cvr"
    intact = Recording(path)
    for i, (off, kind, _) in enumerate(records):
        if kind != FRAME:
            continue
        damaged = bytearray(data)
        damaged[off + 20] ^= 0x10  # the first payload byte
        bad.write_bytes(damaged)
        # The next keyframe, whole, is where reading resumes.
        resume = next((o for o, k, _ in records[i + 1 :] if k == KEYFRAME), None)
        with Recording(bad, salvage=True) as rec:
            (span,) = rec.lost
            assert span.offset == off and span.resume == resume
            frame_offsets = [o for o, k, _ in records if k == FRAME]
            before = [f for f, o in zip(frames, frame_offsets, strict=True) if o < off]
            # From the time of the last record read.
            assert span.start == struct.unpack_from("<d", data, records[i - 1][0] + 8)[0]
            kept = [(r.t, r.frame) for r in rec]
            assert kept[: len(before)] == [(f[0], f[3]) for f in before]
            assert all(r[0] >= span.end for r in kept[len(before) :])
            with pytest.raises(LostSpanError, match=f"offset {off}"):
                rec.screen_at(span.start)
            if span.end is not None:
                with pytest.raises(LostSpanError):
                    rec.screen_at(math.nextafter(span.end, 0))
                for t in (span.end, rec.duration):
                    assert rec.screen_at(t).tobytes() == intact.screen_at(t).tobytes()
            if span.start > 0:
                t = math.nextafter(span.start, 0)
                assert rec.screen_at(t).tobytes() == intact.screen_at(t).tobytes()
    intact.close()


def test_salvage_loses_no_picture_to_a_damaged_index(small, tmp_path):
    path, frames = small
    data = bytearray(path.read_bytes())
    off, kind, _ = walk(bytes(data))[-2]
    assert kind == INDEX
    data[off + 30] ^= 4
    bad = tmp_path / "index.cvr"
    bad.write_bytes(data)
    with pytest.raises(CorruptRecordError, match=f"offset {off}: index checksum mismatch"):
        Recording(bad)
    with Recording(bad, salvage=True) as rec, Recording(path) as intact:
        (span,) = rec.lost
        assert span.offset == off and span.start == span.end == intact.duration
        assert "held no part of a picture" in span.describe()
        assert [(r.t, r.frame) for r in rec] == [(f[0], f[3]) for f in frames]
        assert rec.duration == intact.duration and not rec.ends_early
        assert rec.screen_at(rec.duration).tobytes() == intact.screen_at(rec.duration).tobytes()


RECORDER = textwrap.dedent(
    """
    import sys
    import corvane
    frames = [corvane.encode_frame(bytes([v]) * (32 * 24 * 3), 32, 24) for v in range(10, 250, 10)]
    with corvane.RecordingWriter(sys.argv[1], 32, 24, keyframe_interval=0.1) as w:
        i = 0
        while True:
            w.write(frames[i % len(frames)], t=i / 30)
            i += 1
            if i == 200:
                print("recording", flush=True)
    """
)


def test_a_recorder_killed_mid_recording_leaves_a_readable_file(tmp_path):
    path = tmp_path / "killed.cvr"
    proc = subprocess.Popen(
        [sys.executable, "-c", RECORDER, str(path)], stdout=subprocess.PIPE, env=dict(os.environ)
    )
    try:
        assert proc.stdout.readline() == b"recording\n"
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGKILL
    with Recording(path) as rec:
        assert rec.ends_early and not rec.indexed and rec.frame_count >= 200
        frames = [(r.t, r.width, r.height, r.frame) for r in rec]
        assert [f[0] for f in frames] == [i / 30 for i in range(len(frames))]
        for t in (rec.duration, rec.duration / 2):
            assert rec.screen_at(t).tobytes() == replay(frames, t, (32, 24)).tobytes()


def test_fsync_and_the_player_moving_forward(tmp_path):
    """With fsync the file is the same; a player moved forward in steps shows
    at each step what seeking to that time shows."""
    path = tmp_path / "s.cvr"
    record(path, EVENTS, 48, 136, fsync=True)
    with Recording(path) as rec:
        assert [(r.t, r.width, r.height, r.frame) for r in rec] == FRAMES
        player = Player(rec, 0.0)
        for t in np.linspace(0, END_T + 0.5, 40):
            player.advance(t)
            assert player.screen.tobytes() == rec.screen_at(t).tobytes()
