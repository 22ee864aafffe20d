"""What the command says when it cannot do what it is asked, across commands:
the same hints wherever frames are read, messages in the command line's own
terms, no password taken from the command line and none repeated, no
abbreviated options, a missing extra named; and output that a closed pipe
does not turn into a failure."""

from __future__ import annotations

import socket
import subprocess
import sys

import pytest

import corvane
from framebuild import MODE_444, Frame

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
pytest.importorskip("numpy")

FRAME = Frame(MODE_444).vq_one(1).vq_one(3).end().bytes()  # 16x8
SAMPLE = corvane.sample_frame("4:4:4")[0]  # 1024x768: too many blocks for 64x64
PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(17)
SECRET = "hunter2-secret"

# Every command that reads frame files: each gets the same hints.
READERS = [
    ["decode", "{f}", "--size", "{size}", "-o", "{tmp}/out.png"],
    ["pack", "{f}", "--size", "{size}", "--fps", "1", "-o", "{tmp}/out.cvr"],
    ["serve", "{f}", "--size", "{size}", "--vnc", "127.0.0.1:0"],
]
PASSWORD = ["--password-file", "CORVANE_VNC_PASSWORD"]

CASES = [
    # (id, modules made missing, argv, status, said, not said)
    *[
        (f"{cmd[0]} of a PNG", [], [a.format(f="{png}", size="16x8", tmp="{tmp}") for a in cmd], 1,
         ["this is a PNG image, not a frame; corvane encode makes a frame of a picture"], [])
        for cmd in READERS
    ],
    *[
        (f"{cmd[0]} at a wrong size", [], [a.format(f="{sample}", size="64x64", tmp="{tmp}") for a in cmd], 1,
         ["more than the 4096 a 64x64 picture may hold", "is --size right?"], [])
        for cmd in READERS
    ],
    ("decode of a recording", [], ["decode", "{rec}", "--size", "16x8", "-o", "{tmp}/out.png"], 1,
     ["this is a recording, not a frame; corvane info, snapshot, export and serve read it"], []),
    ("serve on an open address", [], ["serve", "{frame}", "--size", "16x8", "--vnc", "0.0.0.0:5900"], 1,
     ["(--vnc)", "not a loopback address, without a password", "--password-file", "--insecure"], ["insecure=True"]),
    ("serve on a VNC port in use", [], ["serve", "{frame}", "--size", "16x8", "--vnc", "127.0.0.1:{busy}"], 1,
     [":{busy} (--vnc): Address already in use", "give --vnc another address"], []),
    ("serve on a web port in use", [],
     ["serve", "{frame}", "--size", "16x8", "--vnc", "127.0.0.1:0", "--web", "127.0.0.1:{busy}"], 1,
     [":{busy} (--web): Address already in use", "give --web another address"], []),
    ("--password", [], ["serve", "{frame}", "--size", "16x8", "--password", SECRET], 2,
     ["--password is not an option", *PASSWORD], [SECRET]),
    ("--passwd=", [], ["serve", "{frame}", "--size", "16x8", f"--passwd={SECRET}"], 2,
     ["--passwd is not an option", *PASSWORD], [SECRET]),
    ("--pass on another command", [], ["decode", "--sample", "-o", "{tmp}/x.ppm", "--pass", SECRET], 2,
     ["--pass is not an option", *PASSWORD], [SECRET]),
    ("no abbreviated --password-file", [], ["serve", "{frame}", "--size", "16x8", "--password-f", "{frame}"], 2,
     ["unrecognized arguments: --password-f"], []),
    ("no abbreviated --sample", [], ["decode", "--samp", "-o", "{tmp}/x.ppm"], 2,
     ["unrecognized arguments: --samp"], []),
    ("info of a frame without --size", [], ["info", "{frame}"], 2,
     ["usage: corvane info [-h] [--size WIDTHxHEIGHT] FRAME", "a frame needs --size WIDTHxHEIGHT"], ["required"]),
    ("one frame is a frame", [], ["pack", "{frame}", "--size", "16x8", "--fps", "1", "-o", "{tmp}/one.cvr"], 0,
     ["1 frame, 16x8", "1 keyframe,"], ["1 frames", "1 keyframes"]),
    ("snapshot past the end", [], ["snapshot", "{rec}", "--at", "99", "-o", "{tmp}/late.ppm"], 0,
     ["the picture at 99 s of", "past its end at 0.000 s: the last picture"], []),
    ("serve without its extra", ["numpy"], ["serve", "{frame}", "--size", "16x8"], 1,
     ["pip install 'corvane[serve]'"], ["Traceback"]),
    ("pack without its extra", ["zstandard"], ["pack", "{frame}", "--size", "16x8", "--fps", "1", "-o", "{tmp}/x.cvr"],
     1, ["pip install 'corvane[record]'"], ["Traceback"]),
    ("export without its extra", ["av"], ["export", "{rec}", "-o", "{tmp}/x.mp4"], 1,
     ["exporting video needs PyAV: pip install 'corvane[record]'"], ["Traceback"]),
]  # fmt: skip

# Runs the command with some modules made missing, as without their extra.
RUNNER = """
import sys
for name in sys.argv[1].split(","):
    if name:
        sys.modules[name] = None
from corvane.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.fixture
def files(tmp_path):
    paths = {"tmp": str(tmp_path)}
    for name, data in [("frame", FRAME), ("png", PNG), ("sample", SAMPLE)]:
        (tmp_path / f"{name}.bin").write_bytes(data)
        paths[name] = str(tmp_path / f"{name}.bin")
    paths["rec"] = str(tmp_path / "rec.cvr")
    with corvane.RecordingWriter(paths["rec"], 16, 8) as w:
        w.write(FRAME, t=0)
    return paths


@pytest.mark.parametrize(
    "missing, argv, status, said, not_said", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_messages(files, tmp_path, missing, argv, status, said, not_said):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        values = {**files, "busy": busy.getsockname()[1]}
        result = subprocess.run(
            [sys.executable, "-c", RUNNER, ",".join(missing), *(a.format(**values) for a in argv)],
            capture_output=True,
            text=True,
            timeout=30,
        )
    out = result.stdout if status == 0 else result.stderr
    assert result.returncode == status, result.stdout + result.stderr
    for text in said:
        assert text.format(**values) in out
    for text in not_said:
        assert text not in result.stdout + result.stderr
    if status == 1:  # one line, after what the server logged before it failed
        assert result.stderr.count("corvane: error: ") == 1, result.stderr
        assert result.stderr.splitlines()[-1].startswith("corvane: error: "), result.stderr
    assert not (tmp_path / "out.cvr").exists() and not (tmp_path / "out.png").exists()


def test_a_reader_that_goes_away_costs_nothing(tmp_path):
    """`corvane decode A B C -o OUT | head -1`: the lines after the first go
    nowhere, the picture is still written, and the command ends as it would
    have (status 0), without a word about the pipe."""
    frame = tmp_path / "f.frame"
    frame.write_bytes(FRAME)
    out = tmp_path / "out.ppm"
    argv = ["decode", *[str(frame)] * 50, "--size", "16x8", "-o", str(out)]
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane", *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        assert proc.stdout.readline().startswith(str(frame).encode())
        proc.stdout.close()  # as head does after its line
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (0, b"")
    assert out.read_bytes() == b"P6\n16 8\n255\n" + corvane.decode_frame(FRAME, 16, 8)
