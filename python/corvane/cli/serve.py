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
pipe from a recorder) plays in real time, at its own times and sizes. The
password comes from --password-file (its first line) or from the
environment variable CORVANE_VNC_PASSWORD, never from the command line. It
serves until stopped: Ctrl-C or SIGTERM print "stopped" and exit with status 0.
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import logging
import os
import re
import signal
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from ._common import PASSWORD_HINT, CommandError, fail, frame_error, parse_size, read_frames, say, usage_error

_DEFAULT_PORTS = {"--vnc": 5900, "--web": 6080}


class _Stop(BaseException):
    """SIGTERM, raised in the main thread as Ctrl-C is."""


# --- what is served -----------------------------------------------------------------


@dataclass
class _Source:
    """What the command serves: frame files (`frames`) or a recording (`plays`
    starts its frames from the beginning), at a first size."""

    name: str
    width: int
    height: int
    frames: list[tuple[str, bytes]] = field(default_factory=list)
    plays: Callable[[], Iterator[Any]] | None = None


def _recording_source(frames: list[str]) -> str | None:
    """The recording that the command's one FRAME names ("-": standard input),
    or None for frame files."""
    if len(frames) != 1:
        return None
    if frames[0] == "-":
        return "-"
    from .record import is_recording_file

    return frames[0] if is_recording_file(frames[0]) else None


def _name(recording: str) -> str:
    return "standard input" if recording == "-" else recording


def _open_recording(source: str) -> _Source:
    """The recording's frames from its beginning (once only for standard
    input), at the size of its first frame."""
    from corvane import recording

    if source == "-":
        frames = recording.read_stream(sys.stdin.buffer)
        first = next(frames, None)
        started = [False]

        def plays() -> Iterator[Any]:
            if started[0]:
                return iter(())
            started[0] = True
            return itertools.chain([first] if first is not None else [], frames)

    else:
        rec = recording.Recording(source)
        first = next(iter(rec), None)

        def plays() -> Iterator[Any]:
            return iter(rec)

    if first is None:
        raise CommandError(f"{_name(source)}: the recording holds no frame")
    return _Source(_name(source), first.width, first.height, plays=plays)


def _load(args: argparse.Namespace, recording: str | None) -> _Source:
    if recording is not None:
        try:
            return _open_recording(recording)
        except (ImportError, ValueError) as e:  # the record extra, or a recording that cannot be read
            raise CommandError(f"{_name(recording)}: {e}") from None
    width, height = args.size
    return _Source(args.frames[0], width, height, frames=read_frames(args.frames))


# --- the command line ---------------------------------------------------------------


def _check_args(args: argparse.Namespace) -> str | None:
    """Usage errors; returns the recording to play, or None for frame files."""
    if args.fps is not None and not 0 < args.fps <= 1000:
        usage_error(args, "--fps must be above 0 and at most 1000")
    recording = _recording_source(args.frames)
    if recording is not None:
        if args.size is not None:
            usage_error(args, "--size does not apply to a recording, which carries its sizes")
        if args.fps is not None:
            usage_error(args, "--fps does not apply to a recording, which plays at its own times")
        if recording == "-" and args.loop:
            usage_error(args, "--loop needs a recording file, not standard input")
    else:
        if "-" in args.frames:
            usage_error(args, "serve reads frame files, or one recording (- for standard input)")
        if args.size is None:
            usage_error(args, "FRAME needs --size WIDTHxHEIGHT")
        if args.loop and args.fps is None:
            usage_error(args, "--loop needs --fps")
    for origin in args.allow_origin:
        if not re.fullmatch(r"https?://[^/?#\s]+", origin):
            usage_error(args, f"--allow-origin {origin!r} is not an origin such as http://host:8000")
    return recording


def _addresses(args: argparse.Namespace, vnc: Any) -> dict[str, tuple[str, int]]:
    """The listening addresses by the option that gave them."""
    given = {"--vnc": args.vnc, "--web": args.web}
    try:
        return {
            flag: vnc.parse_address(text, _DEFAULT_PORTS[flag])
            for flag, text in given.items()
            if text is not None
        }
    except ValueError as e:
        usage_error(args, str(e))


def _password(args: argparse.Namespace, vnc: Any) -> bytes | None:
    try:
        password = vnc.password_from(args.password_file)
    except OSError as e:
        raise CommandError(f"{args.password_file}: {e.strerror or e}") from None
    except ValueError as e:  # an empty file or variable
        raise CommandError(f"{e}; {PASSWORD_HINT}") from None
    if password is not None and len(password) > 8:
        print(
            "corvane: note: VNC Authentication uses only the first 8 bytes of the password", file=sys.stderr
        )
    return password


