"""Recordings of format version 2: idle costs next to nothing, markers, and
reading a file while another process writes it."""

from __future__ import annotations

import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
np = pytest.importorskip("numpy")

import corvane  # noqa: E402
from corvane import Recording, RecordingWriter  # noqa: E402
from corvane.cli import main  # noqa: E402
from corvane.recording.format import FRAME, KEYFRAME, KEYFRAME_REF, STILL, Marker  # noqa: E402
from corvane.recording.player import Player  # noqa: E402
from screens import screen_rgb  # noqa: E402

FPS = 30


def kinds(path):
    """The kind of every record, by the layout alone."""
    data = path.read_bytes()
    out, off = [], 16
    while off + 24 <= len(data):
        n, kind = struct.unpack_from("<IB", data, off)
        out.append(kind)
        off += 24 + n
    return out


# -- idle ----------------------------------------------------------------------------


@pytest.mark.parametrize("size", [(1024, 768), (1920, 1080)])
def test_an_hour_of_frames_that_change_nothing_costs_under_a_megabyte(tmp_path, size):
    w, h = size
    pic = screen_rgb(w, h, 2, "desktop").tobytes()  # a photograph: keyframes do not compress to nothing
    full = corvane.encode_frame(pic, w, h)
    empty = corvane.encode_frame(pic, w, h, previous=pic)
    path = tmp_path / "idle.cvr"
    with RecordingWriter(path, w, h) as writer:
        writer.write(full, t=0.0)
        repaint = full  # a console repainting everything the same now and then changes nothing
        for i in range(1, 3600 * FPS):
            writer.write(repaint if i % 9000 == 0 else empty, t=i / FPS)
    with Recording(path) as rec:
        # The first keyframe of the picture (the one before is the black one of the size).
        first_keyframe_end = rec.record_at(rec.keyframes[1][1]).end
        assert rec.frame_count == 1 and math.isclose(rec.duration, (3600 * FPS - 1) / FPS)
        assert rec.screen_at(3599.0).tobytes() == corvane.decode_frame(full, w, h)
    assert path.stat().st_size - first_keyframe_end <= 1_000_000
    assert kinds(path).count(KEYFRAME) == 2  # the black picture, and the picture


