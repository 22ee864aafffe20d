"""Recordings: what recording costs a viewer, how fast seeking is, how fast
export is, and how large recordings grow.

    python bench/record.py [--repeat N] [--hour-size WIDTHxHEIGHT] [--skip-export]

Every case runs side by side with its peer in this one process, and reports
medians and the ratio (peer time / ours: above 1.0 means ours is faster).

- write: `RecordingWriter.write` of sparse updates at 30 frames a second
  (a clock, a blinking cursor and typed text on a 1920x1080 desktop) against
  `Screen.apply` of the same frames, call by call in turns. The writer's own
  Screen is the picture a viewer shows, so the difference is what recording
  adds: the record, its checksum, the write to the operating system and, every
  2 s, a keyframe (the median frame has none; the mean carries their share).
- seek: `screen_at` at the end of a simulated hour (108,000 frames at 1/30 s)
  against replaying every frame from the start onto a Screen.
- export: a busy segment to MP4 (H.264, 30 fps) against PyAV encoding the same
  pictures held in memory with the same settings.
- size: bytes per hour of an idle console (a desktop whose clock ticks and
  cursor blinks) and of a busy one (a text console scrolling a line ten times a
  second), from two simulated minutes.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import corvane  # noqa: E402
from corvane.recording import Player  # noqa: E402
from corvane.recording.export import CODEC_OPTIONS, SLACK, frame_times  # noqa: E402
from screens import photo_rgb, screen_rgb, text_rgb  # noqa: E402

FPS = 30


def clock_digit(img: np.ndarray, x: int, y: int, value: int) -> None:
    """A 16x24 block whose pattern changes with `value`, standing for a digit."""
    rng = np.random.default_rng(value)
    img[y : y + 24, x : x + 16] = (rng.random((24, 16, 1)) < 0.4) * 230


def idle_pictures(w: int, h: int, seconds: int, fps: int) -> list[np.ndarray | None]:
    """A desktop at `fps` frames a second whose clock ticks each second and
    whose cursor blinks each half second. None marks a frame time with nothing
    new."""
    base = screen_rgb(w, h, 0, "window")
    out: list[np.ndarray | None] = []
    for i in range(seconds * fps):
        if i % (fps // 2) != 0:
            out.append(None)
            continue
        img = base.copy()
        s = i // fps
        for d, v in enumerate((s // 600 % 6, s // 60 % 10, s // 10 % 6, s % 10)):
            clock_digit(img, w - 90 + 20 * d, 6, v + 10 * d)
        if (i // (fps // 2)) % 2:
            img[h // 2 : h // 2 + 16, 200:208] = 0  # the cursor
        out.append(img)
    return out


def sparse_updates(w: int, h: int, count: int, region: tuple[int, int] | None = None) -> list[bytes]:
    """`count` update frames of a 1920x1080 desktop at 30 fps: typing every frame,
    the cursor every 15, the clock every 30; each against the picture before.
    With `region` (w, h), a block of that size at a moving place also changes
    in every frame (a window redrawing a part of itself)."""
    img = screen_rgb(w, h, 0, "desktop")
    redraw = screen_rgb(w, h, 1, "window")
    frames = [corvane.encode_frame(img.tobytes(), w, h)]
    console = text_rgb(8 * 96, 256, 3)
    top = int(np.argmax(console.any(axis=(1, 2)))) // 16 * 16
    glyphs = console[top : top + 16]  # a line of text
    for i in range(1, count):
        new = img.copy()
        col = 100 + 8 * (i % 80)
        new[h - 120 : h - 104, col : col + 8] = glyphs[:, 8 * (i % 96) : 8 * (i % 96) + 8]
        if i % 15 == 0:
            new[h - 120 : h - 104, col + 8 : col + 16] ^= 0xFF
        if i % 30 == 0:
            clock_digit(new, w - 60, 8, i)
        if region is not None:
            rw, rh = region
            x, y = 200 + 16 * (i % 40), 200 + 16 * (i % 25)
            new[y : y + rh, x : x + rw] = redraw[y : y + rh, x : x + rw] ^ (i & 0x3F)
        frames.append(corvane.encode_frame(new.tobytes(), w, h, previous=img.tobytes()))
        img = new
    return frames


def median_us(samples: list[float]) -> float:
    return statistics.median(samples) * 1e6


def bench_write(repeat: int, region: tuple[int, int] | None) -> None:
    w, h = 1920, 1080
    full, *frames = sparse_updates(w, h, 301, region)
    applies, writes = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(repeat):
            screen = corvane.Screen(w, h)
            screen.apply(full)
            with corvane.RecordingWriter(Path(tmp) / f"w{r}.cvr", w, h) as writer:
                writer.write(full, t=0)
                for i, frame in enumerate(frames * 3, 1):  # 30 s: 15 keyframes
                    t0 = time.perf_counter()
                    screen.apply(frame)
                    t1 = time.perf_counter()
                    writer.write(frame, t=i / FPS)
                    t2 = time.perf_counter()
                    applies.append(t1 - t0)
                    writes.append(t2 - t1)
    a_med, w_med = median_us(applies), median_us(writes)
    a_mean, w_mean = statistics.fmean(applies) * 1e6, statistics.fmean(writes) * 1e6
    what = "typing, cursor, clock" + (f", a {region[0]}x{region[1]} redraw" if region else "")
    print(f"write, sparse 1920x1080 updates at {FPS} fps ({what}; {len(frames) * 3} frames x {repeat}):")
    print(
        f"  median per frame: Screen.apply {a_med:8.1f} us   write {w_med:8.1f} us   overhead {w_med / a_med - 1:+.0%}"
    )
    print(
        f"  mean per frame:   Screen.apply {a_mean:8.1f} us   write {w_mean:8.1f} us   overhead {w_mean / a_mean - 1:+.0%}"
    )
    print(
        f"  added per frame (mean): {w_mean - a_mean:.1f} us, {(w_mean - a_mean) * FPS / 1e4:.3f}% of a core at {FPS} fps"
    )


def hour_recording(path: Path, w: int, h: int) -> None:
    """An hour of an idle console at 30 fps (a frame every 1/30 s; most are
    empty updates, as a console sends when nothing moved)."""
    pictures = idle_pictures(w, h, 60, FPS)  # a minute, then again
    empty = corvane.encode_frame(pictures[0].tobytes(), w, h, previous=pictures[0].tobytes())
    frames, before = [], pictures[0]
    for pic in pictures:
        if pic is None:
            frames.append(empty)
        else:
            frames.append(corvane.encode_frame(pic.tobytes(), w, h, previous=before.tobytes()))
            before = pic
    frames[0] = corvane.encode_frame(pictures[0].tobytes(), w, h)
    with corvane.RecordingWriter(path, w, h) as writer:
        for i in range(3600 * FPS):
            writer.write(frames[i % len(frames)], t=i / FPS)


def bench_seek(repeat: int, size: tuple[int, int]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "hour.cvr"
        t0 = time.perf_counter()
        hour_recording(path, *size)
        made = time.perf_counter() - t0
        seeks, replays, opens, scans = [], [], [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            rec = corvane.Recording(path)
            opens.append(time.perf_counter() - t0)
            end = rec.duration
            t0 = time.perf_counter()
            got = rec.screen_at(end)
            seeks.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            screen = corvane.Screen(*size)
            for r in rec:
                screen.apply(r.frame)
            replays.append(time.perf_counter() - t0)
            assert screen.tobytes() == got.tobytes()
            rec.close()
            t0 = time.perf_counter()
            corvane.Recording(path, salvage=True).close()
            scans.append(time.perf_counter() - t0)
        with corvane.Recording(path) as rec:
            frames, keyframes, nbytes = rec.frame_count, len(rec.keyframes), rec.file_size
    s, r = statistics.median(seeks), statistics.median(replays)
    print(
        f"seek, a simulated hour at {size[0]}x{size[1]}: {frames} frames, {keyframes} keyframes, {nbytes:,} bytes (made in {made:.0f} s)"
    )
    print(
        f"  screen_at(end) {s * 1e3:8.2f} ms   replay from the start {r * 1e3:8.1f} ms   ratio {r / s:.0f}x"
    )
    print(
        f"  open with the index {statistics.median(opens) * 1e3:.2f} ms, by scanning every record {statistics.median(scans) * 1e3:.0f} ms"
    )


def busy_pictures(
    w: int, h: int, seconds: int, fps: int, lines_per_second: int = 10
) -> list[np.ndarray | None]:
    """A text console scrolling one 16-pixel line `lines_per_second` times a second."""
    every = fps // lines_per_second
    lines = seconds * lines_per_second + 1
    tall = text_rgb(w, h + 16 * lines, 7)
    return [
        tall[16 * (i // every) : 16 * (i // every) + h] if i % every == 0 else None
        for i in range(seconds * fps)
    ]


def record_pictures(path: Path, pictures, w: int, h: int) -> None:
    with corvane.RecordingWriter(path, w, h) as writer:
        before = None
        for i, pic in enumerate(pictures):
            if pic is None:
                continue
            prev = None if before is None else np.ascontiguousarray(before).tobytes()
            frame = corvane.encode_frame(np.ascontiguousarray(pic).tobytes(), w, h, previous=prev)
            writer.write(frame, t=i / FPS)
            before = pic
        writer.write(
            corvane.encode_frame(bytes(w * h * 3), w, h, previous=bytes(w * h * 3)), t=len(pictures) / FPS
        )


def bench_export(repeat: int) -> None:
    import av

    w, h, seconds = 1024, 768, 5
    with tempfile.TemporaryDirectory() as tmp:
        rec_path = Path(tmp) / "busy.cvr"
        record_pictures(rec_path, busy_pictures(w, h, seconds, FPS), w, h)
        with corvane.Recording(rec_path) as rec:
            times = frame_times(0.0, rec.duration, FPS)
            player = Player(rec, SLACK)
            memory = []
            for t in times:
                player.advance(t + SLACK)
                memory.append(player.screen.array().copy())

            def peer(out: Path) -> None:
                with av.open(str(out), "w", format="mp4") as box:
                    stream = box.add_stream("libx264", rate=FPS, options=dict(CODEC_OPTIONS["libx264"]))
                    stream.codec_context.width, stream.codec_context.height = w, h
                    stream.codec_context.pix_fmt = "yuv420p"
                    for k, pic in enumerate(memory):
                        frame = av.VideoFrame.from_ndarray(pic, format="rgb24")
                        frame.pts = k
                        box.mux(stream.encode(frame))
                    box.mux(stream.encode(None))

            ours, theirs = [], []
            for r in range(repeat):
                t0 = time.perf_counter()
                rec.export(Path(tmp) / f"ours{r}.mp4", fps=FPS, progress=False)
                t1 = time.perf_counter()
                peer(Path(tmp) / f"peer{r}.mp4")
                t2 = time.perf_counter()
                ours.append(t1 - t0)
                theirs.append(t2 - t1)
    o, p = statistics.median(ours), statistics.median(theirs)
    n = len(times)
    print(f"export, a busy {w}x{h} console to MP4 (H.264, {FPS} fps, {n} frames):")
    print(
        f"  corvane export {n / o:6.1f} frames/s   PyAV from memory {n / p:6.1f} frames/s   ratio {p / o:.2f}x"
    )


def bench_size() -> None:
    w, h, seconds = 1024, 768, 120
    with tempfile.TemporaryDirectory() as tmp:
        for name, pictures in (
            ("idle", idle_pictures(w, h, seconds, FPS)),
            ("busy", busy_pictures(w, h, seconds, FPS)),
        ):
            path = Path(tmp) / f"{name}.cvr"
            record_pictures(path, pictures, w, h)
            with corvane.Recording(path) as rec:
                frame_bytes = sum(len(r.frame) + 24 for r in rec)
                total, keyframes = rec.file_size, len(rec.keyframes)
            per_hour = total * 3600 / seconds
            print(
                f"size, {name} {w}x{h} console: {per_hour / 1e6:8.1f} MB per hour "
                f"(frames {frame_bytes / total:.0%}, {keyframes} keyframes of {(total - frame_bytes) / max(keyframes, 1) / 1e3:.0f} kB)"
            )


# -- three consoles, in the format of today against the one before -----------------


def _encoder(w: int, h: int):
    """encode(picture, before) with a cache: consoles go back to pictures they
    showed, and an update between two known pictures is made once."""
    cache: dict[tuple[int, int], bytes] = {}

    def encode(key: int, pic: np.ndarray, before_key: int | None, before: np.ndarray | None) -> bytes:
        k = (key, -1 if before_key is None else before_key)
        if k not in cache:
            prev = None if before is None else before.tobytes()
            cache[k] = corvane.encode_frame(pic.tobytes(), w, h, previous=prev)
        return cache[k]

    return encode


def clip_idle_text(seconds: int) -> tuple[int, int, list[bytes]]:
    """A text console at 720x400 where nothing happens but the cursor, which
    blinks every half second; the console sends an update every 1/30 s."""
    w, h = 720, 400
    on = text_rgb(w, h, 11)
    off = on.copy()
    on[h - 32 : h - 18, 16:24] = 200  # the cursor block
    pics = (off, on)
    encode = _encoder(w, h)
    frames = [encode(0, off, None, None)]
    state = 0
    for i in range(1, seconds * FPS):
        new = (i // (FPS // 2)) % 2
        frames.append(encode(new, pics[new], state, pics[state]))
        state = new
    return w, h, frames


def _menu(w: int, h: int, page: int, item: int) -> np.ndarray:
    """A firmware setup page: a blue screen, a title, eight items, one highlighted."""
    img = np.empty((h, w, 3), np.uint8)
    img[:] = (0, 0, 170)
    text = text_rgb(w, h, 20 + page)
    img[16:48] = np.where(text[16:48] > 0, 255, img[16:48])
    for k in range(8):
        y = 96 + 40 * k
        row = text[y : y + 16, 64 : w - 64]
        colour = (0, 0, 0) if k == item else (200, 200, 200)
        img[y - 8 : y + 24, 48 : w - 48] = (0, 170, 170) if k == item else (0, 0, 170)
        img[y : y + 16, 64 : w - 64] = np.where(
            row > 0, np.array(colour, np.uint8), img[y : y + 16, 64 : w - 64]
        )
    return img


def clip_menu(seconds: int) -> tuple[int, int, list[bytes]]:
    """A firmware menu at 800x600 being navigated: the highlight moves down and
    up every 0.7 s, and every 12 s a sub-page opens for 4 s and closes again."""
    w, h = 800, 600
    pics: dict[int, np.ndarray] = {}

    def pic(key: int) -> np.ndarray:
        if key not in pics:
            pics[key] = _menu(w, h, key // 8, key % 8)
        return pics[key]

    encode = _encoder(w, h)
    frames = [encode(0, pic(0), None, None)]
    state = 0
    for i in range(1, seconds * FPS):
        t = i / FPS
        step = int(t / 0.7) % 14
        item = step if step < 8 else 14 - step
        page = 1 if t % 12 >= 8 else 0
        key = page * 8 + item
        frames.append(encode(key, pic(key), state, pic(state)))
        state = key
    return w, h, frames


def clip_video(seconds: int) -> tuple[int, int, list[bytes]]:
    """A 1024x768 desktop playing a 320x240 video at 30 fps: the picture in it
    pans across a photograph, so every frame is new there."""
    w, h = 1024, 768
    base = screen_rgb(w, h, 4, "desktop")
    film = photo_rgb(1600, 240, 9)
    before = base
    frames = [corvane.encode_frame(base.tobytes(), w, h)]
    for i in range(1, seconds * FPS):
        new = base.copy()
        x = (3 * i) % (1600 - 320)
        new[200:440, 300:620] = film[:, x : x + 320]
        frames.append(corvane.encode_frame(new.tobytes(), w, h, previous=before.tobytes()))
        before = new
    return w, h, frames


def clip_still(w: int, h: int, seconds: int) -> tuple[int, int, list[bytes]]:
    """A desktop with a photograph where nothing changes at all."""
    pic = screen_rgb(w, h, 2, "desktop")
    empty = corvane.encode_frame(pic.tobytes(), w, h, previous=pic.tobytes())
    return w, h, [corvane.encode_frame(pic.tobytes(), w, h)] + [empty] * (seconds * FPS - 1)


def measure_clip(path: Path, w: int, h: int, frames: list[bytes], version: int) -> dict[str, float]:
    with corvane.RecordingWriter(path, w, h, version=version) as writer:
        for i, frame in enumerate(frames):
            writer.write(frame, t=i / FPS)
    with corvane.Recording(path) as rec:
        total = rec.file_size
        sizes = [(lambda r: r.end - r.offset)(rec.record_at(off)) for _, off in rec.keyframes]
        keyframe_bytes = sum(sizes)
        duration = rec.duration
        # The worst seek is just before a keyframe: the most frames after the one before.
        probes = [max(0.0, t - 1e-3) for t, _ in rec.keyframes[1:]][-40:] + [duration]
        worst = 0.0
        for t in probes:
            t0 = time.perf_counter()
            rec.screen_at(t)
            worst = max(worst, time.perf_counter() - t0)
        # Up to the end of the first keyframe of the picture (the one before is black).
        first = rec.keyframes[1][1] + sizes[1] if len(sizes) > 1 else rec.keyframes[0][1] + sizes[0]
    span = len(frames) / FPS
    return {
        "per_hour": total * 3600 / span,
        "beyond_first": (total - first) * 3600 / span,
        "keyframes": keyframe_bytes / total,
        "worst_ms": worst * 1e3,
        "count": len(rec.keyframes),
    }


def bench_clips(seconds: int) -> None:
    clips = [
        ("idle text console 720x400", lambda: clip_idle_text(seconds)),
        ("firmware menu 800x600", lambda: clip_menu(seconds)),
        ("desktop playing video 1024x768", lambda: clip_video(seconds)),
        ("unchanged desktop 1024x768, an hour", lambda: clip_still(1024, 768, 3600)),
        ("unchanged desktop 1920x1080, an hour", lambda: clip_still(1920, 1080, 3600)),
    ]
    print(f"size and seek, three consoles ({seconds} s each, scaled to an hour) and an hour unchanged,")
    print("format version 1 (every frame, a keyframe every 2 s) against version 2:")
    print(
        f"  {'clip':38} {'v':>2} {'MB/hour':>9} {'beyond 1st kf':>13} {'keyframes':>9} "
        f"{'kf count':>8} {'worst screen_at':>15}"
    )
    print("  (keyframes: their share of the file's bytes, references included; kf count: with references)")
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in clips:
            w, h, frames = make()
            rows = {v: measure_clip(Path(tmp) / f"v{v}.cvr", w, h, frames, v) for v in (1, 2)}
            for v, r in rows.items():
                print(
                    f"  {name:38} {v:>2} {r['per_hour'] / 1e6:9.2f} {r['beyond_first'] / 1e6:10.3f} MB "
                    f"{r['keyframes']:9.1%} {r['count']:8d} {r['worst_ms']:12.2f} ms"
                )
            print(
                f"  {'':38}    size ratio v1/v2 {rows[1]['per_hour'] / rows[2]['per_hour']:.1f}x, "
                f"worst seek ratio v1/v2 {rows[1]['worst_ms'] / rows[2]['worst_ms']:.2f}x"
            )


FOLLOW_WRITER = """
import sys, time
import corvane
path, base, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
w, h = 1024, 768
frames = [corvane.encode_frame(bytes([v]) * (w * h * 3), w, h) for v in range(10, 250, 10)]
with corvane.RecordingWriter(path, w, h) as rec:
    start, i = time.monotonic(), 0
    while i < seconds * 30:
        rec.write(frames[i % len(frames)], t=time.monotonic() - base)
        i += 1
        time.sleep(max(0.0, start + i / 30 - time.monotonic()))
