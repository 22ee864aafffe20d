"""Recordings made to mislead the reader: records whose checksums hold but
whose contents lie (an index that does not agree with its records, a keyframe
that claims a large picture, times that go back), and damage laid out to make
salvage slow or a reader hold memory. What a reader gives back is either right
or a RecordingError; what it spends is bounded by the bytes it reads."""

from __future__ import annotations

import io
import random
import struct
import tracemalloc

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")

import zstandard  # noqa: E402
from crc32c import crc32c  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import corvane  # noqa: E402
from corvane import CorruptRecordError, Recording, RecordingError, RecordingWriter  # noqa: E402
from corvane.recording import MAGIC, read_stream  # noqa: E402
from corvane.recording.format import END, FRAME, INDEX, KEYFRAME, SIZE  # noqa: E402
from recordbuild import read_all, record  # noqa: E402

W, H = 16, 8


def file_header() -> bytes:
    head = MAGIC + struct.pack("<HH", 1, 0)
    return head + struct.pack("<I", crc32c(head))


def keyframe(w: int, h: int, rows: int, bands: list[bytes]) -> bytes:
    payload = struct.pack("<IIHBx", w, h, rows, 1)
    for band in bands:
        payload += struct.pack("<I", len(band)) + band
    return payload


def index(frames: int, sizes, keyframes, rest: bytes = b"") -> bytes:
    """An index payload; `rest` is what follows the keyframes (the markers)."""
    payload = struct.pack("<QI", frames, len(sizes)) + b"".join(struct.pack("<dII", *s) for s in sizes)
    payload += struct.pack("<I", len(keyframes)) + b"".join(struct.pack("<dQ", *k) for k in keyframes)
    return payload + rest


def records(data: bytes):
    """(offset, kind, t, payload) of every record, by the layout alone."""
    out, off = [], 16
    while off + 24 <= len(data):
        n, kind, _, t = struct.unpack_from("<IB3sd", data, off)
        out.append((off, kind, t, data[off + 20 : off + 20 + n]))
        off += 24 + n
    return out


def frame(value: int) -> bytes:
    return corvane.encode_frame(bytes([value]) * (W * H * 3), W, H)


FRAMES = 25


@pytest.fixture(scope="module")
def honest(tmp_path_factory):
    """A closed recording: frames at 0.1 s steps, each changing the picture,
    keyframes at 0, 1.0 and 2.0 s."""
    path = tmp_path_factory.mktemp("honest") / "honest.cvr"
    with RecordingWriter(path, W, H, keyframe_interval=1.0) as writer:
        for k in range(FRAMES):
            writer.write(frame(10 * k + 5), t=k / 10)
    return path.read_bytes()


def reindexed(
    data: bytes, *, frames=None, sizes=None, keyframes=None, index_t=None, end_t=None, payload=None
):
    """The recording with its index and end record written again, as told."""
    recs = records(data)
    (at, _, t, old), end = recs[-2], recs[-1]
    n_sizes = struct.unpack_from("<I", old, 8)[0]
    old_sizes = [struct.unpack_from("<dII", old, 12 + 16 * i) for i in range(n_sizes)]
    pos = 16 + 16 * n_sizes
    n_kf = struct.unpack_from("<I", old, pos - 4)[0]
    old_kf = [struct.unpack_from("<dQ", old, pos + 16 * i) for i in range(n_kf)]
    if payload is None:
        payload = index(
            struct.unpack_from("<Q", old)[0] if frames is None else frames,
            old_sizes if sizes is None else sizes,
            old_kf if keyframes is None else keyframes,
            old[pos + 16 * n_kf :],
        )
    body = data[:at] + record(INDEX, t if index_t is None else index_t, payload)
    return body + record(END, end[2] if end_t is None else end_t, struct.pack("<Q", at)), old_kf


def keyframe_offsets(data: bytes):
    return [(t, off) for off, kind, t, _ in records(data) if kind == KEYFRAME]


# -- an index it does not believe ------------------------------------------------------


