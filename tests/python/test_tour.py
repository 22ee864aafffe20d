"""The README's tour, run as a user pastes it: every command of the ```sh
block under "## A tour", in order, in an empty folder, with the installed
`corvane`. A `corvane serve` line is started, checked to answer (RFB on its
VNC address, the page on its web address) and stopped with Ctrl-C; it
listens on ports of the system's choosing, so that a port in use on the
machine does not fail the tour."""

from __future__ import annotations

import contextlib
import http.client
import importlib.util
import re
import shlex
import signal
import socket
import subprocess
import sysconfig
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
SCRIPT = Path(sysconfig.get_path("scripts")) / "corvane"
# The libraries of the all extra, which the tour's quick start installs.
ALL_EXTRA = ("PIL", "numpy", "zstandard", "crc32c", "av", "cryptography", "h11", "wsproto")


def tour_commands(text: str) -> list[str] | None:
    """The command lines of the tour's one sh block, or None without the section."""
    m = re.search(r"^## A tour\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if m is None:
        return None
    blocks = re.findall(r"^```sh\n(.*?)^```", m[1], re.S | re.M)
    assert len(blocks) == 1, "the tour holds one ```sh block"
    return [line for line in blocks[0].splitlines() if line.strip() and not line.lstrip().startswith("#")]


def known_commands() -> set[str]:
    usage = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=30, check=True).stdout
    return set(re.findall(r"^    (\w[\w-]*)\s", usage, re.M))


def on_any_port(args: list[str]) -> list[str]:
    """The serve command with its addresses on port 0, and --vnc given."""
    args = list(args)
    for i, arg in enumerate(args[:-1]):
        if arg in ("--vnc", "--web"):
            args[i + 1] = args[i + 1].rsplit(":", 1)[0] + ":0"
    return args if "--vnc" in args else [*args, "--vnc", "127.0.0.1:0"]


def check_serve(args: list[str], cwd: Path) -> None:
    proc = subprocess.Popen(
        [SCRIPT, *on_any_port(args[1:])], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("serving "), line + proc.stderr.read()
        vnc = re.search(r"vnc://([\d.]+):(\d+)", line)
        with socket.create_connection((vnc[1], int(vnc[2])), timeout=10) as s:
            assert s.recv(12) == b"RFB 003.008\n"
        web = re.search(r"http://([\d.]+):(\d+)/", line)
        if web is not None:
            conn = http.client.HTTPConnection(web[1], int(web[2]), timeout=10)
            try:
                conn.request("GET", "/")
                assert conn.getresponse().status == 200
            finally:
                conn.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=10)
        finally:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
    assert proc.returncode == 0 and out.strip().endswith("stopped"), err


def test_the_tour_runs_as_pasted(tmp_path):
    commands = tour_commands(README.read_text()) if README.exists() else None
    if commands is None:
        pytest.skip("README.md has no section '## A tour'")
    missing = [m for m in ALL_EXTRA if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"the tour needs corvane[all]; missing: {', '.join(missing)}")
    known = known_commands()
    for line in commands:
        args = shlex.split(line)
        assert args[0] == "corvane", f"the tour runs corvane only: {line}"
        assert args[1] in known, f"the tour names a command corvane does not have: {line}"
        if args[1] == "serve":
            check_serve(args, tmp_path)
            continue
        result = subprocess.run(
            [SCRIPT, *args[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, f"{line}\n{result.stdout}{result.stderr}"
