"""What every `corvane` command shares: the parser class, the one-line
errors and exit statuses, sizes and times as arguments, output formats,
replacing files safely, refusing an output that is an input, and the hints
for a frame that does not decode."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import re
import stat
import sys
import tempfile
from collections.abc import Buffer, Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, BinaryIO, NoReturn

import corvane
from corvane._codec import MACROBLOCK_SIZES, MIN_BLOCK_LIMIT, MODES, block_limit

#: Exit status of a command stopped by Ctrl-C (128 + SIGINT), as shells report it.
INTERRUPTED = 130


class CommandError(Exception):
    """A failure that the command reports in one line and exit status 1."""


def fail(message: str) -> int:
    """Print the one line of a failure and return its exit status, 1."""
    print(f"corvane: error: {message}", file=sys.stderr)
    return 1


def say(line: str) -> None:
    """Print a line to standard output. A reader that has gone (``| head -1``)
    does not stop the command: what is left to print is dropped, and the
    files the command writes are still written."""
    try:
        print(line, flush=True)
    except BrokenPipeError:
        # Further writes, and the flush at exit, go nowhere instead of failing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


# --- the parser ---------------------------------------------------------------------

# An option that would take a password on the command line, where other users
# (ps) and the shell's history see it. --password-file is the one that is meant.
_PASSWORD_OPTION = re.compile(r"--?(?:vnc[-_]?)?(?:pass|passwd|password|passphrase|pwd|pw)(?:[-_]?word)?")

PASSWORD_HINT = (
    "give the password in a file (--password-file FILE, its first line) or in the "
    "environment variable CORVANE_VNC_PASSWORD"
)


class Parser(argparse.ArgumentParser):
    """The parser of `corvane` and of each of its commands. Options are never
    abbreviated: `--pass` is no `--password-file`, and a later option cannot
    change what an abbreviation in a script means."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)


def refuse_password_options(argv: Sequence[str]) -> str | None:
    """The message for a command line that carries a password option, without
    its value; None when it has none. Arguments after "--" are file names."""
    for arg in argv:
        if arg == "--":
            return None
        name = arg.split("=", 1)[0]
        if _PASSWORD_OPTION.fullmatch(name.lower()):
            return (
                f"{name} is not an option: a password on the command line is seen by other users "
                f"and kept in the shell's history; {PASSWORD_HINT}"
            )
    return None


# --- arguments ----------------------------------------------------------------------


def parse_size(text: str) -> tuple[int, int]:
    """Parse "WIDTHxHEIGHT" into (width, height), both decimal and not negative."""
    m = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, e.g. 1024x768")
    return int(m[1]), int(m[2])


def seconds(text: str) -> float:
    """A time in seconds from 0 up."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds from 0 up")
    return value


def positive(text: str) -> float:
    """A finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number above 0")
    return value


def plural(n: int, noun: str) -> str:
    """ "1 frame", "2 frames"."""
    return f"{n} {noun}{'' if n == 1 else 's'}"


def source_name(name: str) -> str:
    """How the messages name an input file ("-" is standard input)."""
    return "standard input" if name == "-" else name


# --- running a command --------------------------------------------------------------


def run(
    body: Callable[[], str | list[str]],
    source: str,
    *,
    too_large: str | None = None,
    fault: str = "internal fault",
) -> int:
    """Run a command body and print its lines; every failure becomes one line
    and status 1. `source` names the input in the messages of a frame or
    picture that cannot be handled, `too_large` (if given) those of a picture
    that cannot be allocated."""
    try:
        lines = body()
    except CommandError as e:
        return fail(str(e))
    except ValueError as e:  # the decoder's, encoder's and inspector's messages, and Pillow's
        return fail(f"{source}: {e}")
    except (OverflowError, MemoryError) as e:
        return fail(f"{too_large or source}: {str(e) or 'out of memory'}")
    except OSError as e:
        name = f"{e.filename}: " if e.filename else ""
        return fail(f"{name}{e.strerror or e}")
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # the core's internal fault; its report is already on stderr
        return fail(f"{fault}: {e}")
    for line in [lines] if isinstance(lines, str) else lines:
        say(line)
    return 0


def needs_extra(body: Callable[[], str | list[str]]) -> Callable[[], str | list[str]]:
    """`body`, with a missing optional library reported as a one-line error."""

    def wrapped() -> str | list[str]:
        try:
            return body()
        except ImportError as e:
            raise CommandError(str(e)) from None

    return wrapped


def usage_error(args: argparse.Namespace, message: str) -> NoReturn:
    """Exit with status 2 and the usage of the command that `args` came from."""
    parser: argparse.ArgumentParser = args.parser
    parser.error(message)


