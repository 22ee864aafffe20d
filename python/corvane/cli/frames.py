"""The frame commands of `corvane`: decode, encode and info.

    corvane decode FRAME [FRAME ...] --size WIDTHxHEIGHT -o OUT.png
    corvane decode --sample [4:4:4|4:2:0] -o OUT.png
    corvane encode IN.png -o OUT.frame [--subsampling 4:2:0] [--table-set 2] [--no-vq]
                   [--previous PREV.png]
    corvane info FRAME --size WIDTHxHEIGHT      (info REC: see corvane.cli.record)

FRAME is a file holding the raw bytes of one captured frame ("-" reads
standard input, once at most). A frame does not carry its picture size, so
--size gives it. Several frames are applied in order onto one `Screen`, a line
for each saying which rectangles it changed, and the final picture is written.
The output's suffix picks its format: .png (needs Pillow), .ppm (binary PPM) or
.rgb/.raw (the packed RGB bytes as they are).

`encode` reads binary PPM itself and any other picture Pillow reads, and writes
one frame of it; `info` describes a frame (mode, blocks of each kind, how it
ends, the stream it used) without decoding a picture.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path
from typing import Any

import corvane

from . import record
from ._common import (
    MACROBLOCK_SIZES,
    CommandError,
    block_limit,
    diagnosis,
    frame_error,
    frame_mode,
    inspect_any_size,
    parse_size,
    picture_format,
    plural,
    read_frames,
    refuse_same_file,
    replacing,
    run,
    say,
    source_name,
    usage_error,
    write_picture,
)


def macroblocks(width: int, height: int, subsampling: str) -> int:
    """The macroblocks that cover a width x height picture in a subsampling."""
    bw, bh = MACROBLOCK_SIZES[subsampling]
    return -(-width // bw) * -(-height // bh)


def _check_size(width: int, height: int) -> None:
    """Refuse a picture of more bytes than a process can address, before the
    decoder gets it (which reports it as an internal fault)."""
    size = 3 * width * height
    if size > sys.maxsize:
        raise CommandError(
            f"cannot decode a {width}x{height} picture: it needs {size:,} bytes, "
            "more than this process can address"
        )


# --- decode -------------------------------------------------------------------------


def sample_mode(text: str) -> str:
    """The mode that --sample takes; anything else, a frame's file name most
    often, is refused with what it wants instead."""
    if text in corvane.SAMPLE_MODES:
        return text
    raise argparse.ArgumentTypeError(
        f"takes a mode, {' or '.join(corvane.SAMPLE_MODES)}, not {text!r}: it decodes a frame that "
        "ships with corvane; to decode a file, give it as FRAME with --size WIDTHxHEIGHT"
    )


def decode(args: argparse.Namespace) -> str:
    """The decode command of one frame or a sample; returns the line to print."""
    out = Path(args.output)
    picture_format(out)  # an unknown suffix fails before any work
    if args.sample is not None:
        data, width, height = corvane.sample_frame(args.sample)
        source = f"sample frame {args.sample}"
    else:
        width, height = args.size
        _check_size(width, height)
        refuse_same_file(args.output, *args.frames)
        [(name, data)] = read_frames(args.frames)
        source = source_name(name)
    try:
        rgb = corvane.decode_frame(data, width, height)
    except ValueError as e:
        if args.sample is not None:
            raise
        raise frame_error(args.frames[0], e, data, width, height) from None
    write_picture(out, rgb, width, height)
    return f"wrote {out}: {width}x{height}, mode {frame_mode(data)}, from {source} ({len(data)} bytes)"


def damage_line(
    name: str, data: bytes, damage: list[tuple[int, int, int, int]], screen: corvane.Screen
) -> str:
    """The line that says what one applied frame changed. The rectangles of a
    frame never overlap, so the area is their sum."""
    area = sum(w * h for _, _, w, h in damage)
    share = 100 * area / (screen.width * screen.height)
    rects = ", ".join(f"({x}, {y}, {w}, {h})" for x, y, w, h in damage)
    return (
        f"{source_name(name)}: mode {frame_mode(data)}, {len(data)} bytes: "
        f"{plural(len(damage), 'rectangle')} [{rects}], {area} pixels ({share:.2f}%)"
    )


def decode_sequence(args: argparse.Namespace) -> str:
    """The decode command of several frames, applied in order onto one Screen.
    Prints a line per frame and returns the last line; writes nothing unless
    every frame applies."""
    out = Path(args.output)
    picture_format(out)
    width, height = args.size
    refuse_same_file(args.output, *args.frames)
    frames = read_frames(args.frames)
    try:
        screen = corvane.Screen(width, height)
    except (ValueError, MemoryError) as e:
        raise CommandError(f"cannot decode a {width}x{height} picture: {e}") from None
    for name, data in frames:
        try:
            damage = screen.apply(data)
        except ValueError as e:
            raise frame_error(name, e, data, width, height) from None
        except (KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException as e:  # the decoder's internal fault; its report is already on stderr
            raise CommandError(f"{name}: internal fault in the decoder: {e}") from None
        say(damage_line(name, data, damage, screen))
    write_picture(out, screen.tobytes(), width, height)
    total = sum(len(data) for _, data in frames)
    return f"wrote {out}: {width}x{height}, from {plural(len(frames), 'frame')} ({total} bytes)"


def _check_decode_args(args: argparse.Namespace) -> None:
    if args.sample is not None and args.frames:
        usage_error(args, "give FRAME or --sample, not both")
    if args.sample is None:
        if not args.frames:
            usage_error(args, "give FRAME (with --size) or --sample")
        if args.size is None:
            usage_error(args, "FRAME needs --size WIDTHxHEIGHT")
        if args.frames.count("-") > 1:
            usage_error(args, "standard input (-) can be read once only")
    elif args.size is not None:
        usage_error(args, "--size does not apply to --sample")


def run_decode(args: argparse.Namespace) -> int:
    _check_decode_args(args)
    if args.sample is None:
        source = args.frames[0]
        too_large = "cannot decode a {}x{} picture".format(*args.size)
    else:
        source, too_large = f"sample frame {args.sample}", None
    return run(
        lambda: decode_sequence(args) if len(args.frames) > 1 else decode(args),
        source,
        too_large=too_large,
        fault="internal fault in the decoder",
    )


# --- encode -------------------------------------------------------------------------

_PPM_SEPARATOR = rb"(?:\s|#[^\r\n]*[\r\n])+"  # whitespace and comments
_PPM_HEADER = re.compile(rb"P6" + (_PPM_SEPARATOR + rb"(\d+)") * 3 + rb"\s")


def read_ppm(path: str) -> tuple[bytes, int, int] | None:
    """Packed RGB and the size of a binary PPM (P6) of 8-bit samples, read
    without Pillow (and without its limit on pixels, since the file holds
    every byte it declares); None for any other file."""
    with open(path, "rb") as f:
        if f.read(2) != b"P6":
            return None
        data = b"P6" + f.read()
    m = _PPM_HEADER.match(data)
    if not m or int(m[3]) != 255:
        return None  # 16-bit samples, or not a header we know: Pillow's turn
    width, height = int(m[1]), int(m[2])
    size = 3 * width * height
    if len(data) - m.end() < size:
        raise CommandError(
            f"{path}: a {width}x{height} PPM needs {size} bytes of pixels, it has {len(data) - m.end()}"
        )
    return data[m.end() : m.end() + size], width, height


def _read_picture(path: str) -> tuple[bytes, int, int]:
    """Packed RGB and the size of a picture file: binary PPM, or any format Pillow reads."""
    ppm = read_ppm(path)
    if ppm is not None:
        return ppm
    try:
        from PIL import Image
    except ImportError:
        raise CommandError(
            "reading pictures needs Pillow: pip install 'corvane[image]' "
            "(binary PPM, as corvane decode writes it, is read without it)"
        ) from None
    try:
        with Image.open(path) as im:
            rgb = im.convert("RGB")
            return rgb.tobytes(), rgb.width, rgb.height
    except Image.DecompressionBombError:
        raise CommandError(f"{path}: {_too_large_for_pillow(path)}") from None


def _too_large_for_pillow(path: str) -> str:
    """The message for a picture that Pillow refuses to open for its size."""
    from PIL import Image

    limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        with Image.open(path) as im:  # reads the header only
            size = f"{im.width}x{im.height} ({im.width * im.height:,} pixels)"
    finally:
        Image.MAX_IMAGE_PIXELS = limit
    return (
        f"the picture is too large: {size}, more than the {2 * (limit or 0):,} that Pillow opens "
        "(its guard against decompression bombs); scale or crop it to a screen's size, "
        "or save it as binary PPM (.ppm), which corvane reads without that limit"
    )


def _block_summary(blocks: dict[str, int]) -> str:
    """The block codes that occur with their counts, in code order: "DCT 40, VQ_ONE 8"."""
    return ", ".join(f"{name} {n}" for name, n in blocks.items() if n) or "no blocks"


def _pad(width: int, height: int) -> str:
    bw, bh = MACROBLOCK_SIZES["4:4:4"]
    return f"{-(-width // bw) * bw}x{-(-height // bh) * bh}"


def choose_subsampling(width: int, height: int, asked: str | None) -> tuple[str, str]:
    """The subsampling to encode a width x height picture in, and a note for the
    summary line when it was chosen for the user. Unasked, it is 4:4:4 where
    its macroblocks fit the block limit and 4:2:0 where they do not: sides that
    are not multiples of 8 can give more 8x8 blocks than the limit (1366x768
    has 16416, the limit is 16392); a quarter as many 16x16 ones fit."""
    if asked is not None:
        return asked, ""
    if macroblocks(width, height, "4:4:4") <= block_limit(width, height):
        return "4:4:4", ""
    return "4:2:0", " (4:4:4 would exceed the block limit at this size)"


def _encode_error(name: str, error: ValueError, width: int, height: int, subsampling: str) -> CommandError:
    """The encoder's message, with what works when the macroblocks do not fit."""
    if macroblocks(width, height, subsampling) <= block_limit(width, height):
        return CommandError(f"{name}: {error}")
    # Sides that are multiples of 8 always fit: then 4:4:4 has as many blocks as the limit allows.
    fix = f"pad or crop the picture to sides that are multiples of 8, such as {_pad(width, height)}"
    if subsampling == "4:4:4" and macroblocks(width, height, "4:2:0") <= block_limit(width, height):
        fix = f"use --subsampling 4:2:0, or {fix}"
    return CommandError(f"{name}: {error}; {fix}")


