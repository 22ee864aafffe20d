"""The recording commands of `corvane`: pack, snapshot, export, and info of a
recording.

    corvane pack FRAME... --size WIDTHxHEIGHT --fps N -o REC
    corvane info REC
    corvane snapshot REC --at T -o OUT.png
    corvane export REC -o OUT.(mp4|webm|gif|webp) [--start T] [--end T] [--fps N] [--scale F]

`add_commands` adds their parsers to the `corvane` command and `run` runs one;
`info` of a file that starts with a recording's magic comes here too.
"""

from __future__ import annotations

import argparse
import math
import os
from pathlib import Path

from . import cli

COMMANDS = ("pack", "snapshot", "export")


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds from 0 up")
    return value


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number above 0")
    return value


def add_commands(commands: argparse._SubParsersAction) -> None:
    pack = commands.add_parser(
        "pack",
        help="make a recording of frame files",
        description="Record frame files in order, the first at 0 s and each 1/FPS s after the one "
        "before, into a recording (needs pip install 'corvane[record]'). A frame that does not "
        "decode fails the command, and then no recording is written.",
    )
    pack.add_argument("frames", nargs="+", metavar="FRAME", help="file of one frame's raw bytes")
    pack.add_argument(
        "--size", type=cli.parse_size, required=True, metavar="WIDTHxHEIGHT", help="screen size in pixels"
    )
    pack.add_argument("--fps", type=_positive, required=True, metavar="N", help="frames per second")
    pack.add_argument(
        "--keyframe-interval", type=_positive, default=2.0, metavar="S", help="seconds (default %(default)s)"
    )
    pack.add_argument("-o", "--output", required=True, metavar="REC", help="the recording to write")
    pack.set_defaults(parser=pack)

    snap = commands.add_parser(
        "snapshot",
        help="write the picture of a recording at a time",
        description="Write the picture a recording shows at T seconds (the last frame at or before "
        "it) as .png, .ppm, .rgb or .raw.",
    )
    snap.add_argument("recording", metavar="REC")
    snap.add_argument("--at", type=_seconds, required=True, metavar="T", help="seconds from the start")
    snap.add_argument("-o", "--output", required=True, metavar="OUT", help="the picture to write")
    snap.set_defaults(parser=snap)

    exp = commands.add_parser(
        "export",
        help="export a recording as MP4, WebM, GIF or WebP",
        description="Export a recording at a constant frame rate: .mp4 (H.264) and .webm (VP9) "
        "through PyAV, .gif and .webp through Pillow (pip install 'corvane[record]'). Each output "
        "frame shows the picture at its time; a size change is scaled to the first size. A "
        "progress bar shows on a terminal.",
    )
    exp.add_argument("recording", metavar="REC")
    exp.add_argument("-o", "--output", required=True, metavar="OUT", help="the file to write")
    exp.add_argument("--start", type=_seconds, default=0.0, metavar="T", help="seconds (default 0)")
    exp.add_argument("--end", type=_seconds, metavar="T", help="seconds (default: the end)")
    exp.add_argument("--fps", type=_positive, metavar="N", help="default 30 for video, 10 for GIF and WebP")
    exp.add_argument("--scale", type=_positive, default=1.0, metavar="F", help="size factor (default 1)")
    exp.set_defaults(parser=exp)


def run(args: argparse.Namespace) -> int:
    """Runs pack, snapshot or export; returns the exit status."""
    body = {"pack": pack, "snapshot": snapshot, "export": export}[args.command]
    source = args.frames[0] if args.command == "pack" else args.recording
    return cli._run(lambda: _needs_deps(body, args), source)


def run_info(args: argparse.Namespace) -> int:
    """`corvane info` of a recording; returns the exit status."""
    if args.size is not None:
        args.parser.error("--size does not apply to a recording")
    return cli._run(lambda: _needs_deps(info, args), args.frame)


def _needs_deps(body, args: argparse.Namespace) -> str | list[str]:
    try:
        return body(args)
    except ImportError as e:
        raise cli.CommandError(str(e)) from None


def pack(args: argparse.Namespace) -> str:
    from .recording import Recording, RecordingWriter

    width, height = args.size
    out = Path(args.output)
    frames = [(name, Path(name).read_bytes()) for name in args.frames]  # every file, before any work
    partial = out.with_name(out.name + ".partial")
    try:
        with RecordingWriter(partial, width, height, keyframe_interval=args.keyframe_interval) as w:
            for i, (name, data) in enumerate(frames):
                try:
                    w.write(data, t=i / args.fps)
                except ValueError as e:
                    raise cli.CommandError(f"{name}: {e}") from None
        os.replace(partial, out)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    with Recording(out) as rec:
        return (
            f"wrote {out}: {rec.frame_count} frames, {width}x{height}, {_seconds_text(rec.duration)}, "
            f"{len(rec.keyframes)} keyframe{'' if len(rec.keyframes) == 1 else 's'}, {rec.file_size} bytes"
        )


def snapshot(args: argparse.Namespace) -> str:
    from .recording import Recording

    out = Path(args.output)
    cli._output_format(out)  # an unknown suffix fails before any work
    with Recording(args.recording) as rec:
        screen = rec.screen_at(args.at)
    with memoryview(screen) as view, view.cast("B") as rgb:  # the picture itself, not a copy
        cli.write_picture(out, rgb, screen.width, screen.height)
    return f"wrote {out}: {screen.width}x{screen.height}, the picture at {args.at:g} s of {args.recording}"


def export(args: argparse.Namespace) -> str:
    from .recording import Recording
    from .recording.export import FORMATS
    from .recording.export import export as export_recording

    out = Path(args.output)
    if out.suffix.lower() not in FORMATS:
        raise cli.CommandError(f"{out}: unknown export format; name it {', '.join(FORMATS)}")
    with Recording(args.recording) as rec:
        end = rec.duration if args.end is None else args.end
        if args.start > end:
            raise cli.CommandError(f"--start {args.start:g} is after the end, {end:g} s")
        n = export_recording(rec, out, start=args.start, end=end, fps=args.fps, scale=args.scale)
    return f"wrote {out}: {n} frames, {args.start:g} s to {end:g} s"


def _seconds_text(t: float) -> str:
    return f"{t:.3f} s"


def info(args: argparse.Namespace) -> list[str]:
    """Describes a recording. It is read with salvage, so that a damaged one is
    described (with the spans it lost) rather than refused."""
    from .recording import Recording

    with Recording(args.frame, salvage=True) as rec:
        sizes = ", ".join(f"{w}x{h} from {_seconds_text(t)}" for t, w, h in rec.sizes) or "none"
        keyframes = f"{len(rec.keyframes)}"
        if rec.keyframes:
            keyframes += f", the last at {_seconds_text(rec.keyframes[-1][0])}"
        lines = [
            f"{args.frame}: recording, format version {rec.version}, {rec.file_size} bytes",
            f"duration: {_seconds_text(rec.duration)}, {rec.frame_count} frames",
            f"sizes: {sizes}",
            f"keyframes: {keyframes}",
            f"end: {'ends early: ' + (rec.end_reason or '') if rec.ends_early else 'complete, with its index'}",
        ]
        lines += [f"damaged: {span.describe()}" for span in rec.lost]
    return lines


def is_recording(name: str) -> bool:
    """Whether the file starts with a recording's magic; False where it cannot
    be read (the frame path then reports why)."""
    from .recording import MAGIC

    try:
        with open(name, "rb") as f:
            return f.read(len(MAGIC)) == MAGIC
    except OSError:
        return False
