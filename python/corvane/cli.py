"""The `corvane` command (also `python -m corvane`).

    corvane decode FRAME [FRAME ...] --size WIDTHxHEIGHT -o OUT.png
    corvane decode --sample [4:4:4|4:2:0] -o OUT.png

FRAME is a file holding the raw bytes of one captured frame ("-" reads
standard input, once at most). Several frames are applied in order onto one
`Screen`, a line for each saying which rectangles it changed, and the final
picture is written. The output's suffix picks its format: .png (needs Pillow),
.ppm (binary PPM) or .rgb/.raw (the packed RGB bytes as they are).

Exit status: 0 when the picture was written, 1 when a frame could not be
decoded or a file could not be read or written (one line on standard error,
and no picture is written), 2 for a usage error.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

import corvane

_MODES = {0x01A6: "4:2:0", 0x01BC: "4:4:4"}
_FORMATS = {".png": "PNG", ".ppm": "PPM", ".rgb": "RGB", ".raw": "RGB"}


class CommandError(Exception):
    """A failure that the command reports in one line and exit status 1."""


def parse_size(text: str) -> tuple[int, int]:
    """Parse "WIDTHxHEIGHT" into (width, height), both decimal and not negative."""
    m = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, e.g. 1024x768")
    return int(m[1]), int(m[2])


def frame_mode(codec_data: bytes) -> str:
    """The subsampling mode named by a frame's header, "4:2:0" or "4:4:4",
    or "unknown" (the decoder then says why)."""
    if len(codec_data) < 4:
        return "unknown"
    return _MODES.get(int.from_bytes(codec_data[2:4], "big"), "unknown")


def _output_format(path: Path) -> str:
    fmt = _FORMATS.get(path.suffix.lower())
    if fmt is None:
        raise CommandError(f"{path}: unknown output format; name it .png, .ppm, .rgb or .raw")
    return fmt


def write_picture(path: Path, rgb: bytes, width: int, height: int) -> None:
    """Write packed RGB in the format that the path's suffix names."""
    fmt = _output_format(path)
    if fmt == "PNG":
        try:
            from PIL import Image
        except ImportError:
            raise CommandError(
                "writing PNG needs Pillow: pip install 'corvane[image]' (or name the output .ppm or .rgb)"
            ) from None
        if width == 0 or height == 0:
            raise CommandError(f"{path}: a PNG cannot hold an empty {width}x{height} picture")
        Image.frombytes("RGB", (width, height), rgb).save(path, "PNG")
    elif fmt == "PPM":
        path.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + rgb)
    else:
        path.write_bytes(rgb)


def _read_frame(name: str) -> bytes:
    if name == "-":
        return sys.stdin.buffer.read()
    return Path(name).read_bytes()


def _source(name: str) -> str:
    return "standard input" if name == "-" else name


def decode(args: argparse.Namespace) -> str:
    """The decode command of one frame or a sample; returns the line to print."""
    out = Path(args.output)
    _output_format(out)  # an unknown suffix fails before any work
    if args.sample is not None:
        data, width, height = corvane.sample_frame(args.sample)
        source = f"sample frame {args.sample}"
    else:
        data = _read_frame(args.frames[0])
        width, height = args.size
        source = _source(args.frames[0])
    rgb = corvane.decode_frame(data, width, height)
    write_picture(out, rgb, width, height)
    return f"wrote {out}: {width}x{height}, mode {frame_mode(data)}, from {source} ({len(data)} bytes)"


def damage_line(
    name: str, data: bytes, damage: list[tuple[int, int, int, int]], screen: corvane.Screen
) -> str:
    """The line that says what one applied frame changed. The rectangles of a
    frame never overlap, so the area is their sum."""
    area = sum(w * h for _, _, w, h in damage)
    share = 100 * area / (screen.width * screen.height)
    count = f"{len(damage)} rectangle{'' if len(damage) == 1 else 's'}"
    rects = ", ".join(f"({x}, {y}, {w}, {h})" for x, y, w, h in damage)
    return (
        f"{_source(name)}: mode {frame_mode(data)}, {len(data)} bytes: {count} [{rects}], "
        f"{area} pixels ({share:.2f}%)"
    )


