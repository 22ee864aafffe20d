"""Export of a recording as a video (MP4 with H.264, WebM with VP9, through
PyAV) or an animation (GIF, WebP, through Pillow): see `export`. The writing
itself is in `_video`, which `Recording.export` uses as well."""

from __future__ import annotations

import functools
import os

from ._video import CODEC_OPTIONS, FORMATS, SLACK, check_options, export_source, frame_times, output_size
from .reader import Recording

__all__ = ["CODEC_OPTIONS", "FORMATS", "SLACK", "export", "frame_times", "output_size"]


def export(
    recording: Recording | str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    start: float = 0.0,
    end: float | None = None,
    fps: float | None = None,
    scale: float = 1.0,
    progress: bool | None = None,
    keyframe_interval: float | None = None,
) -> int:
    """Writes the recording from `start` to `end` (seconds; default its whole
    duration) to `output`, whose suffix picks the format: .mp4, .webm, .gif or
    .webp. `fps` defaults to 30 for video and 10 for GIF and WebP; `scale`
    multiplies the output size. A progress bar shows on a terminal unless
    `progress` is False. Returns the number of frames written.

    A video holds the recording's markers as its chapters (each from its
    marker to the next, the last to the end), and with `keyframe_interval`
    (seconds) a keyframe at least that often, so that a browser seeks in it
    at once. An MP4 has its index at the front, so that it plays while it
    downloads.

    Needs PyAV for video and Pillow for GIF and WebP (``pip install
    'corvane[record]'``). Raises ValueError for an unknown suffix or a range
    or rate out of bounds, and what the recording raises for a time it cannot
    show (a lost span)."""
    write = functools.partial(
        export_source,
        output=output,
        start=start,
        end=end,
        fps=fps,
        scale=scale,
        progress=progress,
        keyframe_interval=keyframe_interval,
    )
    if isinstance(recording, Recording):
        return write(recording)
    check_options(output, fps, scale)  # before the recording is opened
    with Recording(recording) as rec:
        return write(rec)
