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
        (["info", frame], 2, "a frame needs --size WIDTHxHEIGHT"),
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


# --- outputs that never destroy ------------------------------------------------------


@pytest.mark.parametrize(
    "raised, code, message",
    [
        (KeyboardInterrupt, 130, "corvane: interrupted\n"),
        (OSError(28, "No space left on device"), 1, "corvane: error: No space left on device\n"),
    ],
)
def test_an_interrupted_or_failed_export_keeps_the_old_file(
    packed, tmp_path, capsys, monkeypatch, raised, code, message
):
    def export_halfway(rec, path, **options):
        with open(path, "wb") as f:
            f.write(b"half a video")
        raise raised

    monkeypatch.setattr("corvane.recording.export.export", export_halfway)
    out = tmp_path / "old.webm"
    out.write_bytes(b"the old video")
    capsys.readouterr()
    assert main(["export", str(packed), "-o", str(out)]) == code
    assert capsys.readouterr().err == message
    assert out.read_bytes() == b"the old video"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["0.frame", "1.frame", "2.frame", "out.cvr", "old.webm"]
    )


@pytest.mark.parametrize(
    "args, out",
    [
        (["pack", "FRAME", "--size", "16x8", "--fps", 1], "FRAME"),
        (["pack", "FRAME", "--size", "16x8", "--fps", 1], "LINK"),
        # A recording whose name says video: it is mapped while read, so writing it would break the read.
        (["export", "VIDEO"], "VIDEO"),
        (["export", "REC"], "./REC"),
        (["export", "REC"], "HARD"),
        (["snapshot", "REC", "--at", 0], "HARD"),
    ],
)
def test_an_output_that_is_an_input_is_refused(packed, tmp_path, capsys, monkeypatch, args, out):
    monkeypatch.chdir(tmp_path)
    files = {"FRAME": tmp_path / "0.frame", "REC": packed, "VIDEO": tmp_path / "rec.webm"}
    files["VIDEO"].write_bytes(packed.read_bytes())
    (tmp_path / "link").symlink_to(files["FRAME"])
    files["LINK"] = tmp_path / "link"
    files["HARD"] = tmp_path / "hard.png"
    files["HARD"].hardlink_to(packed)
    files["./REC"] = f"./{packed.name}"
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    capsys.readouterr()
    argv = [str(files.get(a, a)) for a in [*args, "-o", out]]
    assert main(argv) == 1
    assert capsys.readouterr().err == (
        f"corvane: error: {files[out]} is also the input {argv[1]}; name another output, or it would be lost\n"
    )
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.fixture
def damaged(tmp_path):
    """The demo recording, its last frame damaged."""
    rec = tmp_path / "damaged.cvr"
    assert status(["demo", "-o", rec]) == 0
    with corvane.Recording(rec) as r:
        last = list(r)[-1]
    data = bytearray(rec.read_bytes())
    data[last.offset + 30] ^= 1
    rec.write_bytes(data)
    return rec, last.t


def test_salvage_is_offered_and_gets_past_the_damage(damaged, tmp_path, capsys):
    rec, t = damaged
    capsys.readouterr()
    gif, png = tmp_path / "out.gif", tmp_path / "out.png"
    assert status(["export", rec, "-o", gif]) == 1
    err = capsys.readouterr().err
    assert "damaged record at offset" in err and "--salvage" in err and "--end" in err
    assert status(["snapshot", rec, "--at", t, "-o", png]) == 1
    assert "--salvage" in capsys.readouterr().err
    assert not gif.exists() and not png.exists()

    assert status(["export", rec, "-o", gif, "--salvage", "--fps", 10]) == 0
    assert capsys.readouterr().out == f"wrote {gif}: 28 frames, 0 s to 2.799 s\n"
    assert status(["snapshot", rec, "--at", 1, "-o", png, "--salvage"]) == 0
    with corvane.Recording(rec) as r, Image.open(png) as im:
        assert im.tobytes() == r.screen_at(1).tobytes()


def test_demo_is_a_recording_of_the_bundled_desktop_with_a_size_change(tmp_path, capsys):
    rec = tmp_path / "demo.cvr"
    assert status(["demo", "-o", rec]) == 0
    assert capsys.readouterr().out.startswith(
        f"wrote {rec}: 30 frames, 1024x768, then 800x600 at 2 s, 2.900 s, "
    )
    desktop = corvane.decode_frame(*corvane.sample_frame("4:4:4"))
    with corvane.Recording(rec) as r:
        assert [(t, w, h) for t, w, h in r.sizes] == [(0.0, 1024, 768), (2.0, 800, 600)]
        first, last = r.screen_at(0), r.screen_at(r.duration)
    # The desktop (encoded again, so nearly) above the square, and after the change its top left corner.
    np = pytest.importorskip("numpy")
    desktop = np.frombuffer(desktop, np.uint8).reshape(768, 1024, 3).astype(int)
    assert np.abs(first.array()[:300].astype(int) - desktop[:300]).mean() < 2
    assert (last.width, last.height) == (800, 600)
    assert np.abs(last.array()[:300].astype(int) - desktop[:300, :800]).mean() < 2
    # Below, a console in the bundled font, whose login name is typed at 1 s: exact text.
    for t, login in [(0.5, "login:"), (1.5, "login: operator"), (r.duration, "login: operator")]:
        with corvane.Recording(rec) as r:
            console = r.screen_at(t).array()[480:544, :320]
        lines = [line.rstrip() for line in corvane.read_text(console).lines]
        assert lines == ["corvane demo console", "", login, ""], (t, lines)
