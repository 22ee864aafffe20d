"""The `corvane serve` command: frames applied onto a screen, served over VNC
and, with --web, to a browser.

    corvane serve FRAME... --size WxH [--vnc HOST:PORT] [--web HOST:PORT]
                  [--password-file FILE] [--fps N] [--loop] [--insecure]
                  [--allow-origin ORIGIN]...
    corvane serve REC [--loop] ...
    corvane serve - ...

Without --fps every frame is applied before the first client is accepted;
with it they are applied at that rate (and --loop starts over after the
last). A recording (REC, or - for one arriving on standard input, such as a
pipe from a recorder) plays in real time, at its own times and sizes. The password comes from --password-file (its first line) or from the
environment variable CORVANE_VNC_PASSWORD, never from the command line. It
serves until interrupted; Ctrl-C stops it with status 0.
"""

from __future__ import annotations

import argparse
import itertools
import logging
import re
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

__all__ = ["add_parser", "run"]


def add_parser(commands: Any, parse_size: Any) -> argparse.ArgumentParser:
    p = commands.add_parser(
        "serve",
        help="serve frames to VNC clients and browsers",
        description="Apply frames onto a screen and serve it over RFB (VNC) and, with --web, as a web "
        "page with a viewer (noVNC can use its /websockify too). Addresses are loopback unless "
        "told otherwise; another address needs a password (--password-file, or the environment "
        "variable CORVANE_VNC_PASSWORD) or --insecure. Needs: pip install 'corvane[serve]'.",
    )
    p.add_argument(
        "frames",
        nargs="+",
        metavar="FRAME",
        help="file of one frame's raw bytes, applied in order; or one recording (- reads it from stdin)",
    )
    p.add_argument(
        "--size", type=parse_size, metavar="WIDTHxHEIGHT", help="screen size in pixels (of frame files)"
    )
    p.add_argument(
        "--vnc", default="127.0.0.1:5900", metavar="HOST:PORT", help="RFB address (default %(default)s)"
    )
    p.add_argument("--web", metavar="HOST:PORT", help="also serve the web viewer here (e.g. 127.0.0.1:6080)")
    p.add_argument(
        "--password-file", metavar="FILE", help="VNC password: the file's first line (8 characters count)"
    )
    p.add_argument(
        "--fps", type=float, metavar="N", help="apply the frames at N a second instead of all at once"
    )
    p.add_argument("--loop", action="store_true", help="with --fps: start over after the last frame")
    p.add_argument(
        "--insecure", action="store_true", help="allow an address other than loopback without a password"
    )
    p.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="let pages of ORIGIN (such as http://host:8000) open the WebSocket; repeatable",
    )
    p.set_defaults(parser=p)
    return p


def _fail(message: str) -> int:
    print(f"corvane: error: {message}", file=sys.stderr)
    return 1