def encode(args: argparse.Namespace) -> str:
    """The encode command; returns the line to print."""
    out = Path(args.output)
    refuse_same_file(args.output, args.input, *([args.previous] if args.previous is not None else []))
    rgb, width, height = _read_picture(args.input)
    previous = None
    if args.previous is not None:
        previous, pw, ph = _read_picture(args.previous)
        if (pw, ph) != (width, height):
            raise CommandError(
                f"{args.previous} is {pw}x{ph} but {args.input} is {width}x{height}; "
                "--previous must have the same size"
            )
    subsampling, chosen = choose_subsampling(width, height, args.subsampling)
    try:
        data = corvane.encode_frame(
            rgb,
            width,
            height,
            subsampling=subsampling,
            table_set=args.table_set,
            vq=args.vq,
            previous=previous,
        )
    except ValueError as e:
        raise _encode_error(args.input, e, width, height, subsampling) from None
    with replacing(out) as f:
        f.write(data)
    report = corvane.inspect_frame(data, width, height)
    return (
        f"wrote {args.output}: {width}x{height}, mode {frame_mode(data)}{chosen}, {len(data)} bytes; "
        f"{_block_summary(report['blocks'])}"
    )


# --- info ---------------------------------------------------------------------------


def info(args: argparse.Namespace) -> list[str]:
    """The info command of a frame; returns the lines to print."""
    [(name, data)] = read_frames([args.frame])
    width, height = args.size
    r = inspect_any_size(data, width, height)
    blocks = sum(r["blocks"].values())
    if r["end"] == "FRAME_END":
        end = "FRAME_END"
    elif r["end"] == "BLOCK_LIMIT":
        end = f"block limit, after {plural(blocks, 'block')}: {r['error']}"
    else:
        end = f"error: {r['error']}"
    extra = diagnosis(data, width, height, r) if r["end"] != "FRAME_END" else None
    if extra:
        end += f"; {extra}"
    stream = f"{r['bytes_used']} of {r['bytes_had']} bytes used ({r['bits_used']} bits)"
    if r["bytes_used"] > r["bytes_had"]:
        stream += "; ran past the end of the data, which reads as zero bits"
    return [
        f"{source_name(name)}: {len(data)} bytes, mode {r['mode'] or 'unknown'}, {width}x{height}",
        f"blocks: {blocks} ({_block_summary(r['blocks'])}), {r['positioned']} at explicit positions",
        f"end: {end}",
        f"stream: {stream}",
    ]