# --- outputs ------------------------------------------------------------------------

#: Picture formats by output suffix.
PICTURE_FORMATS = {".png": "PNG", ".ppm": "PPM", ".rgb": "RGB", ".raw": "RGB"}


def picture_format(path: Path) -> str:
    """The picture format that an output's suffix names; CommandError for another suffix."""
    fmt = PICTURE_FORMATS.get(path.suffix.lower())
    if fmt is None:
        raise CommandError(f"{path}: unknown output format; name it .png, .ppm, .rgb or .raw")
    return fmt


def refuse_same_file(output: str | os.PathLike[str], *inputs: str | os.PathLike[str]) -> None:
    """Refuse an output that is the same file as an input, by another name or
    a link too: writing it would destroy the input before or while it is read.
    Call it before the output is opened for writing."""
    if not os.path.exists(output):
        return
    for name in inputs:
        if os.fspath(name) != "-" and os.path.exists(name) and os.path.samefile(output, name):
            raise CommandError(f"{output} is also the input {name}; name another output, or it would be lost")


def _temp_beside(target: Path) -> Path:
    """A new, empty file of `target`'s own name in a new hidden folder beside
    it: on the same file system, so that it renames into place, and named as
    the target for writers that pick a format by the suffix and progress bars
    that show the name."""
    folder = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent))
    temp = folder / target.name
    try:
        os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))  # the umask applies
    except BaseException:
        folder.rmdir()
        raise
    return temp


@contextlib.contextmanager
def replace_file(path: str | os.PathLike[str]) -> Iterator[Path]:
    """A path to write `path`'s new content to: a temporary file beside it
    (in a hidden folder of its own), renamed over `path` when the block ends
    without error and removed otherwise (Ctrl-C included), so a failure halfway leaves the old file
    whole. The new file gets the old one's permissions, or those of a file
    made anew. A device or a pipe is written as it is: the path yielded is
    the path given."""
    target = Path(os.path.realpath(path))  # through a symlink, to the file it names
    try:
        st = target.stat()
    except FileNotFoundError:
        mode = None
    else:
        if not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode):
            yield Path(path)
            return
        mode = stat.S_IMODE(st.st_mode)
    try:
        temp = _temp_beside(target)
    except OSError as e:  # name the output, not the temporary file
        raise OSError(e.errno, e.strerror, os.fspath(path)) from None
    try:
        yield temp
        with open(temp, "rb+") as f:
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        if isinstance(e, OSError) and e.filename == str(temp):  # name the output instead
            raise OSError(e.errno, e.strerror, os.fspath(path)) from None
        raise
    finally:
        with contextlib.suppress(OSError):
            temp.parent.rmdir()


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """`replace_file`, as a file open for writing."""
    with replace_file(path) as temp, open(temp, "wb") as f:
        yield f


def write_picture(path: Path, rgb: Buffer, width: int, height: int) -> None:
    """Write packed RGB in the format that the path's suffix names."""
    fmt = picture_format(path)
    if fmt == "PNG":
        try:
            from PIL import Image
        except ImportError:
            raise CommandError(
                "writing PNG needs Pillow: pip install 'corvane[image]' (or name the output .ppm or .rgb)"
            ) from None
        if width == 0 or height == 0:
            raise CommandError(f"{path}: a PNG cannot hold an empty {width}x{height} picture")
        image = Image.frombytes("RGB", (width, height), memoryview(rgb))
        with replacing(path) as f:
            image.save(f, "PNG")
    else:
        with replacing(path) as f:
            if fmt == "PPM":
                f.write(b"P6\n%d %d\n255\n" % (width, height))
            f.write(rgb)


# --- frames -------------------------------------------------------------------------


def read_frames(names: Sequence[str]) -> list[tuple[str, bytes]]:
    """Every named frame file ("-": standard input), read before any work."""
    return [(name, sys.stdin.buffer.read() if name == "-" else Path(name).read_bytes()) for name in names]


def frame_mode(codec_data: bytes) -> str:
    """The subsampling mode named by a frame's header, "4:2:0" or "4:4:4",
    or "unknown" (the decoder then says why)."""
    if len(codec_data) < 4:
        return "unknown"
    return MODES.get(int.from_bytes(codec_data[2:4], "big"), "unknown")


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
# Walks of inspect_frame up to this many blocks are done as they are. Beyond
# it the block limit is only reached in the zero bits past the data, whose
# blocks are counted, not walked.
_EXACT_WALK = 1 << 20


