"""The `corvane` command (also `python -m corvane`).

    corvane decode FRAME [FRAME ...] --size WIDTHxHEIGHT -o OUT.png
    corvane decode --sample [4:4:4|4:2:0] -o OUT.png
    corvane encode IN.png -o OUT.frame [--subsampling 4:2:0] [--table-set 2] [--no-vq]
                   [--previous PREV.png]
    corvane info FRAME --size WIDTHxHEIGHT
    corvane pack | info REC | snapshot | export    recordings: see corvane._record_cli

FRAME is a file holding the raw bytes of one captured frame ("-" reads
standard input, once at most). A frame does not carry its picture size, so
--size gives it. Several frames are applied in order onto one `Screen`, a line
for each saying which rectangles it changed, and the final picture is written.
The output's suffix picks its format: .png (needs Pillow), .ppm (binary PPM) or
.rgb/.raw (the packed RGB bytes as they are).

`encode` reads binary PPM itself and any other picture Pillow reads, and writes
one frame of it; `info` describes a frame (mode, blocks of each kind, how it
ends, the stream it used) without decoding a picture.

An output is written to a temporary file beside it and renamed into place, so
a command that fails leaves an existing file as it was; an output that is one
of the command's inputs is refused.

Exit status: 0 when the picture, frame or description was written, 1 when a
frame could not be decoded or encoded or a file could not be read or written
(one line on standard error, and no picture is written), 2 for a usage error.
A frame that does not decode is described by `info` with status 0.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import secrets
import stat
import sys
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any, BinaryIO

import corvane

from . import _record_cli, _serve_cli

_MODES = {0x01A6: "4:2:0", 0x01BC: "4:4:4"}
_FORMATS = {".png": "PNG", ".ppm": "PPM", ".rgb": "RGB", ".raw": "RGB"}
# Macroblock side in pixels of each subsampling.
_MACROBLOCK = {"4:4:4": 8, "4:2:0": 16}
# Files that people give as frames by mistake. The first two bytes of a frame
# are not read, so only a signature longer than that is evidence; BMP's "BM"
# is checked with the size of the header that follows it.
_IMAGE_SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", "PNG"),
    (b"\xff\xd8\xff", "JPEG"),
    (b"GIF87a", "GIF"),
    (b"GIF89a", "GIF"),
)
_BMP_HEADER_SIZES = (12, 40, 52, 56, 64, 108, 124)
# Walks of inspect_frame up to this many blocks are done as they are: at about
# 1.3 us per block that is about a second. Beyond it the block limit is only
# reached in the zero bits past the data, whose blocks are counted, not walked.
_EXACT_WALK = 1 << 20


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


def block_limit(width: int, height: int) -> int:
    """The most blocks a frame of width x height may hold before its end code."""
    return max(4096, width * height // 64)


def macroblocks(width: int, height: int, subsampling: str) -> int:
    """The macroblocks that cover a width x height picture in a subsampling."""
    side = _MACROBLOCK[subsampling]
    return -(-width // side) * -(-height // side)


def _check_size(width: int, height: int) -> None:
    """Refuse a picture of more bytes than a process can address, before the
    decoder gets it (which reports it as an internal fault)."""
    size = 3 * width * height
    if size > sys.maxsize:
        raise CommandError(
            f"cannot decode a {width}x{height} picture: it needs {size:,} bytes, "
            "more than this process can address"
        )


def image_kind(data: bytes) -> str | None:
    """The kind of image ("PNG", "JPEG", "GIF", "BMP") whose file the bytes begin as, or None."""
    for signature, kind in _IMAGE_SIGNATURES:
        if data.startswith(signature):
            return kind
    if data[:2] == b"BM" and int.from_bytes(data[14:18], "little") in _BMP_HEADER_SIZES:
        return "BMP"
    return None


def inspect_any_size(
    data: bytes, width: int, height: int, exact_walk: int = _EXACT_WALK
) -> Mapping[str, Any]:
    """What `corvane.inspect_frame(data, width, height)` returns, for any size.

    The walk depends on the size only through the block limit. Where that
    limit is above `exact_walk` and above what the data can hold, the frame is
    walked at a smaller limit: if it ends there, it ends the same way at the
    real one. If not, it reads zero bits to the limit: every block starts with
    a 4-bit code, so the blocks from number 2 * bytes + 1 on start past the
    data, and zero bits decode as DCT blocks of a fixed length (a code of
    0000 and all-zero Huffman codes), which are counted to the real limit
    instead of walked. This also describes frames at sizes no picture can have."""
    limit = block_limit(width, height)
    base = max(4096, 2 * max(0, len(data) - 4) + 2)
    if limit <= max(exact_walk, base):
        if max(width, height) >= 1 << 64:  # not a size_t; 4096 blocks at most, as limit * 64 x 1
            return corvane.inspect_frame(data, limit * 64, 1)
        return corvane.inspect_frame(data, width, height)
    first = corvane.inspect_frame(data, base * 64, 1)
    if first["end"] != "BLOCK_LIMIT":
        return first
    second = corvane.inspect_frame(data, (base + 1) * 64, 1)  # one zero block more
    more = limit - base
    blocks = {name: n + more * (second["blocks"][name] - n) for name, n in first["blocks"].items()}
    bits = first["bits_used"] + more * (second["bits_used"] - first["bits_used"])
    return {**first, "blocks": blocks, "bits_used": bits, "bytes_used": -(-bits // 8)}


def diagnosis(data: bytes, width: int, height: int, report: Mapping[str, Any] | None = None) -> str | None:
    """What the command can say about a frame that does not decode beyond the
    decoder's message: an image given as a frame, data that ends before the
    frame does, or a frame for a larger picture. `report` is the frame's
    `inspect_any_size` at this size, if the caller has it."""
    kind = image_kind(data)
    if kind is not None:
        return f"this is a {kind} image, not a frame; corvane encode makes a frame of a picture"
    r = report or inspect_any_size(data, width, height)
    if r["end"] == "FRAME_END":
        return None
    if r["bytes_used"] > r["bytes_had"]:
        # The 4-byte header is counted in, so that the numbers are the file's.
        return (
            f"the data ends after {len(data)} bytes with the frame unfinished "
            f"(the decoder read zero bits on to byte {r['bytes_used'] + 4}): truncated?"
        )
    if r["end"] != "BLOCK_LIMIT":
        return None
    limit = block_limit(width, height)
    # The whole frame, walked at a block limit that its data cannot reach.
    whole = corvane.inspect_frame(data, max(4096, 2 * r["bytes_had"] + 2) * 64, 1)
    if whole["end"] == "FRAME_END":
        found = (
            f"the frame holds {sum(whole['blocks'].values())} blocks, "
            f"more than the {limit} a {width}x{height} picture may hold"
        )
    else:
        found = (
            f"the {limit} blocks a {width}x{height} picture may hold ended with "
            f"{r['bytes_had'] - r['bytes_used']} of the frame's {r['bytes_had']} bytes left"
        )
    return f"{found}: a frame does not carry its size; is --size right?"


def _with_diagnosis(name: str, error: ValueError, data: bytes, width: int, height: int) -> CommandError:
    extra = diagnosis(data, width, height)
    return CommandError(f"{_source(name)}: {error}" + (f"; {extra}" if extra else ""))


def _refuse_overwriting(out: Path, inputs: list[str]) -> None:
    """Refuse an output that is the same file as an input: writing it would
    destroy the input before or while it is read."""
    if not out.exists():
        return
    for name in inputs:
        if name != "-" and os.path.exists(name) and os.path.samefile(out, name):
            raise CommandError(f"{out} is also the input {name}; name another output, or it would be lost")


@contextlib.contextmanager
def _replacing(path: Path) -> Iterator[BinaryIO]:
    """A file to write `path`'s new content to. It is a temporary file in the
    same folder, renamed over `path` when the block ends without error and
    removed otherwise, so a failure halfway leaves the old file whole. The new
    file gets the old one's permissions, or those of a file made anew. A
    device or a pipe is written as it is."""
    target = Path(os.path.realpath(path))  # through a symlink, to the file it names
    try:
        st = target.stat()
    except FileNotFoundError:
        mode = None
    else:
        if not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode):
            with open(target, "wb") as f:
                yield f
            return
        mode = stat.S_IMODE(st.st_mode)
    while True:
        temp = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)  # the umask applies
            break
        except FileExistsError:
            continue
        except OSError as e:  # name the output, not the temporary file
            raise OSError(e.errno, e.strerror, str(path)) from None
    try:
        with open(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        if isinstance(e, OSError) and e.filename == str(temp):  # name the output instead
            raise OSError(e.errno, e.strerror, str(path)) from None
        raise


def sample_mode(text: str) -> str:
    """The mode that --sample takes; anything else, a frame's file name most
    often, is refused with what it wants instead."""
    if text in corvane.SAMPLE_MODES:
        return text
    raise argparse.ArgumentTypeError(
        f"takes a mode, {' or '.join(corvane.SAMPLE_MODES)}, not {text!r}: it decodes a frame that "
        "ships with corvane; to decode a file, give it as FRAME with --size WIDTHxHEIGHT"
    )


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
        image = Image.frombytes("RGB", (width, height), rgb)
        with _replacing(path) as f:
            image.save(f, "PNG")
    else:
        with _replacing(path) as f:
            if fmt == "PPM":
                f.write(b"P6\n%d %d\n255\n" % (width, height))
            f.write(rgb)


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
        width, height = args.size
        _check_size(width, height)
        _refuse_overwriting(out, args.frames)
        data = _read_frame(args.frames[0])
        source = _source(args.frames[0])
    try:
        rgb = corvane.decode_frame(data, width, height)
    except ValueError as e:
        raise _with_diagnosis(source, e, data, width, height) from None
    write_picture(out, rgb, width, height)
    return f"wrote {out}: {width}x{height}, mode {frame_mode(data)}, from {source} ({len(data)} bytes)"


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


def _pad8(width: int, height: int) -> str:
    return f"{-(-width // 8) * 8}x{-(-height // 8) * 8}"


def choose_subsampling(width: int, height: int, asked: str | None) -> tuple[str, str]:
    """The subsampling to encode a width x height picture in, and a note for the
    summary line when it was chosen for the user. Unasked, it is 4:4:4 where
    its macroblocks fit the block limit and 4:2:0 where they do not: sides that
    are not multiples of 8 can give more 8x8 blocks than width * height / 64
    (1366x768 has 16416, the limit is 16392); a quarter as many 16x16 ones fit."""
    if asked is not None:
        return asked, ""
    if macroblocks(width, height, "4:4:4") <= block_limit(width, height):
        return "4:4:4", ""
    return "4:2:0", " (4:4:4 would exceed the block limit at this size)"


def _encode_error(name: str, error: ValueError, width: int, height: int, subsampling: str) -> CommandError:
    """The encoder's message, with what works when the macroblocks do not fit."""
    if macroblocks(width, height, subsampling) <= block_limit(width, height):
        return CommandError(f"{name}: {error}")
    # Sides that are multiples of 8 always fit: then 4:4:4 has width * height / 64 blocks.
    fix = f"pad or crop the picture to sides that are multiples of 8, such as {_pad8(width, height)}"
    if subsampling == "4:4:4" and macroblocks(width, height, "4:2:0") <= block_limit(width, height):
        fix = f"use --subsampling 4:2:0, or {fix}"
    return CommandError(f"{name}: {error}; {fix}")