# (what the index says, as changes to the honest one made from its keyframes
# (t, offset) and its length; what the refusal says)
LIES = {
    "an offset past the end": (
        lambda kf, n: {"keyframes": [kf[0], kf[1], (kf[2][0], n + 10**9)]},
        "offset 1,000,.*outside the records",
    ),
    "t=0 names a later keyframe": (
        lambda kf, n: {"keyframes": [(0.0, kf[1][1]), kf[2]]},
        "keyframe at 0.0 s at",
    ),
    "frames beyond what fits": (lambda kf, n: {"frames": 2**64 - 1}, "18,446,744,073,709,551,615 frames"),
    "a 0x0 size": (lambda kf, n: {"sizes": [(0.0, 0, 0)]}, "a size of 0x0"),
    "sizes out of order": (
        lambda kf, n: {"sizes": [(0.0, W, H), (2.0, 8, 8), (1.0, W, H)]},
        "a size of 16x8 at 1.0",
    ),
    "keyframes out of order": (lambda kf, n: {"keyframes": [kf[0], kf[2], kf[1]]}, "out of order"),
    "an end record after the index": (lambda kf, n: {"end_t": 1e7}, "the end record at 10000000.0 s"),
    "counts beyond the index": (
        lambda kf, n: {"payload": struct.pack("<QI", FRAMES, 2**32 - 1) + bytes(40)},
        "4,294,967,295 size changes",
    ),
    "no keyframes": (lambda kf, n: {"keyframes": []}, "no size and keyframe at 0 s"),
}


@pytest.mark.parametrize("lie", LIES)
def test_an_index_that_does_not_agree_with_its_records_is_refused(honest, tmp_path, lie):
    """Each crafted index keeps its checksums; the reader refuses it at opening,
    with the index's offset, before it builds anything from its numbers. Salvage
    does not read the index, and reads the records as they are."""
    changes, match = LIES[lie]
    data, _ = reindexed(honest, **changes(keyframe_offsets(honest), len(honest)))
    path = tmp_path / "lying.cvr"
    path.write_bytes(data)
    with pytest.raises(CorruptRecordError, match=match) as info:
        Recording(path)
    assert info.value.offset == records(data)[-2][0]
    with Recording(path, salvage=True) as rec:
        assert rec.frame_count == FRAMES and rec.keyframes == keyframe_offsets(honest)


def test_a_keyframe_the_index_misplaces_in_time_gives_no_picture(honest, tmp_path):
    """The index maps 0.1 s to the keyframe that is at 1.0 s. Opening cannot
    see it (the first and last keyframes agree); the player refuses to start
    there instead of showing the picture of 1.0 s at 0.25 s."""
    (t0, k0), (_, k1), (t2, k2) = keyframe_offsets(honest)
    data, _ = reindexed(honest, keyframes=[(t0, k0), (0.1, k1), (t2, k2)])
    path = tmp_path / "misplaced.cvr"
    path.write_bytes(data)
    with Recording(path) as rec:
        assert rec.screen_at(0.05).tobytes() == corvane.decode_frame(frame(5), W, H)
        with pytest.raises(CorruptRecordError, match=r"names a keyframe at 0.1 s here, and it is at 1.0 s"):
            rec.screen_at(0.25)


def test_times_that_go_back_are_refused_in_an_indexed_file(honest, tmp_path):
    """A frame record rewritten with an earlier time (its checksums hold), the
    index untouched: iteration and seeking past it raise at its offset."""
    recs = records(honest)
    off, _, _, payload = [r for r in recs if r[1] == FRAME][3]  # the frame at 0.3 s
    old = record(FRAME, 0.3, payload)
    data = honest[:off] + record(FRAME, 0.05, payload) + honest[off + len(old) :]
    path = tmp_path / "back.cvr"
    path.write_bytes(data)
    with Recording(path) as rec:
        assert rec.indexed
        with pytest.raises(CorruptRecordError, match=r"before the 0\.2 s") as info:
            list(rec)
        assert info.value.offset == off
        with pytest.raises(CorruptRecordError):
            rec.screen_at(0.5)
        assert rec.screen_at(1.5).tobytes() == corvane.decode_frame(frame(155), W, H)