def run_info(args: argparse.Namespace) -> int:
    if args.frame != "-" and record.is_recording_file(args.frame):
        if args.size is not None:
            usage_error(args, "--size does not apply to a recording, which carries its sizes")
        return record.run_info(args)
    if args.size is None:
        usage_error(args, "a frame needs --size WIDTHxHEIGHT (a recording carries its sizes)")
    return run(lambda: info(args), source_name(args.frame))


# --- the parsers --------------------------------------------------------------------

_SIZE_HELP = "picture size in pixels; the frame does not carry it, and a wrong one scrambles the picture"


def _add_decode(commands: Any) -> None:
    p = commands.add_parser(
        "decode",
        help="decode frames to PNG, PPM or raw RGB",
        description="Decode one frame, or apply several in order onto one screen, and write the "
        "picture. The output's suffix picks the format: "
        ".png (needs Pillow: pip install 'corvane[image]'), .ppm, or .rgb/.raw for the packed "
        "RGB bytes. A frame does not carry its picture size: --size gives it, and a wrong size "
        "gives a scrambled picture or an error. A failing frame is reported with what the "
        "command can tell about it (truncated, meant for a larger picture, an image).",
    )
    p.add_argument(
        "frames",
        nargs="*",
        metavar="FRAME",
        help="file of one frame's raw bytes, - for stdin; several are applied in order",
    )
    p.add_argument("--size", type=parse_size, metavar="WIDTHxHEIGHT", help=_SIZE_HELP)
    p.add_argument(
        "--sample",
        nargs="?",
        const=corvane.SAMPLE_MODES[0],
        type=sample_mode,
        metavar="MODE",
        help="decode a frame that ships with corvane (1024x768) instead of FRAME; "
        f"MODE is {' or '.join(corvane.SAMPLE_MODES)} (default %(const)s)",
    )
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the picture to write, not a FRAME; a file there is replaced once the new one is whole",
    )
    p.set_defaults(parser=p, run=run_decode)