def image_kind(data: bytes) -> str | None:
    """The kind of image ("PNG", "JPEG", "GIF", "BMP") whose file the bytes begin as, or None."""
    for signature, kind in _IMAGE_SIGNATURES:
        if data.startswith(signature):
            return kind
    if data[:2] == b"BM" and int.from_bytes(data[14:18], "little") in _BMP_HEADER_SIZES:
        return "BMP"
    return None


def _is_recording(data: bytes) -> bool:
    from corvane.recording import MAGIC

    return data.startswith(MAGIC)


def _inspect_at_limit(data: bytes, limit: int) -> Mapping[str, Any]:
    """inspect_frame at a block limit rather than a size: at a one-row picture
    whose limit it is (the limit grows with the area once above its floor)."""
    bw, bh = MACROBLOCK_SIZES["4:4:4"]
    size = (max(limit, MIN_BLOCK_LIMIT) * bw * bh, 1)
    assert block_limit(*size) == max(limit, MIN_BLOCK_LIMIT)
    return corvane.inspect_frame(data, *size)


def _walk_past_data(data: bytes) -> tuple[int, Mapping[str, Any]]:
    """The first block limit, doubling from the smallest, at which the walk of
    the frame ends before it (FRAME_END or an error) or has read past its
    data, and that walk. Each walk costs its limit in blocks, so all of them
    together cost at most twice the last."""
    limit = MIN_BLOCK_LIMIT
    while True:
        r = _inspect_at_limit(data, limit)
        if r["end"] != "BLOCK_LIMIT" or r["bytes_used"] > r["bytes_had"] + 1:
            return limit, r
        limit *= 2


def inspect_any_size(
    data: bytes, width: int, height: int, exact_walk: int = _EXACT_WALK
) -> Mapping[str, Any]:
    """What `corvane.inspect_frame(data, width, height)` returns, for any size.

    The walk depends on the size only through the block limit. Where that
    limit is above `exact_walk`, the frame is first walked at a limit where it
    ends or has read past its data: if it ends there, it ends the same way at
    the real limit. If not, the decoder reads zero bits to the real limit,
    and each of those blocks reads the same bits and leaves the decoder as it
    found it; the blocks and bits of one block more, measured, are counted to
    the real limit instead of walked. This also describes frames at sizes no
    picture can have."""
    limit = block_limit(width, height)
    if limit <= exact_walk:
        if max(width, height) >= 1 << 64:  # not a size_t; the limit is its floor
            return _inspect_at_limit(data, limit)
        return corvane.inspect_frame(data, width, height)
    base, first = _walk_past_data(data)
    if base >= limit:
        return _inspect_at_limit(data, limit)
    if first["end"] != "BLOCK_LIMIT":
        return first
    second = _inspect_at_limit(data, base + 1)  # one zero block more
    more = limit - base
    blocks = {name: n + more * (second["blocks"][name] - n) for name, n in first["blocks"].items()}
    bits = first["bits_used"] + more * (second["bits_used"] - first["bits_used"])
    return {**first, "blocks": blocks, "bits_used": bits, "bytes_used": -(-bits // 8)}


def diagnosis(data: bytes, width: int, height: int, report: Mapping[str, Any] | None = None) -> str | None:
    """What a command can say about a frame that does not decode beyond the
    decoder's message: an image or a recording given as a frame, data that
    ends before the frame does, or a frame for a larger picture. `report` is
    the frame's `inspect_any_size` at this size, if the caller has it."""
    kind = image_kind(data)
    if kind is not None:
        return f"this is a {kind} image, not a frame; corvane encode makes a frame of a picture"
    if _is_recording(data):
        return "this is a recording, not a frame; corvane info, snapshot, export and serve read it"
    r = report or inspect_any_size(data, width, height)
    if r["end"] == "FRAME_END":
        return None
    if r["bytes_used"] > r["bytes_had"]:
        # The 4-byte header is counted in, so that the numbers are the file's.
        header = len(data) - r["bytes_had"]
        return (
            f"the data ends after {len(data)} bytes with the frame unfinished "
            f"(the decoder read zero bits on to byte {r['bytes_used'] + header}): truncated?"
        )
    if r["end"] != "BLOCK_LIMIT":
        return None
    limit = block_limit(width, height)
    _, whole = _walk_past_data(data)  # the whole frame, at a block limit its data cannot reach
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


def frame_error(name: str, error: ValueError, data: bytes, width: int, height: int) -> CommandError:
    """The one line for a frame file that does not decode at --size: the
    decoder's message and what the command can tell about the frame."""
    extra = diagnosis(data, width, height)
    return CommandError(f"{source_name(name)}: {error}" + (f"; {extra}" if extra else ""))