print(i, flush=True)
"""


def bench_follow(seconds: float) -> None:
    """A writer in another process at 30 fps (1024x768 frames that each change
    the picture), and `Recording.follow` here: how long after each `write`
    began its record was seen (the clocks are the same monotonic clock). The
    peer is the poll interval, 10 ms: what a reader that polls adds at most."""
    import subprocess

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "live.cvr"
        base = time.monotonic()
        proc = subprocess.Popen(
            [sys.executable, "-c", FOLLOW_WRITER, str(path), repr(base), str(seconds)], stdout=subprocess.PIPE
        )
        try:
            while not path.exists():
                time.sleep(0.001)
            late = [time.monotonic() - base - r.t for r in corvane.Recording.follow(path, timeout=5)]
            written = int(proc.stdout.readline())
        finally:
            proc.wait(timeout=60)
    late.sort()
    print(f"follow, a writer in another process at {FPS} fps for {seconds:g} s (1024x768, every frame new):")
    print(
        f"  seen {len(late)} of {written} frames; after write began: median {statistics.median(late) * 1e3:.1f} ms, "
        f"99th percentile {late[int(0.99 * (len(late) - 1))] * 1e3:.1f} ms, worst {late[-1] * 1e3:.1f} ms "
        "(poll every 10 ms)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hour-size", default="1024x768")
    parser.add_argument("--skip-export", action="store_true")
    parser.add_argument("--clip-seconds", type=int, default=120, help="length of each console clip")
    parser.add_argument("--only-clips", action="store_true", help="only the three consoles, both formats")
    parser.add_argument("--follow-seconds", type=float, default=60.0, help="length of the follow run")
    parser.add_argument("--only-follow", action="store_true", help="only the follower of a live writer")
    args = parser.parse_args()
    if args.only_clips:
        bench_clips(args.clip_seconds)
        return
    if args.only_follow:
        bench_follow(args.follow_seconds)
        return
    bench_write(args.repeat, None)
    bench_write(args.repeat, (256, 128))
    bench_seek(args.repeat, tuple(int(v) for v in args.hour_size.split("x")))
    if not args.skip_export:
        bench_export(args.repeat)
    bench_size()
    bench_clips(args.clip_seconds)
    bench_follow(args.follow_seconds)


if __name__ == "__main__":
    main()