def _add_encode(commands: Any) -> None:
    p = commands.add_parser(
        "encode",
        help="encode a picture to one frame",
        description="Encode a picture (binary PPM, or any format Pillow reads: pip install "
        "'corvane[image]') to one frame, and print its size, mode and blocks of each kind. "
        "4:4:4 is the default, except at sizes whose sides are not multiples of 8 and whose "
        "8x8 blocks then exceed the block limit of a frame of that size (1366x768, for one): "
        "those are encoded in 4:2:0, and the summary line says so.",
    )
    p.add_argument("input", metavar="IN", help="the picture to encode")
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the frame to write, not IN or PREV; a file there is replaced once the new one is whole",
    )
    p.add_argument(
        "--subsampling",
        choices=tuple(MACROBLOCK_SIZES),
        help="default 4:4:4, or 4:2:0 where 4:4:4 does not fit (see above); "
        "4:4:4 given here at such a size is an error",
    )
    p.add_argument(
        "--table-set",
        type=int,
        choices=(0, 2),
        default=0,
        help="quantisation tables: 0 fine, 2 coarse (default %(default)s)",
    )
    p.add_argument("--no-vq", dest="vq", action="store_false", help="DCT blocks only, no VQ blocks (4:4:4)")
    p.add_argument(
        "--previous",
        metavar="PREV",
        help="the picture the viewer already shows (same size): only changed blocks are written",
    )
    p.set_defaults(parser=p, run=lambda args: run(lambda: encode(args), args.input))


def _add_info(commands: Any) -> None:
    p = commands.add_parser(
        "info",
        help="describe a frame or a recording without decoding a picture",
        description="Describe one frame: its mode, the blocks of each kind and how many carry "
        "explicit positions, how it ends (FRAME_END, the block limit or an error) and how much "
        "of its data the stream used. The size sets the block limit only, and no picture is "
        "made, so any size can be described. A recording is described by its duration, "
        "frames, sizes and keyframes, and needs no --size.",
    )
    p.add_argument(
        "frame", metavar="FRAME", help="file of one frame's raw bytes, - for stdin; or a recording"
    )
    p.add_argument(
        "--size",
        type=parse_size,
        metavar="WIDTHxHEIGHT",
        help="picture size in pixels, needed for a frame: the frame does not carry it (a recording does)",
    )
    p.set_defaults(parser=p, run=run_info)


def register(commands: Any) -> None:
    """Add decode, encode and info to the `corvane` command."""
    _add_decode(commands)
    _add_encode(commands)
    _add_info(commands)