def encode(args: argparse.Namespace) -> str:
    """The encode command; returns the line to print."""
    out = Path(args.output)
    _refuse_overwriting(out, [args.input] + ([args.previous] if args.previous is not None else []))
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
    with _replacing(out) as f:
        f.write(data)
    info = corvane.inspect_frame(data, width, height)
    return (
        f"wrote {args.output}: {width}x{height}, mode {frame_mode(data)}{chosen}, {len(data)} bytes; "
        f"{_block_summary(info['blocks'])}"
    )


def info(args: argparse.Namespace) -> list[str]:
    """The info command; returns the lines to print."""
    data = _read_frame(args.frame)
    width, height = args.size
    source = "standard input" if args.frame == "-" else args.frame
    r = inspect_any_size(data, width, height)
    blocks = sum(r["blocks"].values())
    if r["end"] == "FRAME_END":
        end = "FRAME_END"
    elif r["end"] == "BLOCK_LIMIT":
        end = f"block limit, after {blocks} blocks: {r['error']}"
    else:
        end = f"error: {r['error']}"
    extra = diagnosis(data, width, height, r) if r["end"] != "FRAME_END" else None
    if extra:
        end += f"; {extra}"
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
    _refuse_overwriting(out, args.frames)
    frames = [(name, _read_frame(name)) for name in args.frames]  # every file, before any work
    try:
        screen = corvane.Screen(width, height)
    except (ValueError, MemoryError) as e:
        raise CommandError(f"cannot decode a {width}x{height} picture: {e}") from None
    for name, data in frames:
        try:
            damage = screen.apply(data)
        except ValueError as e:
            raise _with_diagnosis(name, e, data, width, height) from None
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
        "RGB bytes. A frame does not carry its picture size: --size gives it, and a wrong size "
        "gives a scrambled picture or an error. A failing frame is reported with what the "
        "command can tell about it (truncated, meant for a larger picture, an image).",
    )
    dec.add_argument(
        "frames",
        nargs="*",
        metavar="FRAME",
        help="file of one frame's raw bytes, - for stdin; several are applied in order",
    )
    dec.add_argument(
        "--size",
        type=parse_size,
        metavar="WIDTHxHEIGHT",
        help="picture size in pixels; the frame does not carry it, and a wrong one scrambles the picture",
    )
    dec.add_argument(
        "--sample",
        nargs="?",
        const=corvane.SAMPLE_MODES[0],
        type=sample_mode,
        metavar="MODE",
        help="decode a frame that ships with corvane (1024x768) instead of FRAME; "
        f"MODE is {' or '.join(corvane.SAMPLE_MODES)} (default %(const)s)",
    )
    dec.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the picture to write, not a FRAME; a file there is replaced once the new one is whole",
    )
    dec.set_defaults(parser=dec)

    enc = commands.add_parser(
        "encode",
        help="encode a picture to one frame",
        description="Encode a picture (binary PPM, or any format Pillow reads: pip install "
        "'corvane[image]') to one frame, and print its size, mode and blocks of each kind. "
        "4:4:4 is the default, except at sizes whose sides are not multiples of 8 and whose "
        "8x8 blocks then exceed the block limit of a frame, max(4096, width * height / 64) "
        "(1366x768, for one): those are encoded in 4:2:0, and the summary line says so.",
    )
    enc.add_argument("input", metavar="IN", help="the picture to encode")
    enc.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the frame to write, not IN or PREV; a file there is replaced once the new one is whole",
    )
    enc.add_argument(
        "--subsampling",
        choices=("4:4:4", "4:2:0"),
        help="default 4:4:4, or 4:2:0 where 4:4:4 does not fit (see above); "
        "4:4:4 given here at such a size is an error",
    )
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
        "of its data the stream used. The size sets the block limit only, and no picture is "
        "made, so any size can be described.",
    )
    inf.add_argument("frame", metavar="FRAME", help="file of one frame's raw bytes, - for stdin")
    inf.add_argument(
        "--size",
        type=parse_size,
        metavar="WIDTHxHEIGHT",
        help="picture size in pixels of a frame; the frame does not carry it (a recording does)",
    )
    inf.set_defaults(parser=inf)
    _record_cli.add_commands(commands)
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
    if args.command in _record_cli.COMMANDS:
        return _record_cli.run(args)
    if args.command == "info":
        if args.frame != "-" and _record_cli.is_recording(args.frame):
            return _record_cli.run_info(args)
        if args.size is None:
            args.parser.error("the following arguments are required: --size")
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