def _refuse_open_addresses(
    addresses: dict[str, tuple[str, int]], password: bytes | None, insecure: bool, vnc: Any
) -> None:
    if password is not None or insecure:
        return
    for flag, (host, _) in addresses.items():
        if not vnc.is_loopback(host):
            raise CommandError(
                f"refusing to serve on {host} ({flag}), which is not a loopback address, without a password: "
                f"anyone who reaches it would see the console; use --password-file FILE (or the environment "
                "variable CORVANE_VNC_PASSWORD), or --insecure to serve it anyway"
            )


def _cannot_listen(error: OSError, addresses: dict[str, tuple[str, int]]) -> str:
    """The message for listeners that did not open, naming the option whose
    address failed when a trial bind finds it."""
    for flag, (host, port) in addresses.items():
        if port == 0:
            continue
        try:
            with socket.create_server((host, port)):
                pass
        except OSError as e:
            reason = os.strerror(e.errno) if e.errno else str(e)
            return (
                f"cannot listen on {host}:{port} ({flag}): {reason}; "
                f"give {flag} another address, or stop what listens there"
            )
    return f"cannot listen: {error.strerror or error}"


# --- serving ------------------------------------------------------------------------


def _play(frames: Iterator[Any], srv: Any, apply: Callable[[bytes], None]) -> None:
    """Applies the frames at their times from now. A frame at another size
    resizes the screen when it is due, not before, so that viewers see the
    picture before it until then (the clients that can follow are told)."""
    start = time.monotonic()
    for rec in frames:
        delay = start + rec.t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        if (rec.width, rec.height) != (srv.screen.width, srv.screen.height):
            srv.resize(rec.width, rec.height)
        apply(rec.frame)


def _feed(srv: Any, source: _Source, args: argparse.Namespace, apply: Callable[[str, bytes], None]) -> None:
    """Applies what is served at its pace, then keeps serving the last picture."""
    if source.plays is not None:
        while True:
            _play(source.plays(), srv, lambda data: apply(source.name, data))
            if not args.loop:
                break
    elif args.fps is not None:
        period = 1 / args.fps
        due = time.monotonic()
        while True:
            for name, data in source.frames:
                apply(name, data)
                due += period
                time.sleep(max(0.0, due - time.monotonic()))
            if not args.loop:
                break
    while True:
        time.sleep(3600)


def _serving_line(srv: Any, source: _Source, password: bytes | None) -> str:
    where = []
    if srv.vnc_address is not None:
        where.append("vnc://{}:{}".format(*srv.vnc_address))
    if srv.web_address is not None:
        where.append("http://{}:{}/".format(*srv.web_address))
    auth = "VNC password required" if password is not None else "no password"
    return f"serving {source.width}x{source.height} at {' and '.join(where)} ({auth}); Ctrl-C stops"


@contextlib.contextmanager
def _sigterm_stops() -> Iterator[None]:
    """SIGTERM stops the command as Ctrl-C does (in the main thread only,
    where Python runs signal handlers)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum: int, frame: Any) -> None:
        raise _Stop

    old = signal.signal(signal.SIGTERM, stop)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)


def _serve(args: argparse.Namespace, recording: str | None) -> int:
    import corvane.vnc as vnc

    addresses = _addresses(args, vnc)
    password = _password(args, vnc)
    _refuse_open_addresses(addresses, password, args.insecure, vnc)
    source = _load(args, recording)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    try:
        srv = vnc.VncServer(
            source.width,
            source.height,
            vnc=addresses.get("--vnc"),
            web=addresses.get("--web"),
            password=password,
            insecure=args.insecure,
            allow_origins=args.allow_origin,
        )
    except (ValueError, MemoryError) as e:
        raise CommandError(str(e)) from None

    def apply(name: str, data: bytes) -> None:
        try:
            srv.apply(data)
        except ValueError as e:
            if source.plays is not None:
                raise CommandError(f"{name}: {e}") from None
            raise frame_error(name, e, data, source.width, source.height) from None

    if source.plays is None and args.fps is None:
        for name, data in source.frames:
            apply(name, data)
    try:
        srv.start()
    except OSError as e:
        raise CommandError(_cannot_listen(e, addresses)) from None
    try:
        say(_serving_line(srv, source, password))
        _feed(srv, source, args, apply)
    finally:
        srv.close()
    return 0


def run_serve(args: argparse.Namespace) -> int:
    recording = _check_args(args)
    try:
        with _sigterm_stops():
            return _serve(args, recording)
    except (KeyboardInterrupt, _Stop):
        say("stopped")
        return 0
    except CommandError as e:
        return fail(str(e))
    except ImportError as e:
        return fail(str(e))  # the live view names its extra
    except OSError as e:
        return fail(f"{e.filename}: {e.strerror or e}" if e.filename else str(e.strerror or e))
    except ValueError as e:  # a recording damaged past where it was opened
        return fail(f"{_name(recording or args.frames[0])}: {e}")


def register(commands: Any) -> None:
    """Add serve to the `corvane` command."""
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
    p.add_argument(
        "--loop", action="store_true", help="with --fps, or a recording: start over after the last frame"
    )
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
    p.set_defaults(parser=p, run=run_serve)
