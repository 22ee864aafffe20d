"""The recording commands of `corvane`: pack, snapshot, export, publish,
demo, and info of a recording.

    corvane pack FRAME... --size WIDTHxHEIGHT --fps N -o REC
    corvane info REC
    corvane snapshot REC --at T -o OUT.png [--salvage]
    corvane export REC -o OUT.(mp4|webm|gif|webp) [--start T] [--end T] [--fps N] [--scale F]
                   [--salvage]
    corvane demo -o REC
    corvane publish REC -o DIR

Recordings need the record extra; its modules are imported when a command
runs, so the parsers are built without it.
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import corvane

from ._common import (
    CommandError,
    frame_error,
    needs_extra,
    parse_size,
    picture_format,
    plural,
    positive,
    read_frames,
    refuse_same_file,
    replace_file,
    run,
    seconds,
    write_picture,
)


def is_recording_file(name: str) -> bool:
    """Whether the file starts with a recording's magic; False where it cannot
    be read (the frame path then reports why)."""
    from corvane.recording import is_recording

    try:
        return is_recording(name)
    except OSError:
        return False


def _seconds_text(t: float) -> str:
    return f"{t:.3f} s"


def _damaged(error: ValueError, remedy: str) -> CommandError:
    """A recording that does not read as asked, with what gets past damage."""
    from corvane.recording import CorruptRecordError

    message = str(error)
    if isinstance(error, CorruptRecordError):
        message += f"; {remedy}"
    return CommandError(message)


# --- pack ---------------------------------------------------------------------------


def pack(args: argparse.Namespace) -> str:
    from corvane.recording import RecordingWriter

    width, height = args.size
    out = Path(args.output)
    refuse_same_file(args.output, *args.frames)
    frames = read_frames(args.frames)
    with replace_file(out) as temp:
        with RecordingWriter(temp, width, height, keyframe_interval=args.keyframe_interval) as w:
            for i, (name, data) in enumerate(frames):
                try:
                    w.write(data, t=i / args.fps)
                except ValueError as e:
                    raise frame_error(name, e, data, width, height) from None
    return _summary(out, len(frames))


def _summary(out: Path, frames: int | None = None) -> str:
    """What a command that wrote a recording says: `frames` is how many it was
    given (a frame that changed nothing is counted in the file, not kept)."""
    from corvane.recording import Recording

    with Recording(out) as rec:
        (_, width, height), *changes = rec.sizes
        sizes = f"{width}x{height}" + "".join(f", then {w}x{h} at {t:g} s" for t, w, h in changes)
        count = rec.frame_count if frames is None else frames
        return (
            f"wrote {out}: {plural(count, 'frame')}, {sizes}, {_seconds_text(rec.duration)}, "
            f"{plural(len(rec.keyframes), 'keyframe')}, {rec.file_size} bytes"
        )


# --- snapshot and export ------------------------------------------------------------


def snapshot(args: argparse.Namespace) -> str:
    from corvane.recording import Recording

    out = Path(args.output)
    refuse_same_file(args.output, args.recording)
    picture_format(out)  # an unknown suffix fails before any work
    try:
        with Recording(args.recording, salvage=args.salvage) as rec:
            screen = rec.screen_at(args.at)
            duration = rec.duration
    except ValueError as e:
        raise _damaged(e, "--salvage skips damaged records and shows what is left") from None
    with memoryview(screen) as view, view.cast("B") as rgb:  # the picture itself, not a copy
        write_picture(out, rgb, screen.width, screen.height)
    at = f"the picture at {args.at:g} s of {args.recording}"
    if args.at > duration:
        at = f"{at}, past its end at {_seconds_text(duration)}: the last picture"
    return f"wrote {out}: {screen.width}x{screen.height}, {at}"


def export(args: argparse.Namespace) -> str:
    from corvane.recording import LostSpanError, Recording
    from corvane.recording.export import FORMATS
    from corvane.recording.export import export as export_recording

    out = Path(args.output)
    refuse_same_file(args.output, args.recording)
    if out.suffix.lower() not in FORMATS:
        raise CommandError(f"{out}: unknown export format; name it {', '.join(FORMATS)}")
    try:
        with Recording(args.recording, salvage=args.salvage) as rec:
            end = _salvaged_end(rec) if args.end is None else args.end
            if args.start > end:
                raise CommandError(f"--start {args.start:g} is after the end, {end:g} s")
            with replace_file(out) as temp:
                n = export_recording(rec, temp, start=args.start, end=end, fps=args.fps, scale=args.scale)
    except CommandError:
        raise
    except LostSpanError as e:
        raise CommandError(f"{e}; export the parts before and after it with --end and --start") from None
    except ValueError as e:
        raise _damaged(
            e, "--salvage skips damaged records, or --end before the damage exports what comes before it"
        ) from None
    return f"wrote {out}: {plural(n, 'frame')}, {args.start:g} s to {end:g} s"


# How far before a span lost at the end an export stops, so that its last
# frame is a picture that was read.
_BEFORE_LOST = 1e-3


def _salvaged_end(rec: Any) -> float:
    """The end of an export by default: the recording's, or where a span that
    salvage lost to the end begins."""
    lost = [span.start for span in rec.lost if span.end is None]
    return max(0.0, min(lost) - _BEFORE_LOST) if lost else rec.duration


# --- info ---------------------------------------------------------------------------


def _marker_lines(markers: Sequence[tuple[float, str]]) -> list[str]:
    """The markers of `corvane info`: a count, then one line each, the label
    quoted as repr() does where it holds what a terminal would act on."""
    if not markers:
        return ["markers: none"]
    lines = [f"markers: {len(markers)}"]
    for t, label in markers:
        shown = label if label.isprintable() else repr(label)
        lines.append(f"  {_seconds_text(t)}  {shown}")
    return lines


def info(args: argparse.Namespace) -> list[str]:
    """Describes a recording. It is read with salvage, so that a damaged one is
    described (with the spans it lost) rather than refused."""
    from corvane.recording import Recording

    with Recording(args.frame, salvage=True) as rec:
        sizes = ", ".join(f"{w}x{h} from {_seconds_text(t)}" for t, w, h in rec.sizes) or "none"
        keyframes = f"{len(rec.keyframes)}"
        if rec.keyframes:
            keyframes += f", the last at {_seconds_text(rec.keyframes[-1][0])}"
        end = f"ends early: {rec.end_reason or ''}" if rec.ends_early else "complete, with its index"
        lines = [
            f"{args.frame}: recording, format version {rec.version}, {rec.file_size} bytes",
            f"duration: {_seconds_text(rec.duration)}, {plural(rec.frame_count, 'frame')}",
            f"sizes: {sizes}",
            f"keyframes: {keyframes}",
            *_marker_lines(rec.markers),
            f"end: {end}",
        ]
        lines += [f"damaged: {span.describe()}" for span in rec.lost]
    return lines


def run_info(args: argparse.Namespace) -> int:
    """`corvane info` of a recording; returns the exit status."""
    return run(needs_extra(lambda: info(args)), args.frame)


# --- demo ---------------------------------------------------------------------------

# The demo: the bundled desktop with a square crossing it and a console in the
# bundled font below it, where a login name is typed at 1 s; then the screen made
# smaller (the desktop's top left corner, console included) and the square crossing that.
DEMO_FPS = 10
DEMO_SIZES = ((1024, 768, 20), (800, 600, 10))  # width, height, frames
_SQUARE = 48
_SQUARE_RGB = bytes((255, 140, 0))
#: Where the demo's console stands (x, y, width, height: 40 x 4 cells of 8x16, below the
#: square's path at both sizes), and what it shows before and from DEMO_LOGIN_AT seconds.
DEMO_CONSOLE = (0, 480, 320, 64)
DEMO_LOGIN_AT = 1.0
_CONSOLE_LINES = (["corvane demo console", "", "login:"], ["corvane demo console", "", "login: operator"])


def _crop(rgb: bytes, width: int, new_width: int, new_height: int) -> bytes:
    row = 3 * width
    return b"".join(rgb[y * row : y * row + 3 * new_width] for y in range(new_height))


def _with_console(rgb: bytes, width: int, lines: list[str]) -> bytes:
    from corvane.console import ConsoleFont

    x, y, w, h = DEMO_CONSOLE
    panel = ConsoleFont.default().draw(lines, size=(w, h)).tobytes()
    picture = bytearray(rgb)
    for row in range(h):
        start = 3 * ((y + row) * width + x)
        picture[start : start + 3 * w] = panel[3 * w * row : 3 * w * (row + 1)]
    return bytes(picture)


def _with_square(rgb: bytes, width: int, x: int, y: int) -> bytes:
    picture = bytearray(rgb)
    line = _SQUARE_RGB * _SQUARE
    for row in range(y, y + _SQUARE):
        start = 3 * (row * width + x)
        picture[start : start + len(line)] = line
    return bytes(picture)


def demo_frames() -> list[tuple[float, int, int, bytes]]:
    """(t, width, height, frame) of the demo recording: each size's first
    frame whole, the ones after it only what changed."""
    desktop, full_width, _ = corvane.sample_frame("4:4:4")
    desktop = corvane.decode_frame(desktop, full_width, DEMO_SIZES[0][1])
    consoles = [_with_console(desktop, full_width, lines) for lines in _CONSOLE_LINES]
    frames: list[tuple[float, int, int, bytes]] = []
    for width, height, count in DEMO_SIZES:
        previous = None
        for i in range(count):
            t = len(frames) / DEMO_FPS
            base = _crop(consoles[t >= DEMO_LOGIN_AT], full_width, width, height)
            x = (width - _SQUARE) * i // max(1, count - 1)
            picture = _with_square(base, width, x, height // 2 - _SQUARE // 2)
            frames.append(
                (
                    t,
                    width,
                    height,
                    corvane.encode_frame(picture, width, height, previous=previous),
                )
            )
            previous = picture
    return frames


def demo(args: argparse.Namespace) -> str:
    from corvane.recording import RecordingWriter

    out = Path(args.output)
    (_, width, height, _), *_ = frames = demo_frames()
    with replace_file(out) as temp, RecordingWriter(temp, width, height) as w:
        w.mark("start", t=0.0)
        for t, fw, fh, data in frames:
            if (fw, fh) != w.size:
                w.resize(fw, fh)
                w.mark(f"the screen becomes {fw}x{fh}", t=t)
            w.write(data, t=t)
    return _summary(out)


# --- publish ------------------------------------------------------------------------


def publish(args: argparse.Namespace) -> str:
    from corvane.recording import Recording
    from corvane.recording.publish import PublishError

    try:
        with Recording(args.recording) as rec:
            index = rec.publish(args.output)
            markers, duration = len(rec.markers), rec.duration
    except PublishError as e:
        raise CommandError(str(e)) from None
    except ValueError as e:
        raise _damaged(e, "export what is left with corvane export --salvage") from None
    return (
        f"wrote {index.parent}: {_seconds_text(duration)}, {plural(markers, 'marker')}; "
        f"open {index} in a browser, or put the folder on any web server"
    )


# --- the parsers --------------------------------------------------------------------


def _add_pack(commands: Any) -> None:
    p = commands.add_parser(
        "pack",
        help="make a recording of frame files",
        description="Record frame files in order, the first at 0 s and each 1/FPS s after the one "
        "before, into a recording (needs pip install 'corvane[record]'). A frame that does not "
        "decode fails the command, and then no recording is written.",
    )
    p.add_argument("frames", nargs="+", metavar="FRAME", help="file of one frame's raw bytes")
    p.add_argument(
        "--size", type=parse_size, required=True, metavar="WIDTHxHEIGHT", help="screen size in pixels"
    )
    p.add_argument("--fps", type=positive, required=True, metavar="N", help="frames per second")
    p.add_argument(
        "--keyframe-interval", type=positive, default=2.0, metavar="S", help="seconds (default %(default)s)"
    )
    p.add_argument("-o", "--output", required=True, metavar="REC", help="the recording to write, not a FRAME")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: pack(args)), args.frames[0]))


_SALVAGE_HELP = "read past damaged records, skipping each with what follows up to the next keyframe"


def _add_snapshot(commands: Any) -> None:
    p = commands.add_parser(
        "snapshot",
        help="write the picture of a recording at a time",
        description="Write the picture a recording shows at T seconds (the last frame at or before "
        "it) as .png, .ppm, .rgb or .raw.",
    )
    p.add_argument("recording", metavar="REC")
    p.add_argument("--at", type=seconds, required=True, metavar="T", help="seconds from the start")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="the picture to write")
    p.add_argument("--salvage", action="store_true", help=_SALVAGE_HELP)
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: snapshot(args)), args.recording))


def _add_export(commands: Any) -> None:
    p = commands.add_parser(
        "export",
        help="export a recording as MP4, WebM, GIF or WebP",
        description="Export a recording at a constant frame rate: .mp4 (H.264) and .webm (VP9) "
        "through PyAV, .gif and .webp through Pillow (pip install 'corvane[record]'). Each output "
        "frame shows the picture at its time; a size change is scaled to the first size. A "
        "progress bar shows on a terminal. The output is written beside its place and renamed "
        "into it when whole, so an export that fails or is interrupted leaves an old file as it was.",
    )
    p.add_argument("recording", metavar="REC")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="the file to write, not REC")
    p.add_argument("--start", type=seconds, default=0.0, metavar="T", help="seconds (default 0)")
    p.add_argument("--end", type=seconds, metavar="T", help="seconds (default: the end)")
    p.add_argument("--fps", type=positive, metavar="N", help="default 30 for video, 10 for GIF and WebP")
    p.add_argument("--scale", type=positive, default=1.0, metavar="F", help="size factor (default 1)")
    p.add_argument("--salvage", action="store_true", help=_SALVAGE_HELP)
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: export(args)), args.recording))


def _add_demo(commands: Any) -> None:
    p = commands.add_parser(
        "demo",
        help="write a short recording to try the commands on",
        description="Write a recording made from the desktop that ships with corvane: "
        f"{sum(n for *_, n in DEMO_SIZES) / DEMO_FPS:g} s at {DEMO_FPS} frames a second, a square "
        "crossing the screen, and a change of size on the way (needs pip install 'corvane[record]').",
    )
    p.add_argument("-o", "--output", required=True, metavar="REC", help="the recording to write")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: demo(args)), "demo"))


def _add_publish(commands: Any) -> None:
    p = commands.add_parser(
        "publish",
        help="write a recording as a folder that plays in a browser",
        description="Write a folder that plays the recording in a browser, opened from the disk "
        "or put on any web server: index.html with its script and style, the video (MP4, H.264), "
        "the markers as dots on the timeline and in chapters.vtt, thumbnails on hover "
        "(thumbnails.vtt and one picture), and links to a moment (index.html#t=1:15, "
        "#marker=LABEL). DIR must be new, empty, or the recording's own folder without any of "
        "those files. A progress bar shows on a terminal (pip install 'corvane[record]').",
    )
    p.add_argument("recording", metavar="REC")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="the folder to write")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: publish(args)), args.recording))


def register(commands: Any) -> None:
    """Add pack, snapshot, export, publish and demo to the `corvane` command."""
    _add_pack(commands)
    _add_snapshot(commands)
    _add_export(commands)
    _add_publish(commands)
    _add_demo(commands)