def test_an_end_far_off_costs_no_memory_in_export(honest, tmp_path, monkeypatch):
    """An index and end record at 10**7 s (agreeing, so believed: a recorder
    may close long after the last frame): export makes its frame times one at
    a time. Here the writer stops after three pictures."""
    from corvane.recording import _video

    data, _ = reindexed(honest, index_t=1e7, end_t=1e7)
    path = tmp_path / "far.cvr"
    path.write_bytes(data)

    def three(out, fmt, fps, size, pictures, tick):
        for _ in range(3):
            next(pictures)
        raise KeyboardInterrupt

    monkeypatch.setattr(_video, "_write_animation", three)
    tracemalloc.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            corvane.Recording(path).export(tmp_path / "far.gif", progress=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
    assert list(tmp_path.iterdir()) == [path]


# -- damage laid out to be expensive ------------------------------------------------------


def damaged_start() -> bytes:
    """The header, the size record and the first keyframe of a recording, then
    a frame record whose checksum fails."""
    body = file_header() + record(SIZE, 0.0, struct.pack("<II", W, H))
    black = zstandard.ZstdCompressor().compress(bytes(W * H * 3))
    body += record(KEYFRAME, 0.0, keyframe(W, H, 64, [black]))
    bad = bytearray(record(FRAME, 0.5, frame(90)))
    bad[-1] ^= 1
    return body + bytes(bad)


def test_salvage_is_linear_in_the_bytes_after_the_damage(tmp_path, monkeypatch):
    """After the damage come 1 MB of a keyframe's kind and zeros every 64 bytes,
    then keyframe headers that pass their checksum and each claim the rest of
    the file. Salvage hashes each byte a bounded number of times and copies
    nothing of that size; the keyframe after all of it is found."""
    from corvane.recording import reader

    rng = random.Random(3)
    data = bytearray(damaged_start())
    while len(data) < 1 << 20:
        data += b"\x03\x00\x00\x00" + rng.randbytes(60)
    tail = record(KEYFRAME, 9.0, keyframe(W, H, 64, [zstandard.ZstdCompressor().compress(bytes(W * H * 3))]))
    total = 2 << 20
    while len(data) < total - 64:
        n = total - len(data) - 24
        head = struct.pack("<IB3sd", n, KEYFRAME, bytes(3), 1.0)
        data += head + struct.pack("<I", crc32c(head)) + rng.randbytes(40)
    data += bytes(total - len(data)) + tail
    path = tmp_path / "patterns.cvr"
    path.write_bytes(data)

    hashed = 0

    def counting(buf, value=0):
        nonlocal hashed
        hashed += len(buf)
        return crc32c(buf, value)

    monkeypatch.setattr(reader, "deps", lambda: (counting, zstandard))
    tracemalloc.start()
    try:
        with Recording(path, salvage=True) as rec:
            lost = rec.lost
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert hashed < 3 * len(data)
    assert peak < len(data) // 8
    assert [(s.start, s.end) for s in lost] == [(0.0, 9.0)]


@pytest.mark.parametrize("rest", ["records", "zeros"])
def test_a_damaged_header_near_the_start_reads_only_what_it_needs(tmp_path, rest):
    """The size record's header is damaged and 64 MB follow: records (the file
    is damaged there) or zeros (a crash cut the writes; the file is sparse).
    Neither costs a copy of what follows."""
    data = bytearray(damaged_start())
    data[20] ^= 1
    path = tmp_path / "big.cvr"
    with open(path, "wb") as f:
        f.write(data if rest == "records" else data[:16])
        f.truncate(64 << 20)
    tracemalloc.start()
    try:
        if rest == "records":
            with pytest.raises(CorruptRecordError, match="header checksum") as info:
                Recording(path)
            assert info.value.offset == 16
        else:
            with Recording(path) as rec:
                assert rec.ends_early and "zero bytes" in rec.end_reason
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20  # a piece or two of 1 MiB at a time, not the 64 MB after the damage


def bomb(side: int, rows: int, band_bytes: bytes | None = None) -> bytes:
    """A small file whose keyframe claims a side x side picture."""
    want = 3 * side * min(rows, side)
    band = zstandard.ZstdCompressor(level=3).compress(bytes(want) if band_bytes is None else band_bytes)
    bands = [band] * -(-side // rows)
    body = file_header() + record(SIZE, 0.0, struct.pack("<II", side, side))
    return body + record(KEYFRAME, 0.0, keyframe(side, side, rows, bands))


@pytest.mark.parametrize("via", ["screen_at", "snapshot"])
def test_a_keyframe_claiming_a_large_picture_costs_that_picture_once(tmp_path, via):
    """A 2048x2048 keyframe of one band in a file of a few kB: the band is
    decompressed into the picture, and the picture goes to a PNG as it is."""
    side = 2048
    path = tmp_path / "bomb.cvr"
    path.write_bytes(bomb(side, side))
    assert path.stat().st_size < 20_000
    tracemalloc.start()
    try:
        if via == "screen_at":
            with Recording(path) as rec:
                screen = rec.screen_at(0)
        else:
            pytest.importorskip("PIL")
            from corvane.cli import main

            assert main(["snapshot", str(path), "--at", "0", "-o", str(tmp_path / "b.png")]) == 0
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.3 * 3 * side * side
    if via == "screen_at":
        assert (screen.width, screen.height) == (side, side) and not any(screen.tobytes())


@pytest.mark.parametrize(
    "band, match",
    [
        (bytes(3 * W * H + 1), "its size is not that of the band"),  # declared larger than its rows
        (bytes(3 * W * H - 1), "its size is not that of the band"),
    ],
)
def test_a_band_that_is_not_its_rows_is_refused(tmp_path, band, match):
    body = file_header() + record(SIZE, 0.0, struct.pack("<II", W, H))
    data = body + record(KEYFRAME, 0.0, keyframe(W, H, 64, [zstandard.ZstdCompressor().compress(band)]))
    path = tmp_path / "band.cvr"
    path.write_bytes(data)
    with Recording(path) as rec, pytest.raises(CorruptRecordError, match=match):
        rec.screen_at(0)


def test_a_band_with_more_after_its_frame_is_refused(tmp_path):
    c = zstandard.ZstdCompressor()
    band = c.compress(bytes(3 * W * H)) + c.compress(b"more")
    body = file_header() + record(SIZE, 0.0, struct.pack("<II", W, H))
    path = tmp_path / "two.cvr"
    path.write_bytes(body + record(KEYFRAME, 0.0, keyframe(W, H, 64, [band])))
    with Recording(path) as rec, pytest.raises(CorruptRecordError, match="more than"):
        rec.screen_at(0)


@pytest.mark.parametrize("length", [3 * 16384 * 16384 + 1, 2**32 - 1])
def test_a_stream_record_with_a_huge_length_is_refused_before_it_is_read(length):
    """A header whose checksum holds and that claims more than a screen holds:
    CorruptRecordError at its offset, and the stream is never asked for it."""
    good = file_header() + record(SIZE, 0.0, struct.pack("<II", W, H)) + record(FRAME, 0.0, frame(5))
    head = struct.pack("<IB3sd", length, FRAME, bytes(3), 1.0)
    data = good + head + struct.pack("<I", crc32c(head)) + bytes(100)
    asked = []

    class Pipe(io.BytesIO):
        def read(self, n=-1):
            asked.append(n)
            return super().read(n)

    frames = read_stream(Pipe(data))
    assert next(frames).t == 0.0
    with pytest.raises(CorruptRecordError, match="more than a screen holds") as info:
        next(frames)
    assert info.value.offset == len(good)
    assert max(asked) < 1 << 16


def test_salvage_never_goes_back_to_a_damaged_record_that_a_later_one_names(tmp_path):
    """A keyframe reference names a damaged record from before the keyframe that
    salvage resumed at: the reference is lost with it, and salvage goes on
    after the reference (it once went back to the damaged record, found the
    same keyframe and the same reference, for ever)."""
    head = MAGIC + struct.pack("<HH", 2, 0)
    black = zstandard.ZstdCompressor().compress(bytes(W * H * 3))
    whole = keyframe(W, H, 64, [black])
    data = head + struct.pack("<I", crc32c(head)) + record(SIZE, 0.0, struct.pack("<II", W, H))
    data += record(KEYFRAME, 0.0, whole)
    damaged = len(data)
    data += record(SIZE, -1.0, struct.pack("<II", W, H))  # its checksums hold, its time does not
    resumed = len(data)
    data += record(KEYFRAME, 1.0, whole)
    ref = len(data)
    data += record(7, 1.5, struct.pack("<QII", damaged, W, H)) + record(FRAME, 2.0, frame(40))
    path = tmp_path / "back.cvr"
    path.write_bytes(data)
    with Recording(path, salvage=True) as rec:
        assert [(s.offset, s.resume) for s in rec.lost] == [(damaged, resumed), (ref, None)]


# -- the record parser, fuzzed with checksums that hold --------------------------------

SIDES = st.one_of(st.integers(1, 40), st.sampled_from([0, 16385, 2**32 - 1]))
TIMES = st.one_of(
    st.floats(0, 5, allow_nan=False), st.sampled_from([-1.0, float("nan"), float("inf"), 0.30000000000000004])
)


def band_for(draw, w, h, rows, y):
    n = 3 * w * (min(y + rows, h) - y)
    return zstandard.ZstdCompressor().compress(draw(st.binary(min_size=n, max_size=n)))


@st.composite
def crafted(draw):
    """A recording of records that each pass their checksums, in either
    version: sizes, frames (real ones of the last size, or bytes), keyframes
    (whole, or with band lengths and sizes that lie), and in version 2 still
    records, keyframe references and composed keyframes whose references name
    earlier records or anything, markers, indexes and end records of any
    bytes, and kinds nobody knows."""
    version = draw(st.sampled_from([1, 2]))
    head = MAGIC + struct.pack("<HH", version, 0)
    out = [head + struct.pack("<I", crc32c(head))]
    size = (W, H)

    def target():
        starts = [len(b"".join(out[:i])) for i in range(1, len(out))]
        return draw(st.one_of(st.sampled_from(starts), st.integers(0, 2**64 - 1)) if starts else st.just(16))

    kinds = ["size", "frame", "bytes", "keyframe", "lie", "index", "end", "other"]
    kinds += ["still", "ref", "composed", "marker"] if version == 2 else []
    for _ in range(draw(st.integers(0, 8))):
        what = draw(st.sampled_from(kinds))
        t = draw(TIMES)
        if what == "size":
            size = (draw(SIDES), draw(SIDES))
            out.append(record(SIZE, t, struct.pack("<II", *size)))
        elif what == "frame":
            w, h = (s if 1 <= s <= 40 else 8 for s in size)
            rgb = draw(st.binary(min_size=3 * w * h, max_size=3 * w * h))
            out.append(record(FRAME, t, corvane.encode_frame(rgb, w, h)))
        elif what == "bytes":
            out.append(record(FRAME, t, draw(st.binary(max_size=64))))
        elif what in ("keyframe", "lie", "composed"):
            w, h, rows = draw(SIDES), draw(SIDES), draw(st.integers(0, 70))
            if what != "lie" and 1 <= w <= 40 and 1 <= h <= 40 and rows:
                bands = [band_for(draw, w, h, rows, y) for y in range(0, h, rows)]
            else:
                bands = [draw(st.binary(max_size=40)) for _ in range(draw(st.integers(0, 3)))]
            payload = keyframe(w, h, rows, bands)
            if what == "composed":
                # Some bands by reference: 0xFFFFFFFF and the offset of a record.
                payload = struct.pack("<IIHBx", w, h, rows, 1)
                for band in bands:
                    if draw(st.booleans()):
                        payload += struct.pack("<IQ", 0xFFFF_FFFF, target())
                    else:
                        payload += struct.pack("<I", len(band)) + band
                out.append(record(8, t, payload))
                continue
            cut = draw(st.integers(0, len(payload)))
            out.append(record(KEYFRAME, t, payload if what == "keyframe" else payload[:cut]))
        elif what == "still":
            out.append(record(6, t, draw(st.one_of(st.binary(max_size=12), st.just(struct.pack("<Q", 3))))))
        elif what == "ref":
            out.append(record(7, t, struct.pack("<QII", target(), draw(SIDES), draw(SIDES))))
        elif what == "marker":
            label = draw(st.one_of(st.text(max_size=8).map(str.encode), st.binary(max_size=8)))
            out.append(record(128, t, label))
        elif what in ("index", "end"):
            out.append(record(INDEX if what == "index" else END, t, draw(st.binary(max_size=40))))
        else:
            out.append(record(draw(st.integers(9, 255)), t, draw(st.binary(max_size=16))))
    if draw(st.booleans()):
        # An index in the writer's layout, its entries drawn from the records'
        # real offsets and times or made up, and the end record naming it.
        sizes = st.lists(st.tuples(TIMES, SIDES, SIDES), max_size=3)
        keyframes = [(draw(TIMES), target()) for _ in range(draw(st.integers(0, 3)))]
        rest = b""
        if version == 2:
            markers = draw(st.lists(st.tuples(TIMES, st.text(max_size=4)), max_size=2))
            rest = struct.pack("<I", len(markers))
            for mt, label in markers:
                rest += struct.pack("<dH", mt, len(label.encode())) + label.encode()
        at, t = len(b"".join(out)), draw(TIMES)
        payload = index(draw(st.integers(0, 2**64 - 1)), draw(sizes), keyframes, rest)
        out.append(record(INDEX, t, payload))
        out.append(record(END, draw(st.one_of(st.just(t), TIMES)), struct.pack("<Q", at)))
    return b"".join(out)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=crafted())
def test_crafted_records_give_right_answers_or_recording_errors(tmp_path, data):
    """Whatever records with valid checksums say, reading them raises nothing
    but RecordingError; the index never changes a picture (what the file shows
    read through its index is what its records show read one by one); and the
    file and the stream agree on the frames."""
    path = tmp_path / "fuzz.cvr"
    path.write_bytes(data)
    indexed, scanned = read_all(path, False), read_all(path, True)
    try:
        streamed = [(r.t, r.width, r.height, r.frame) for r in read_stream(io.BytesIO(data))]
    except RecordingError:
        streamed = None
    if indexed is not None and scanned is not None:
        for t, picture in indexed[1].items():
            if picture is not None and t in scanned[1] and scanned[1][t] is not None:
                assert picture == scanned[1][t], t
        if not scanned[2]:
            assert indexed[0] == scanned[0]
    if indexed is not None and streamed is not None:
        assert indexed[0] == streamed
