"""Writing the pictures of a recording as a video (MP4 with H.264, WebM with VP9, through
PyAV) or an animation (GIF, WebP, through Pillow).

The output runs at a constant rate: frame k shows the recording's picture at
start + k / fps (the last frame recorded at or before that time), so a frame
is repeated while the console showed nothing new and frames that fell
between two output frames are skipped. The frames span start to end, both
ends included: floor((end - start) * fps) + 1 of them. Every picture is
scaled to the output size, which is the size at `start` times `scale`
(rounded down to even sides for the video codecs, whose 4:2:0 sampling needs
them), so a size change within the recording is scaled to the first size.
"""

from __future__ import annotations

import logging
import math
import os
import secrets
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from fractions import Fraction
from pathlib import Path
from typing import Any

from ..screen import Screen
from .player import Player, RecordSource

__all__ = [
    "CODEC_OPTIONS",
    "FORMATS",
    "SLACK",
    "check_options",
    "export_source",
    "frame_times",
    "output_size",
]

log = logging.getLogger("corvane.record")

#: Suffix -> (container format or Pillow format, codec, default frames per second).
FORMATS: dict[str, tuple[str, str, float]] = {
    ".mp4": ("mp4", "libx264", 30.0),
    ".webm": ("webm", "libvpx-vp9", 30.0),
    # GIF delays are whole hundredths of a second, and viewers slow anything
    # under 2 of them down; 10 frames a second is shown as asked everywhere.
    ".gif": ("GIF", "", 10.0),
    ".webp": ("WEBP", "", 10.0),
}
#: Encoder options. H.264 at libx264's own defaults (CRF 23, preset medium);
#: VP9 in constant-quality mode, which libvpx needs a zero bit rate for.
CODEC_OPTIONS: dict[str, dict[str, str]] = {
    "libx264": {"crf": "23", "preset": "medium"},
    "libvpx-vp9": {"crf": "32", "b": "0", "row-mt": "1", "cpu-used": "4"},
}


def frame_count(start: float, end: float, fps: float) -> int:
    """How many output frames span `start` to `end`: start + k / fps from k = 0
    while at most `end` (with a tolerance of a millionth of a frame for float
    rounding)."""
    return max(math.floor((end - start) * fps + 1e-6) + 1, 1)


def frame_times(start: float, end: float, fps: float) -> list[float]:
    """The times of the output frames (see `frame_count`)."""
    return [start + k / fps for k in range(frame_count(start, end, fps))]


def output_size(width: int, height: int, scale: float, even: bool) -> tuple[int, int]:
    w = max(1, round(width * scale))
    h = max(1, round(height * scale))
    if even:
        w, h = max(2, w - w % 2), max(2, h - h % 2)
    return w, h


#: Frames recorded up to a microsecond after an output frame's time count for it, so
#: that timestamps such as 3 * 0.1 (0.30000000000000004) land on the frame at 0.3.
SLACK = 1e-6


def _pictures(rec: RecordSource, times: Iterator[float]) -> Iterator[tuple[Screen, bool]]:
    """(screen, changed since the frame before) at each time, played forward."""
    player = Player(rec, next(times) + SLACK)
    yield player.screen, True
    for t in times:
        changed = player.advance(t + SLACK)
        yield player.screen, changed


def _progress(total: int, show: bool | None, desc: str) -> Any:
    """A tqdm bar on a terminal (or when asked), else None."""
    if show is None:
        show = sys.stderr.isatty()
    if not show:
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, desc=desc, unit="frame", leave=False)


def check_options(
    output: str | os.PathLike[str], fps: float | None, scale: float
) -> tuple[Path, str, str, float]:
    """(output, container or Pillow format, codec, frames per second) of an
    export; ValueError for an unknown suffix, a rate or a scale out of bounds."""
    out = Path(output)
    fmt = FORMATS.get(out.suffix.lower())
    if fmt is None:
        raise ValueError(f"{out}: unknown export format; name it {', '.join(FORMATS)}")
    container, codec, default_fps = fmt
    fps = default_fps if fps is None else float(fps)
    if not (math.isfinite(fps) and 0 < fps <= 240):
        raise ValueError(f"fps must be above 0 and at most 240, not {fps!r}")
    if not (math.isfinite(scale) and 0 < scale <= 8):
        raise ValueError(f"scale must be above 0 and at most 8, not {scale!r}")
    return out, container, codec, fps


