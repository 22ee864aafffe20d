"""The console commands: text, find and needle, run as a user runs them."""

import json
import subprocess
import sys

import pytest

import corvane
from corvane import ConsoleFont

W, H = 640, 400


def corvane_cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "corvane", *args], cwd=cwd, capture_output=True, text=True, timeout=60
    )


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    pytest.importorskip("zstandard")
    d = tmp_path_factory.mktemp("console")
    font = ConsoleFont.default()
    screens = [
        ["Loading..."],
        ["Boot menu", "1. Disk", "login: alice"],
        ["Boot menu", "1. Disk", "login: bob"],
    ]
    previous = None
    with corvane.RecordingWriter(d / "boot.cvr", W, H) as rec:
        for i, lines in enumerate(screens):
            pic = font.draw(lines, size=(W, H))
            frame = corvane.encode_frame(pic, W, H, previous=previous)
            (d / f"f{i}.frame").write_bytes(frame)
            rec.write(frame, t=float(i))
            previous = pic
    return d


@pytest.mark.parametrize(
    ("args", "status", "out", "err"),
    [
        (["text", "boot.cvr", "--at", "1.5"], 0, "Boot menu\n1. Disk\nlogin: alice\n", ""),
        (
            ["text", "f0.frame", "f1.frame", "f2.frame", "--size", "640x400"],
            0,
            "Boot menu\n1. Disk\nlogin: bob\n",
            "",
        ),
        (["find", "boot.cvr", "--text", r"login: \w+"], 0, "1.000 0 32 1.0\n", ""),
        (["find", "boot.cvr", "--text", "bob", "--region", "0,32,320,16"], 0, "2.000 56 32 1.0\n", ""),
        (
            ["find", "boot.cvr", "--text", "root"],
            1,
            "",
            "corvane: error: boot.cvr: --text 'root' never matches\n",
        ),
        (
            ["find", "boot.cvr", "--text", "x", "--region", "600,0,80,16"],
            1,
            "",
            "reaches past the 640x400 picture",
        ),
        (["text", "boot.cvr"], 2, "", "boot.cvr is a recording: say when with --at T"),
        (["text", "f0.frame"], 2, "", "frames need --size WIDTHxHEIGHT"),
        (
            ["needle", "boot.cvr", "--at", "1", "--area", "0,32,1,0", "-o", "n.json"],
            2,
            "",
            "is an empty rectangle",
        ),
    ],
    ids=[
        "text-rec",
        "text-frames",
        "find-text",
        "find-region",
        "find-none",
        "region-off",
        "no-at",
        "no-size",
        "empty",
    ],
)
def test_console_commands(workdir, args, status, out, err):
    r = corvane_cli(*args, cwd=workdir)
    assert r.returncode == status, r.stderr
    assert r.stdout == out
    assert err in r.stderr


def test_needle_made_from_a_recording_is_found_in_it(workdir):
    r = corvane_cli(
        "needle", "boot.cvr", "--at", "2", "--area", "0,32,120,16", "--tags", "login,bob", "-o", "bob.json",
        cwd=workdir,
    )  # fmt: skip
    assert r.returncode == 0, r.stderr
    doc = json.loads((workdir / "bob.json").read_text())
    assert doc["tags"] == ["login", "bob"] and doc["area"][0]["xpos"] == 0 and (workdir / "bob.png").exists()
    r = corvane_cli("find", "boot.cvr", "bob.json", cwd=workdir)
    assert (r.returncode, r.stdout) == (0, "2.000 0 32 1.0\n")
    r = corvane_cli("needle", "boot.cvr", "--at", "1", "--area", "0,0,8,8", "-o", "boot.cvr", cwd=workdir)
    assert r.returncode == 1 and "is named NAME.json" in r.stderr
