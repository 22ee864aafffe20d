"""The console-testing commands of `corvane`: text, find and needle.

    corvane text FRAME... --size WIDTHxHEIGHT [--font PATH] [--cell WxH]
    corvane text REC --at T [--font PATH] [--cell WxH]
    corvane text PICTURE.png [--font PATH] [--cell WxH]
    corvane find REC NEEDLE.json [--start T] [--end T]
    corvane find REC --text REGEX [--font PATH] [--region X,Y,W,H] [--start T] [--end T]
    corvane needle REC --at T --area X,Y,W,H [--exclude X,Y,W,H] [--tags a,b] [--margin N]
                   [--match PERCENT] -o NAME.json

They need NumPy (and Pillow for needle files and PNG pictures), imported
when a command runs.
"""

from __future__ import annotations

import argparse
import re
from pathlib import Path
from typing import Any

from ._common import (
    CommandError,
    frame_error,
    image_kind,
    needs_extra,
    parse_size,
    read_frames,
    refuse_same_file,
    run,
    seconds,
    usage_error,
)


def parse_rect(text: str) -> tuple[int, int, int, int]:
    """ "X,Y,W,H" in pixels."""
    m = re.fullmatch(r"\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r} is not X,Y,W,H in pixels, e.g. 0,64,200,50")
    x, y, w, h = (int(v) for v in m.groups())
    if not w or not h:
        raise argparse.ArgumentTypeError(f"{text!r} is an empty rectangle")
    return x, y, w, h


def _crop_region(picture: Any, region: tuple[int, int, int, int]) -> Any:
    from corvane.console.picture import as_array

    arr = as_array(picture, "corvane text")
    x, y, w, h = region
    height, width = arr.shape[:2]
    if x + w > width or y + h > height:
        raise CommandError(f"--region {x},{y},{w},{h} is not within the {width}x{height} picture")
    return arr[y : y + h, x : x + w]


def _font(path: str | None) -> Any:
    from corvane.console import ConsoleFont

    return None if path is None else ConsoleFont.load(path)


def _is_recording(name: str) -> bool:
    from corvane.recording import is_recording

    try:
        return is_recording(name)
    except OSError:
        return False


def _picture_of(args: argparse.Namespace) -> Any:
    """The picture `corvane text` reads: a recording's at --at, a picture
    file, or frames decoded in order onto one screen of --size."""
    import numpy as np

    import corvane

    names = args.inputs
    if len(names) == 1 and _is_recording(names[0]):
        if args.at is None:
            usage_error(args, f"{names[0]} is a recording: say when with --at T")
        from corvane.recording import Recording

        with Recording(names[0]) as rec:
            return rec.screen_at(args.at)
    if args.at is not None:
        usage_error(args, "--at is for a recording")
    data = read_frames(names)
    if len(data) == 1 and image_kind(data[0][1]) is not None and args.size is None:
        from PIL import Image

        with Image.open(names[0]) as im:
            return np.asarray(im.convert("RGB"))
    if args.size is None:
        usage_error(args, "frames need --size WIDTHxHEIGHT")
    width, height = args.size
    screen = corvane.Screen(width, height)
    for name, frame in data:
        try:
            screen.apply(frame)
        except ValueError as e:
            raise frame_error(name, e, frame, width, height) from None
    return screen