def export_source(
    rec: RecordSource,
    output: str | os.PathLike[str],
    *,
    start: float = 0.0,
    end: float | None = None,
    fps: float | None = None,
    scale: float = 1.0,
    progress: bool | None = None,
    keyframe_interval: float | None = None,
) -> int:
    """`corvane.recording.export.export` of an open recording (any source a
    `Player` plays)."""
    out, container, codec, fps = check_options(output, fps, scale)
    end = rec.index.duration if end is None else float(end)
    if not (math.isfinite(start) and 0 <= start <= end):
        raise ValueError(f"start must be from 0 to the end ({end!r} s), not {start!r}")
    count = frame_count(float(start), end, fps)
    # The times are made one at a time: an end far off costs time, not memory.
    times = (start + k / fps for k in range(count))
    first = Player(rec, start + SLACK).screen
    size = output_size(first.width, first.height, scale, even=bool(codec))
    source = getattr(rec, "path", None)
    if source is not None and out.exists() and os.path.samefile(out, source):
        raise ValueError(f"{out} is the recording itself; name another output")
    bar = _progress(count, progress, out.name)
    tick = bar.update if bar is not None else (lambda n: None)
    # Written beside the output and renamed over it when whole: an export that
    # fails or is interrupted leaves an existing file as it was.
    partial = out.with_name(f".{out.name}.{os.getpid()}.{secrets.token_hex(4)}.partial")
    try:
        with open(partial, "xb"):
            pass
        pictures = _pictures(rec, times)
        if codec:
            gop = None if keyframe_interval is None else max(1, math.floor(keyframe_interval * fps))
            chapters = _chapters(getattr(rec, "markers", ()), float(start), end)
            _write_video(partial, container, codec, fps, size, pictures, tick, gop, chapters)
        else:
            _write_animation(partial, container, fps, size, pictures, tick)
        os.replace(partial, out)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    finally:
        if bar is not None:
            bar.close()
    log.info("exported %s: %d frames, %dx%d at %g fps, %.3f s to %.3f s", out, count, *size, fps, start, end)
    return count


def _write_video(
    out: Path,
    container: str,
    codec: str,
    fps: float,
    size: tuple[int, int],
    pictures: Iterator[tuple[Screen, bool]],
    tick: Callable[[int], object],
    gop: int | None = None,
    chapters: Sequence[tuple[float, float, str]] = (),
) -> None:
    try:
        import av  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        raise ModuleNotFoundError(
            "exporting video needs PyAV: pip install 'corvane[record]'", name="av"
        ) from None
    rate = Fraction(fps).limit_denominator(1001)
    box_options = {"movflags": "+faststart"} if container == "mp4" else {}
    options = dict(CODEC_OPTIONS[codec])
    if gop is not None:
        options["g"] = str(gop)
    with av.open(str(out), "w", format=container, options=box_options) as box:
        if chapters:
            box.set_chapters(
                [
                    {
                        "id": i,
                        "start": round(a * 1000),
                        "end": round(b * 1000),
                        "time_base": Fraction(1, 1000),
                        "metadata": {"title": label},
                    }
                    for i, (a, b, label) in enumerate(chapters, 1)
                ]
            )
        # A video stream: typed loosely, since PyAV types every kind of stream as one.
        stream: Any = box.add_stream(codec, rate=rate, options=options)
        ctx = stream.codec_context
        ctx.width, ctx.height = size
        ctx.pix_fmt = "yuv420p"
        ctx.time_base = 1 / rate
        frame = None
        for k, (screen, changed) in enumerate(pictures):
            if changed or frame is None:
                # The encoder converts it to 4:2:0 and scales it to its own size.
                frame = av.VideoFrame.from_ndarray(screen.array(), format="rgb24")
            frame.pts = k
            box.mux(stream.encode(frame))
            tick(1)
        box.mux(stream.encode(None))


def _chapters(
    markers: Iterable[tuple[float, str]], start: float, end: float
) -> list[tuple[float, float, str]]:
    """(start, end, label) of each marker from `start` to `end`, in the output's
    time: each runs to the next marker, the last to `end`."""
    inside = [(t - start, label) for t, label in markers if start <= t <= end]
    ends = [t for t, _ in inside[1:]] + [end - start] if inside else []
    return [(t, max(t, e), label) for (t, label), e in zip(inside, ends, strict=True)]


def _write_animation(
    out: Path,
    fmt: str,
    fps: float,
    size: tuple[int, int],
    pictures: Iterator[tuple[Screen, bool]],
    tick: Callable[[int], object],
) -> None:
    try:
        from PIL import Image
    except ImportError:
        raise ModuleNotFoundError(
            "exporting GIF or WebP needs Pillow: pip install 'corvane[record]'", name="PIL"
        ) from None
    images: list[Any] = []
    for screen, changed in pictures:
        if changed or not images:
            image = screen.image()
            if image.size != size:
                image = image.resize(size, Image.Resampling.LANCZOS)
        images.append(image)
        tick(1)
    # Pillow keeps every frame until it writes the file (it merges equal ones),
    # so these formats suit clips: a minute at 10 fps of 1024x768 is 1.4 GB.
    duration = 1000 / fps
    options: dict[str, Any] = {"save_all": True, "append_images": images[1:], "duration": duration, "loop": 0}
    if fmt == "WEBP":
        options.update(lossless=True, method=4)
    images[0].save(out, fmt, **options)
