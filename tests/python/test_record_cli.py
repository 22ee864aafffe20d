"""The recording commands: pack, info, snapshot and export, and `info` of a
frame file beside them."""

from __future__ import annotations

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
Image = pytest.importorskip("PIL.Image")

import corvane  # noqa: E402
from corvane.cli import main  # noqa: E402
from framebuild import MODE_444, Frame  # noqa: E402

W, H = 16, 8
FIRST = Frame(MODE_444).vq_one(1).vq_one(3).end().bytes()  # paints both blocks
SECOND = Frame(MODE_444).vq_one(2, pos=(1, 0)).end().bytes()  # repaints the right one


def status(args):
    try:
        return main([str(a) for a in args])
    except SystemExit as e:
        return e.code


@pytest.fixture
def packed(tmp_path, capsys):
    names = []
    for i, data in enumerate([FIRST, SECOND, SECOND]):
        names.append(tmp_path / f"{i}.frame")
        names[-1].write_bytes(data)
    rec = tmp_path / "out.cvr"
    assert status(["pack", *names, "--size", f"{W}x{H}", "--fps", 2, "-o", rec]) == 0
    assert capsys.readouterr().out.startswith(f"wrote {rec}: 3 frames, 16x8, 1.000 s, 1 keyframe, ")
    return rec


def test_pack_then_info_and_snapshot(packed, tmp_path, capsys):
    with corvane.Recording(packed) as rec:
        # The third frame left the picture as it was: it is counted, not kept.
        assert [(r.t, r.frame) for r in rec] == [(0.0, FIRST), (0.5, SECOND)]
    assert status(["info", packed]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{packed}: recording, format version 2, {packed.stat().st_size} bytes"
    assert lines[1:] == [
        "duration: 1.000 s, 2 frames",
        "sizes: 16x8 from 0.000 s",
        "keyframes: 1, the last at 0.000 s",
        "markers: none",
        "end: complete, with its index",
    ]
    for at, frames in [(0.49, [FIRST]), (0.5, [FIRST, SECOND])]:
        png = tmp_path / "at.png"
        assert status(["snapshot", packed, "--at", at, "-o", png]) == 0
        screen = corvane.Screen(W, H)
        for f in frames:
            screen.apply(f)
        with Image.open(png) as im:
            assert im.tobytes() == screen.tobytes()


def test_info_says_where_a_recording_ends_early_or_is_damaged(packed, capsys):
    data = packed.read_bytes()
    packed.write_bytes(data[:-40])
    assert status(["info", packed]) == 0
    assert "end: ends early: " in capsys.readouterr().out
    damaged = bytearray(data)
    damaged[16 + 24 + 8 + 30] ^= 1  # in the first keyframe, after the size record
    packed.write_bytes(damaged)
    assert status(["info", packed]) == 0
    out = capsys.readouterr().out
    assert (
        "damaged: 0.000 s to the end lost to the damaged record at offset 48 (keyframe checksum mismatch)"
        in out
    )


def test_errors(packed, tmp_path, capsys):
    frame = tmp_path / "f.frame"
    frame.write_bytes(FIRST)
    bad = tmp_path / "bad.frame"
    bad.write_bytes(FIRST[:2] + b"\x01\x02" + FIRST[4:])
    rec = tmp_path / "new.cvr"
    capsys.readouterr()
    cases = [
        # A frame that does not decode: named, and no recording left behind.
        (["pack", frame, bad, "--size", "16x8", "--fps", 1, "-o", rec], 1, f"{bad}: unknown mode"),
        (["export", packed, "-o", tmp_path / "x.avi"], 1, "unknown export format"),
        (["export", packed, "-o", tmp_path / "x.gif", "--start", 5], 1, "--start 5 is after the end"),
        (["snapshot", frame, "--at", 0, "-o", tmp_path / "x.png"], 1, "not a recording"),
        (["snapshot", packed, "--at", -1, "-o", tmp_path / "x.png"], 2, "from 0 up"),
        (["info", packed, "--size", "16x8"], 2, "--size does not apply to a recording"),
        (["info", frame], 2, "required: --size"),
    ]
    for args, code, message in cases:
        assert status(args) == code, args
        assert message in capsys.readouterr().err, args
    assert not rec.exists() and not rec.with_name("new.cvr.partial").exists()
    assert status(["info", frame, "--size", "16x8"]) == 0  # frame files as before
    assert capsys.readouterr().out.startswith(f"{frame}: {len(FIRST)} bytes, mode 4:4:4, 16x8")


def test_export_gif_is_silent_off_a_terminal(packed, tmp_path, capsys):
    gif = tmp_path / "out.gif"
    assert status(["export", packed, "-o", gif, "--fps", 4]) == 0
    captured = capsys.readouterr()
    assert captured.out == f"wrote {gif}: 5 frames, 0 s to 1 s\n" and captured.err == ""