def run(args: argparse.Namespace) -> int:
    parser: argparse.ArgumentParser = args.parser
    if args.fps is not None and not 0 < args.fps <= 1000:
        parser.error("--fps must be above 0 and at most 1000")
    recording = _recording_source(args.frames)
    if recording is not None:
        if args.size is not None:
            parser.error("--size does not apply to a recording, which carries its sizes")
        if args.fps is not None:
            parser.error("--fps does not apply to a recording, which plays at its own times")
        if recording == "-" and args.loop:
            parser.error("--loop needs a recording file, not standard input")
    else:
        if "-" in args.frames:
            parser.error("serve reads frame files, or one recording (- for standard input)")
        if args.size is None:
            parser.error("FRAME needs --size WIDTHxHEIGHT")
    if args.loop and args.fps is None and recording is None:
        parser.error("--loop needs --fps")
    for origin in args.allow_origin:
        if not re.fullmatch(r"https?://[^/?#\s]+", origin):
            parser.error(f"--allow-origin {origin!r} is not an origin such as http://host:8000")
    try:
        from . import vnc as server
    except ImportError as e:
        return _fail(str(e))
    try:
        vnc = server.parse_address(args.vnc, 5900)
        web = server.parse_address(args.web, 6080) if args.web is not None else None
    except ValueError as e:
        parser.error(str(e))
    try:
        password = server.password_from(args.password_file)
    except OSError as e:
        return _fail(f"{args.password_file}: {e.strerror or e}")
    if password is not None and len(password) > 8:
        print(
            "corvane: note: VNC Authentication uses only the first 8 bytes of the password", file=sys.stderr
        )
    plays: Callable[[], Iterator[Any]] | None = None
    try:
        if recording is None:
            width, height = args.size or (0, 0)  # given: checked above
            frames = [(name, Path(name).read_bytes()) for name in args.frames]
        else:
            plays, first = _open_recording(recording)
            if first is None:
                return _fail(f"{_name(recording)}: the recording holds no frame")
            width, height = first.width, first.height
    except OSError as e:
        return _fail(f"{e.filename}: {e.strerror or e}")
    except (ImportError, ValueError) as e:  # the record extra, or a recording that cannot be read
        return _fail(f"{_name(recording)}: {e}")

    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    try:
        srv = server.VncServer(
            width,
            height,
            vnc=vnc,
            web=web,
            password=password,
            insecure=args.insecure,
            allow_origins=args.allow_origin,
        )
    except (ValueError, ImportError, MemoryError) as e:
        return _fail(str(e))

    def apply(name: str, data: bytes) -> None:
        try:
            srv.apply(data)
        except ValueError as e:
            raise _FrameError(f"{name}: {e}") from None

    try:
        if recording is None and args.fps is None:
            for name, data in frames:
                apply(name, data)
        try:
            srv.start()
        except OSError as e:
            return _fail(f"cannot listen: {e.strerror or e}")
        where = []
        if srv.vnc_address is not None:
            where.append("vnc://{}:{}".format(*srv.vnc_address))
        if srv.web_address is not None:
            where.append("http://{}:{}/".format(*srv.web_address))
        auth = "VNC password required" if password is not None else "no password"
        print(f"serving {width}x{height} at {' and '.join(where)} ({auth}); Ctrl-C stops", flush=True)
        try:
            if plays is not None:
                while True:
                    _play(plays(), srv, lambda data: apply(_name(recording), data))
                    if not args.loop:
                        break
            elif args.fps is None:
                while True:
                    time.sleep(3600)
            else:
                period = 1 / args.fps
                due = time.monotonic()
                while True:
                    for name, data in frames:
                        apply(name, data)
                        due += period
                        time.sleep(max(0.0, due - time.monotonic()))
                    if not args.loop:
                        break
            while True:
                time.sleep(3600)
        finally:
            srv.close()
    except _FrameError as e:
        return _fail(str(e))
    except ValueError as e:  # a recording damaged past where it was opened
        return _fail(f"{_name(recording)}: {e}")
    except KeyboardInterrupt:
        print("stopped", flush=True)
        return 0


class _FrameError(Exception):
    pass


def _name(recording: str | None) -> str:
    return "standard input" if recording == "-" else str(recording)


def _recording_source(frames: list[str]) -> str | None:
    """The recording that the command's one FRAME names ("-": standard input),
    or None for frame files."""
    if len(frames) != 1:
        return None
    if frames[0] == "-":
        return "-"
    from . import recording

    try:
        return frames[0] if recording.is_recording(frames[0]) else None
    except OSError:
        return None  # reported where the frames are read


def _open_recording(source: str) -> tuple[Callable[[], Iterator[Any]], Any]:
    """A function that starts the recording's frames from its beginning (once
    only for standard input), and its first frame (None for a recording of
    none)."""
    from . import recording

    if source == "-":
        frames = recording.read_stream(sys.stdin.buffer)
        first = next(frames, None)
        started = [False]

        def from_stdin() -> Iterator[Any]:
            if started[0]:
                return iter(())
            started[0] = True
            return itertools.chain([first] if first is not None else [], frames)

        return from_stdin, first
    rec = recording.Recording(source)
    first = next(iter(rec), None)
    return lambda: iter(rec), first


def _play(frames: Iterator[Any], srv: Any, apply: Callable[[bytes], None]) -> None:
    """Applies the frames at their times from now, resizing the screen where a
    frame comes at another size (the clients that can follow are told)."""
    start = time.monotonic()
    for rec in frames:
        if (rec.width, rec.height) != (srv.screen.width, srv.screen.height):
            srv.resize(rec.width, rec.height)
        delay = start + rec.t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        apply(rec.frame)
