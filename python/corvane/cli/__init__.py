"""The `corvane` command (also `python -m corvane`).

Each job is a module that adds its commands to the parser (`register`) and
names the function that runs each (`run` in its defaults): frames (decode,
encode, info), record (pack, snapshot, export, demo), serve, and console
where it is installed. `main` parses the command line and runs the command.

An output is written to a temporary file beside it and renamed into place, so
a command that fails or is interrupted leaves an existing file as it was; an
output that is one of the command's inputs, by any name or link, is refused.

Exit status: 0 when the command did what it was asked, 1 when it could not
(one line on standard error, and no output is written), 2 for a usage error,
130 when interrupted (Ctrl-C). `serve` runs until stopped and then exits
with 0, for Ctrl-C and SIGTERM alike. A frame that does not decode is
described by `info` with status 0.
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType

import corvane

from . import frames, record, serve
from ._common import INTERRUPTED, Parser, refuse_password_options


def _console() -> ModuleType | None:
    try:
        return importlib.import_module(f"{__name__}.console")
    except ModuleNotFoundError as e:
        if e.name != f"{__name__}.console":
            raise
        return None


JOBS: tuple[ModuleType, ...] = tuple(job for job in (frames, record, serve, _console()) if job is not None)


def build_parser() -> Parser:
    parser = Parser(
        prog="corvane", description="Decode, encode, record, serve and inspect remote-console video."
    )
    parser.add_argument(
        "--version",
        action="version",
        version=f"corvane {corvane.__version__} ({corvane.decoder_version()})",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    for job in JOBS:
        job.register(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        parser = build_parser()
        refused = refuse_password_options(argv)
        if refused is not None:
            parser.error(refused)
        args = parser.parse_args(argv)
        return args.run(args)
    except KeyboardInterrupt:
        print("corvane: interrupted", file=sys.stderr)
        return INTERRUPTED