def text(args: argparse.Namespace) -> list[str]:
    from corvane.console import read_text

    picture = _picture_of(args)
    if args.region is not None:
        picture = _crop_region(picture, args.region)
    grid = read_text(picture, _font(args.font), cell=args.cell)
    lines = [line.rstrip() for line in grid.lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def find(args: argparse.Namespace) -> list[str]:
    from corvane.console import Needle, Text
    from corvane.recording import Recording

    if (args.needle is None) == (args.text is None):
        usage_error(args, "name a NEEDLE.json or give --text REGEX")
    if args.needle is not None:
        if args.font or args.region:
            usage_error(args, "--font and --region go with --text")
        needle: Any = Needle.load(args.needle)
        what = args.needle
    else:
        try:
            pattern = re.compile(args.text)
        except re.error as e:
            raise CommandError(f"--text {args.text!r} is not a regular expression: {e}") from None
        needle = Text(pattern, font=_font(args.font), region=args.region)
        what = f"--text {args.text!r}"
    with Recording(args.recording) as rec:
        hits = rec.find(needle, start=args.start, end=args.end)
    if not hits:
        raise CommandError(f"{args.recording}: {what} never matches")
    return [f"{t:.3f} {m.x} {m.y} {m.score!r}" for t, m in hits]


def needle(args: argparse.Namespace) -> str:
    from corvane.console import Needle
    from corvane.recording import Recording

    out = Path(args.output)
    if out.suffix.lower() != ".json":
        raise CommandError(f"{out}: a needle is named NAME.json (its picture is NAME.png beside it)")
    png = out.with_suffix(".png")
    for target in (out, png):
        refuse_same_file(target, args.recording)
    with Recording(args.recording) as rec:
        screen = rec.screen_at(args.at)
    areas: list[dict[str, Any]] = [
        {
            "xpos": x,
            "ypos": y,
            "width": w,
            "height": h,
            "type": "match",
            "match": args.match,
            "margin": args.margin,
        }
        for x, y, w, h in args.area
    ]
    areas += [
        {"xpos": x, "ypos": y, "width": w, "height": h, "type": "exclude"} for x, y, w, h in args.exclude
    ]
    tags = [t for t in (args.tags or "").split(",") if t]
    made = Needle(screen, areas, tags=tags)
    made.save(out)
    return (
        f"wrote {out} and {png.name}: {len(args.area)} match area(s) from {args.recording} at {args.at:g} s"
    )


def register(commands: Any) -> None:
    """Add text, find and needle to the `corvane` command."""
    p = commands.add_parser(
        "text",
        help="print the text a console shows",
        description="Read the console text of a picture exactly: of a recording at --at T, of a "
        "PNG or PPM picture, or of frames decoded in order onto one screen of --size. Cells that "
        "match no glyph of the font print as U+FFFD. The grid's placement is found in the picture.",
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="a recording, a picture, or frames")
    p.add_argument("--size", type=parse_size, metavar="WxH", help="the screen size the frames are decoded at")
    p.add_argument("--at", type=seconds, metavar="T", help="seconds from the start of a recording")
    p.add_argument("--font", metavar="PATH", help="a PSF1 or PSF2 console font (default: the bundled 8x16)")
    p.add_argument("--cell", type=parse_size, metavar="WxH", help="the cell size (default: found)")
    p.add_argument("--region", type=parse_rect, metavar="X,Y,W,H", help="read only this part of the picture")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: text(args)), args.inputs[0]))

    p = commands.add_parser(
        "find",
        help="find when a needle or text shows in a recording",
        description="Print one line per time a needle (NEEDLE.json and its PNG) or a regular "
        "expression in the console text starts to match: seconds, x, y, score. Exits with status 1 "
        "when it never does.",
    )
    p.add_argument("recording", metavar="REC")
    p.add_argument("needle", nargs="?", metavar="NEEDLE.json")
    p.add_argument("--text", metavar="REGEX", help="a regular expression to find in the console text")
    p.add_argument("--font", metavar="PATH", help="the font of --text (default: the bundled 8x16)")
    p.add_argument("--region", type=parse_rect, metavar="X,Y,W,H", help="where --text reads")
    p.add_argument("--start", type=seconds, default=0.0, metavar="T", help="from T seconds")
    p.add_argument("--end", type=seconds, metavar="T", help="up to T seconds")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: find(args)), args.recording))

    p = commands.add_parser(
        "needle",
        help="make a needle from a moment of a recording",
        description="Write NAME.json and NAME.png: the picture of a recording at --at T and its "
        "match areas (--area, at --match percent within +-- --margin pixels) and exclude areas.",
    )
    p.add_argument("recording", metavar="REC")
    p.add_argument("--at", type=seconds, required=True, metavar="T", help="seconds from the start")
    p.add_argument("--area", type=parse_rect, action="append", required=True, metavar="X,Y,W,H")
    p.add_argument("--exclude", type=parse_rect, action="append", default=[], metavar="X,Y,W,H")
    p.add_argument("--tags", metavar="A,B", help="comma-separated tags")
    p.add_argument("--match", type=float, default=96, metavar="PERCENT", help="match level (default 96)")
    p.add_argument("--margin", type=int, default=0, metavar="N", help="search +-N pixels (default 0)")
    p.add_argument("-o", "--output", required=True, metavar="NAME.json")
    p.set_defaults(parser=p, run=lambda args: run(needs_extra(lambda: needle(args)), args.recording))