def test_a_blinking_cursor_makes_no_keyframe_twice(tmp_path):
    """A B A B...: after one keyframe of each, later keyframes refer to them;
    every picture is still right, and seeking decodes one keyframe and at most
    an interval of frames."""
    w, h = 64, 48
    a = np.full((h, w, 3), 40, np.uint8)
    b = a.copy()
    b[16:32, 8:16] = 230
    pics = [a.tobytes(), b.tobytes()]
    path = tmp_path / "blink.cvr"
    shown = []  # the picture after each frame, as the writer decoded it
    with RecordingWriter(path, w, h, keyframe_interval=1.5) as writer:
        writer.write(corvane.encode_frame(pics[0], w, h), t=0.0)
        shown.append(writer.screen.tobytes())
        for i in range(1, 20 * FPS):
            now, before = pics[(i // 15) % 2], pics[((i - 1) // 15) % 2]
            writer.write(corvane.encode_frame(now, w, h, previous=before), t=i / FPS)
            shown.append(writer.screen.tobytes())
    assert shown[0] != shown[15] and shown[0] == shown[30]
    found = kinds(path)
    assert found.count(KEYFRAME) == 3  # black, B at 1.5 s, A at 3 s
    assert found.count(KEYFRAME_REF) >= 10
    assert found.count(FRAME) == 40 and found.count(STILL) >= 1
    with Recording(path) as rec:
        for k in range(0, 20 * FPS - 1, 7):
            t = k / FPS + 0.01
            assert rec.screen_at(t).tobytes() == shown[k], t
            # A keyframe (or reference) at most an interval and a frame before.
            assert max(kt for kt, _ in rec.keyframes if kt <= t) > t - 1.5 - 1 / FPS
        player = Player(rec, 0.0)
        for k in range(20 * FPS):
            player.advance(k / FPS)
            assert player.screen.tobytes() == shown[k]


def test_a_ticking_clock_costs_its_band_and_salvage_resumes_at_a_whole_keyframe(tmp_path):
    """A desktop whose clock (in its top band) changes every second: after the
    first, keyframes hold only that band and take the others by reference; a
    damaged whole keyframe costs the span up to the next whole one, and no
    picture is ever wrong."""
    from corvane import LostSpanError
    from corvane.recording.format import COMPOSED
    from corvane.recording.writer import COMPOSED_RUN

    w, h = 256, 256  # four bands
    base = screen_rgb(w, h, 3, "desktop")
    shown = []
    path = tmp_path / "clock.cvr"
    with RecordingWriter(path, w, h, keyframe_interval=1.0) as writer:
        before = None
        for s in range(2 * COMPOSED_RUN + 10):
            pic = base.copy()
            pic[8:24, 200:248] = (s * 37 % 200, 255, s * 11 % 256)  # the clock
            prev = None if before is None else before.tobytes()
            writer.write(corvane.encode_frame(pic.tobytes(), w, h, previous=prev), t=float(s))
            shown.append(writer.screen.tobytes())
            before = pic
    data = path.read_bytes()
    records, off = [], 16
    while off + 24 <= len(data):
        n, kind = struct.unpack_from("<IB", data, off)
        records.append((off, kind, 24 + n))
        off += 24 + n
    whole = [r for r in records if r[1] == KEYFRAME]
    composed = [r for r in records if r[1] == COMPOSED]
    assert len(whole) == 1 + 3 and len(composed) >= 2 * COMPOSED_RUN  # black, the first, one per run
    assert max(size for _, _, size in composed) < whole[1][2] / 2
    with Recording(path) as rec:
        for s in range(0, len(shown), 3):
            assert rec.screen_at(s + 0.5).tobytes() == shown[s]
    # A flipped bit in the second whole keyframe of the picture: what depends on it is lost.
    bad = bytearray(data)
    bad[whole[2][0] + 100] ^= 0x10
    damaged = tmp_path / "damaged.cvr"
    damaged.write_bytes(bytes(bad))
    with Recording(damaged, salvage=True) as rec:
        span = rec.lost[0]
        assert (
            span.offset == whole[2][0] and span.end is not None and span.end - span.start <= COMPOSED_RUN + 1
        )
        for s in range(len(shown)):
            t = s + 0.5
            try:
                assert rec.screen_at(t).tobytes() == shown[s], t
            except LostSpanError:
                assert span.covers(t)


def test_version_1_keeps_every_frame_and_reads_as_before(tmp_path):
    w, h = 32, 16
    pic = bytes([90]) * (w * h * 3)
    frames = [corvane.encode_frame(pic, w, h)] + [corvane.encode_frame(pic, w, h, previous=pic)] * 90
    path = tmp_path / "v1.cvr"
    with RecordingWriter(path, w, h, version=1) as writer:
        for i, f in enumerate(frames):
            writer.write(f, t=i / FPS)
        with pytest.raises(ValueError, match="version 1 holds no markers"):
            writer.mark("x")
    assert path.read_bytes()[8:10] == b"\x01\x00"
    with Recording(path) as rec:
        assert rec.version == 1 and rec.markers == []
        assert [(r.t, r.frame) for r in rec] == [(i / FPS, f) for i, f in enumerate(frames)]
        assert [t for t, _ in rec.keyframes] == [0.0, 2.0]
        assert set(kinds(path)) == {1, 2, 3, 4, 5}


# -- markers -------------------------------------------------------------------------


def frame_of(v, w=16, h=8):
    return corvane.encode_frame(bytes([v]) * (w * h * 3), w, h)


@pytest.mark.parametrize("salvage", [False, True], ids=["index", "scan"])
def test_markers_round_trip_in_order(tmp_path, salvage):
    path = tmp_path / "m.cvr"
    with RecordingWriter(path, 16, 8) as w:
        w.write(frame_of(10), t=0.0)
        w.mark("boot", t=0.0)
        w.mark("same time, later", t=0.0)
        w.write(frame_of(20), t=1.5)
        w.mark("<b>menu</b> & ünïcode ✓", t=2.25)
        w.mark("x" * 200, t=3.0)
    with Recording(path, salvage=salvage) as rec:
        assert rec.markers == [
            (0.0, "boot"),
            (0.0, "same time, later"),
            (2.25, "<b>menu</b> & ünïcode ✓"),
            (3.0, "x" * 200),
        ]
        assert isinstance(rec.markers[0], Marker) and rec.markers[2].label.startswith("<b>")
        assert rec.duration == 3.0 and rec.frame_count == 2


@pytest.mark.parametrize(
    "label, t, exc",
    [
        (5, None, ValueError),
        (b"bytes", None, ValueError),
        ("", None, ValueError),
        ("x" * 201, None, ValueError),
        ("\ud800", None, ValueError),
        ("ok", 0.5, ValueError),  # before the last record
        ("ok", -1.0, ValueError),
        ("ok", math.nan, ValueError),
        ("ok", math.inf, ValueError),
    ],
)
def test_a_bad_marker_records_nothing(tmp_path, label, t, exc):
    path = tmp_path / "bad.cvr"
    with RecordingWriter(path, 16, 8) as w:
        w.write(frame_of(10), t=1.0)
        size = path.stat().st_size
        with pytest.raises(exc):
            w.mark(label, t=t)
        assert path.stat().st_size == size
        w.write(frame_of(20), t=1.0)  # the time did not move on either
    with Recording(path) as rec:
        assert rec.markers == [] and rec.frame_count == 2


MARKER_RECORDER = textwrap.dedent(
    """
    import sys
    import corvane
    w = corvane.RecordingWriter(sys.argv[1], 16, 8)
    w.write(corvane.encode_frame(bytes([50]) * (16 * 8 * 3), 16, 8), t=0.0)
    w.mark("just before the end", t=0.5)
    print("marked", flush=True)
    sys.stdin.read()
    """
)


def test_a_recorder_killed_right_after_mark_keeps_the_marker(tmp_path, capsys):
    path = tmp_path / "killed.cvr"
    proc = subprocess.Popen(
        [sys.executable, "-c", MARKER_RECORDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    try:
        assert proc.stdout.readline() == b"marked\n"
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    with Recording(path) as rec:
        assert rec.ends_early and rec.markers == [(0.5, "just before the end")]
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    assert "markers: 1\n  0.500 s  just before the end\n" in out


def test_info_lists_markers_and_quotes_what_a_terminal_would_act_on(tmp_path, capsys):
    path = tmp_path / "m.cvr"
    with RecordingWriter(path, 16, 8) as w:
        w.write(frame_of(10), t=0.0)
        w.mark("login", t=1.0)
        w.mark("red\x1b[31m", t=2.0)
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    assert "markers: 2\n  1.000 s  login\n  2.000 s  'red\\x1b[31m'\n" in out


@pytest.mark.world
@pytest.mark.parametrize("suffix", [".mp4", ".webm"])
def test_export_writes_markers_as_chapters(tmp_path, suffix):
    av = pytest.importorskip("av")
    path = tmp_path / "c.cvr"
    with RecordingWriter(path, 32, 16) as w:
        w.write(frame_of(10, 32, 16), t=0.0)
        w.mark("first", t=0.4)
        w.write(frame_of(90, 32, 16), t=1.0)
        w.mark("second", t=1.2)
        w.write(frame_of(170, 32, 16), t=2.0)
    out = tmp_path / f"c{suffix}"
    corvane.Recording(path).export(out, progress=False)
    with av.open(str(out)) as box:
        chapters = box.chapters()
    assert [c["metadata"]["title"] for c in chapters] == ["first", "second"]
    assert [float(c["end"] * c["time_base"]) for c in chapters] == [1.2, 2.0]
    assert float(chapters[1]["start"] * chapters[1]["time_base"]) == 1.2


# -- reading while writing -----------------------------------------------------------

WRITER = textwrap.dedent(
    """
    import sys, time
    import corvane
    path, base, seconds, close = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "close"
    frames = [corvane.encode_frame(bytes([v]) * (64 * 32 * 3), 64, 32) for v in range(10, 250, 10)]
    w = corvane.RecordingWriter(path, 64, 32)
    print("open", flush=True)
    i, start = 0, time.monotonic()
    while i < seconds * 30:
        w.write(frames[i % len(frames)], t=time.monotonic() - base)
        if i % 30 == 0:
            w.mark(f"second {i // 30}", t=time.monotonic() - base)
        i += 1
        time.sleep(max(0.0, start + i / 30 - time.monotonic()))
    print(i, flush=True)
    if close:
        w.close()
    else:
        sys.stdin.read()
    """
)


def start_writer(path, seconds, close=True):
    base = time.monotonic()
    proc = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(path), repr(base), str(seconds), "close" if close else "keep"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    assert proc.stdout.readline() == b"open\n"
    return proc, base


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)


def test_a_follower_sees_every_record_within_100_ms(tmp_path):
    path = tmp_path / "live.cvr"
    proc, base = start_writer(path, 3)
    try:
        seen, late = [], []
        for item in Recording.follow(path, timeout=10):
            late.append(time.monotonic() - base - item.t)
            seen.append(item)
        written = int(proc.stdout.readline())
        proc.wait(timeout=30)
    finally:
        stop(proc)
    frames = [r for r in seen if not isinstance(r, Marker)]
    markers = [r for r in seen if isinstance(r, Marker)]
    assert len(frames) == written and markers == [(m.t, f"second {k}") for k, m in enumerate(markers)]
    assert len(markers) == math.ceil(written / 30)
    assert max(late) < 0.1, sorted(late)[-5:]
    with Recording(path) as rec:
        assert [(r.t, r.frame) for r in rec] == [(r.t, r.frame) for r in frames]
        assert rec.markers == markers and not rec.ends_early


def test_refresh_takes_in_what_was_appended(tmp_path):
    path = tmp_path / "grow.cvr"
    proc, _ = start_writer(path, 1.5)
    try:
        time.sleep(0.3)
        rec = Recording(path)
        try:
            assert rec.writing and not rec.ends_early and not rec.indexed
            first = rec.frame_count + len(rec.markers)
            written = int(proc.stdout.readline())
            proc.wait(timeout=30)
            got = rec.refresh()
            assert got > 0 and first + got == written + math.ceil(written / 30)
            assert rec.refresh() == 0
            assert not rec.writing and not rec.ends_early and rec.frame_count == written
            assert rec.screen_at(rec.duration).tobytes() == corvane.decode_frame(list(rec)[-1].frame, 64, 32)
        finally:
            rec.close()
    finally:
        stop(proc)


def test_a_follower_of_a_killed_writer_ends_with_everything_before_the_kill(tmp_path):
    path = tmp_path / "killed.cvr"
    proc, _ = start_writer(path, 1, close=False)
    try:
        assert int(proc.stdout.readline()) == 30
        opened = Recording(path)
        try:
            assert opened.writing and not opened.ends_early and opened.end_reason is None
            follower = Recording.follow(path, timeout=1.0)
            seen = [next(follower)]
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            t0 = time.monotonic()
            seen += list(follower)
            assert time.monotonic() - t0 < 1.5
            # The reader opened while the writer lived now tells that it is gone.
            assert opened.ends_early and not opened.writing and opened.refresh() == 0
        finally:
            opened.close()
    finally:
        stop(proc)
    with Recording(path) as rec:
        assert rec.ends_early and not rec.writing
        assert "did not close" in rec.end_reason
        assert len([r for r in seen if not isinstance(r, Marker)]) == rec.frame_count == 30
        assert [r for r in seen if isinstance(r, Marker)] == rec.markers