def decode_sequence(args: argparse.Namespace) -> str:
    """The decode command of several frames, applied in order onto one Screen.
    Prints a line per frame and returns the last line; writes nothing unless
    every frame applies."""
    out = Path(args.output)
    _output_format(out)
    width, height = args.size
    frames = [(name, _read_frame(name)) for name in args.frames]  # every file, before any work
    try:
        screen = corvane.Screen(width, height)
    except (ValueError, MemoryError) as e:
        raise CommandError(f"cannot decode a {width}x{height} picture: {e}") from None
    for name, data in frames:
        try:
            damage = screen.apply(data)
        except ValueError as e:
            raise CommandError(f"{name}: {e}") from None
        except (KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException as e:  # the decoder's internal fault; its report is already on stderr
            raise CommandError(f"{name}: internal fault in the decoder: {e}") from None
        print(damage_line(name, data, damage, screen), flush=True)
    write_picture(out, screen.tobytes(), width, height)
    total = sum(len(data) for _, data in frames)
    return f"wrote {out}: {width}x{height}, from {len(frames)} frames ({total} bytes)"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="corvane", description="Decode remote-console video frames to pictures."
    )
    parser.add_argument(
        "--version",
        action="version",
        version=f"corvane {corvane.__version__} ({corvane.decoder_version()})",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    dec = commands.add_parser(
        "decode",
        help="decode frames to PNG, PPM or raw RGB",
        description="Decode one frame, or apply several in order onto one screen, and write the "
        "picture. The output's suffix picks the format: "
        ".png (needs Pillow: pip install 'corvane[image]'), .ppm, or .rgb/.raw for the packed "
        "RGB bytes.",
    )
    dec.add_argument(
        "frames",
        nargs="*",
        metavar="FRAME",
        help="file of one frame's raw bytes, - for stdin; several are applied in order",
    )
    dec.add_argument("--size", type=parse_size, metavar="WIDTHxHEIGHT", help="picture size in pixels")
    dec.add_argument(
        "--sample",
        nargs="?",
        const=corvane.SAMPLE_MODES[0],
        choices=corvane.SAMPLE_MODES,
        metavar="MODE",
        help="decode a frame that ships with corvane (1024x768) instead of FRAME; "
        f"MODE is {' or '.join(corvane.SAMPLE_MODES)} (default %(const)s)",
    )
    dec.add_argument("-o", "--output", required=True, metavar="OUT", help="the picture to write")
    dec.set_defaults(parser=dec)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    parser = args.parser  # usage errors show the decode command's usage
    if args.sample is not None and args.frames:
        parser.error("give FRAME or --sample, not both")
    if args.sample is None:
        if not args.frames:
            parser.error("give FRAME (with --size) or --sample")
        if args.size is None:
            parser.error("FRAME needs --size WIDTHxHEIGHT")
        if args.frames.count("-") > 1:
            parser.error("standard input (-) can be read once only")
    elif args.size is not None:
        parser.error("--size does not apply to --sample")
    try:
        print(decode_sequence(args) if len(args.frames) > 1 else decode(args))
    except CommandError as e:
        return _fail(str(e))
    except ValueError as e:  # the decoder's messages, and Pillow's
        source = args.frames[0] if args.sample is None else f"sample frame {args.sample}"
        return _fail(f"{source}: {e}")
    except (OverflowError, MemoryError) as e:
        return _fail(f"cannot decode a {args.size[0]}x{args.size[1]} picture: {str(e) or 'out of memory'}")
    except OSError as e:
        name = f"{e.filename}: " if e.filename else ""
        return _fail(f"{name}{e.strerror or e}")
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # the decoder's internal fault; its report is already on stderr
        return _fail(f"internal fault in the decoder: {e}")
    return 0


def _fail(message: str) -> int:
    print(f"corvane: error: {message}", file=sys.stderr)
    return 1
