"""The `corvane` command (also `python -m corvane`).

    corvane decode FRAME [FRAME ...] --size WIDTHxHEIGHT -o OUT.png
    corvane decode --sample [4:4:4|4:2:0] -o OUT.png
    corvane encode IN.png -o OUT.frame [--subsampling 4:2:0] [--table-set 2] [--no-vq]
                   [--previous PREV.png]
    corvane info FRAME --size WIDTHxHEIGHT

FRAME is a file holding the raw bytes of one captured frame ("-" reads
standard input, once at most). Several frames are applied in order onto one
`Screen`, a line for each saying which rectangles it changed, and the final
picture is written. The output's suffix picks its format: .png (needs Pillow),
.ppm (binary PPM) or .rgb/.raw (the packed RGB bytes as they are).

`encode` reads any picture Pillow reads and writes one frame of it; `info`
describes a frame (mode, blocks of each kind, how it ends, the stream it used)
without decoding a picture.

Exit status: 0 when the picture, frame or description was written, 1 when a
frame could not be decoded or encoded or a file could not be read or written
(one line on standard error, and no picture is written), 2 for a usage error.
A frame that does not decode is described by `info` with status 0.
"""

from __future__ import annotations

import argparse
import re
import sys
from collections.abc import Callable
from pathlib import Path

import corvane

from . import _serve_cli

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


def _read_picture(path: str) -> tuple[bytes, int, int]:
    """Packed RGB and the size of a picture file in any format Pillow reads."""
    try:
        from PIL import Image
    except ImportError:
        raise CommandError("reading pictures needs Pillow: pip install 'corvane[image]'") from None
    with Image.open(path) as im:
        rgb = im.convert("RGB")
        return rgb.tobytes(), rgb.width, rgb.height


def _block_summary(blocks: dict[str, int]) -> str:
    """The block codes that occur with their counts, in code order: "DCT 40, VQ_ONE 8"."""
    return ", ".join(f"{name} {n}" for name, n in blocks.items() if n) or "no blocks"


def encode(args: argparse.Namespace) -> str:
    """The encode command; returns the line to print."""
    rgb, width, height = _read_picture(args.input)
    previous = None
    if args.previous is not None:
        previous, pw, ph = _read_picture(args.previous)
        if (pw, ph) != (width, height):
            raise CommandError(
                f"{args.previous} is {pw}x{ph} but {args.input} is {width}x{height}; "
                "--previous must have the same size"
            )
    data = corvane.encode_frame(
        rgb,
        width,
        height,
        subsampling=args.subsampling,
        table_set=args.table_set,
        vq=args.vq,
        previous=previous,
    )
    Path(args.output).write_bytes(data)
    info = corvane.inspect_frame(data, width, height)
    return (
        f"wrote {args.output}: {width}x{height}, mode {frame_mode(data)}, {len(data)} bytes; "
        f"{_block_summary(info['blocks'])}"
    )


def info(args: argparse.Namespace) -> list[str]:
    """The info command; returns the lines to print."""
    data = _read_frame(args.frame)
    width, height = args.size
    source = "standard input" if args.frame == "-" else args.frame
    r = corvane.inspect_frame(data, width, height)
    blocks = sum(r["blocks"].values())
    if r["end"] == "FRAME_END":
        end = "FRAME_END"
    elif r["end"] == "BLOCK_LIMIT":
        end = f"block limit, after {blocks} blocks: {r['error']}"
    else:
        end = f"error: {r['error']}"
    stream = f"{r['bytes_used']} of {r['bytes_had']} bytes used ({r['bits_used']} bits)"
    if r["bytes_used"] > r["bytes_had"]:
        stream += "; ran past the end of the data, which reads as zero bits"
    return [
        f"{source}: {len(data)} bytes, mode {r['mode'] or 'unknown'}, {width}x{height}",
        f"blocks: {blocks} ({_block_summary(r['blocks'])}), {r['positioned']} at explicit positions",
        f"end: {end}",
        f"stream: {stream}",
    ]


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
        prog="corvane", description="Decode, encode and inspect remote-console video frames."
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

    enc = commands.add_parser(
        "encode",
        help="encode a picture to one frame",
        description="Encode a picture (any format Pillow reads: pip install 'corvane[image]') to "
        "one frame, and print its size, mode and blocks of each kind.",
    )
    enc.add_argument("input", metavar="IN", help="the picture to encode")
    enc.add_argument("-o", "--output", required=True, metavar="OUT", help="the frame to write")
    enc.add_argument("--subsampling", choices=("4:4:4", "4:2:0"), default="4:4:4", help="default %(default)s")
    enc.add_argument(
        "--table-set",
        type=int,
        choices=(0, 2),
        default=0,
        help="quantisation tables: 0 fine, 2 coarse (default %(default)s)",
    )
    enc.add_argument("--no-vq", dest="vq", action="store_false", help="DCT blocks only, no VQ blocks (4:4:4)")
    enc.add_argument(
        "--previous",
        metavar="PREV",
        help="the picture the viewer already shows (same size): only changed blocks are written",
    )
    enc.set_defaults(parser=enc)

    inf = commands.add_parser(
        "info",
        help="describe a frame without decoding a picture",
        description="Describe one frame: its mode, the blocks of each kind and how many carry "
        "explicit positions, how it ends (FRAME_END, the block limit or an error) and how much "
        "of its data the stream used.",
    )
    inf.add_argument("frame", metavar="FRAME", help="file of one frame's raw bytes, - for stdin")
    inf.add_argument(
        "--size", type=parse_size, required=True, metavar="WIDTHxHEIGHT", help="picture size in pixels"
    )
    inf.set_defaults(parser=inf)
    _serve_cli.add_parser(commands, parse_size)
    return parser


def _run(
    body: Callable[[], str | list[str]],
    source: str,
    *,
    too_large: str | None = None,
    fault: str = "internal fault",
) -> int:
    """Runs a command, printing its lines; every failure becomes one line and
    status 1. `source` names the input in the messages of a frame or picture
    that cannot be handled, `too_large` (if given) those of a picture that
    cannot be allocated."""
    try:
        lines = body()
    except CommandError as e:
        return _fail(str(e))
    except ValueError as e:  # the decoder's, encoder's and inspector's messages, and Pillow's
        return _fail(f"{source}: {e}")
    except (OverflowError, MemoryError) as e:
        return _fail(f"{too_large or source}: {str(e) or 'out of memory'}")
    except OSError as e:
        name = f"{e.filename}: " if e.filename else ""
        return _fail(f"{name}{e.strerror or e}")
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # the core's internal fault; its report is already on stderr
        return _fail(f"{fault}: {e}")
    print("\n".join([lines] if isinstance(lines, str) else lines))
    return 0


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "encode":
        return _run(lambda: encode(args), args.input)
    if args.command == "info":
        return _run(lambda: info(args), _source(args.frame))
    if args.command == "serve":
        return _serve_cli.run(args)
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
    if args.sample is None:
        source = args.frames[0]
        too_large = "cannot decode a {}x{} picture".format(*args.size)
    else:
        source, too_large = f"sample frame {args.sample}", None
    return _run(
        lambda: decode_sequence(args) if len(args.frames) > 1 else decode(args),
        source,
        too_large=too_large,
        fault="internal fault in the decoder",
    )


def _fail(message: str) -> int:
    print(f"corvane: error: {message}", file=sys.stderr)
    return 1
