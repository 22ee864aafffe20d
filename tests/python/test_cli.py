"""The `corvane` command: decoding to PNG, PPM and raw RGB, the bundled
samples, encoding pictures, describing frames, and how errors reach the user."""

import io
import os
import stat
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import corvane
from corvane.cli import main
from corvane.cli._common import block_limit, inspect_any_size
from corvane.cli.frames import choose_subsampling, macroblocks
from framebuild import DCT, MODE_444, Frame

# 16 x 8 in 4:4:4: two blocks of different colours.
FRAME = Frame(MODE_444).vq_one(1).vq_one(3).end().bytes()
RGB = corvane.decode_frame(FRAME, 16, 8)


@pytest.fixture
def frame_file(tmp_path):
    path = tmp_path / "capture.frame"
    path.write_bytes(FRAME)
    return path


def exit_status(args):
    """main's status for args: what it returns, or the code of the SystemExit that
    argparse raises for a usage error (2)."""
    try:
        return main(args)
    except SystemExit as e:
        return e.code


def run(*args, stdin=None):
    """The installed console script, as a user runs it."""
    script = Path(sysconfig.get_path("scripts")) / "corvane"
    return subprocess.run([script, *map(str, args)], input=stdin, capture_output=True)


def test_sample_to_png_with_the_console_script(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    out = tmp_path / "sample.png"
    result = run("decode", "--sample", "-o", out)
    assert result.returncode == 0, result.stderr
    line = result.stdout.decode()
    assert str(out) in line and "1024x768" in line and "4:4:4" in line
    with Image.open(out) as im:
        assert im.tobytes() == corvane.decode_frame(*corvane.sample_frame("4:4:4"))


@pytest.mark.parametrize("mode", corvane.SAMPLE_MODES)
def test_python_m_sample_modes(tmp_path, mode):
    out = tmp_path / "sample.rgb"
    result = subprocess.run(
        [sys.executable, "-m", "corvane", "decode", "--sample", mode, "-o", out], capture_output=True
    )
    assert result.returncode == 0, result.stderr
    assert f"mode {mode}" in result.stdout.decode()
    assert out.read_bytes() == corvane.decode_frame(*corvane.sample_frame(mode))


@pytest.mark.parametrize(
    "name, expected",
    [
        ("out.ppm", b"P6\n16 8\n255\n" + RGB),
        ("OUT.PPM", b"P6\n16 8\n255\n" + RGB),
        ("out.rgb", RGB),
        ("out.raw", RGB),
    ],
)
def test_output_format_by_suffix(tmp_path, frame_file, capsys, name, expected):
    assert main(["decode", str(frame_file), "--size", "16x8", "-o", str(tmp_path / name)]) == 0
    assert (tmp_path / name).read_bytes() == expected
    assert "16x8, mode 4:4:4" in capsys.readouterr().out


def test_png_matches_the_decode(tmp_path, frame_file):
    Image = pytest.importorskip("PIL.Image")
    out = tmp_path / "out.png"
    assert main(["decode", str(frame_file), "--size", "16x8", "-o", str(out)]) == 0
    with Image.open(out) as im:
        assert (im.mode, im.size, im.tobytes()) == ("RGB", (16, 8), RGB)


def test_frame_from_standard_input(tmp_path):
    out = tmp_path / "out.rgb"
    result = run("decode", "-", "--size", "16X8", "-o", out, stdin=FRAME)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == RGB


def test_decoder_error_is_one_line_and_status_1(tmp_path):
    bad = tmp_path / "bad.frame"
    bad.write_bytes(b"\x00\x00\x01\x02" + bytes(8))
    out = tmp_path / "out.rgb"
    result = run("decode", bad, "--size", "8x8", "-o", out)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"corvane: error: {bad}: unknown mode 258\n"
    assert not out.exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["FILE", "--size", "18446744073709551616x1"],
            "cannot decode a 18446744073709551616x1 picture: it needs 55,340,232,221,128,654,848 "
            "bytes, more than this process can address\n",
        ),
        # MemoryError carries no text of its own.
        (
            ["FILE", "--size", "2147483648x1073741824"],
            "cannot decode a 2147483648x1073741824 picture: out of memory\n",
        ),
        (["MISSING", "--size", "8x8"], "No such file or directory"),
        (["FILE", "--size", "8x8", "-o", "out.gif"], "unknown output format"),
        (["FILE", "--size", "0x8", "-o", "out.png"], "a PNG cannot hold an empty 0x8 picture"),
        (["FILE", "--size", "8x8", "-o", "no/such/dir/out.rgb"], "No such file or directory"),
    ],
)
def test_errors_are_one_line(tmp_path, frame_file, capsys, args, message):
    args = [{"FILE": str(frame_file), "MISSING": str(tmp_path / "missing")}.get(a, a) for a in args]
    if "-o" not in args:
        args += ["-o", str(tmp_path / "out.rgb")]
    else:
        args[-1] = str(tmp_path / args[-1])
    assert main(["decode", *args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("corvane: error: ") and err.count("\n") == 1
    assert message in err


def test_empty_picture_to_raw(tmp_path, frame_file):
    out = tmp_path / "out.rgb"
    assert main(["decode", str(frame_file), "--size", "0x8", "-o", str(out)]) == 0
    assert out.read_bytes() == b""


def test_png_without_pillow_says_how_to_get_it(tmp_path, frame_file, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)  # import PIL now raises ImportError
    assert main(["decode", str(frame_file), "--size", "16x8", "-o", str(tmp_path / "out.png")]) == 1
    assert "pip install 'corvane[image]'" in capsys.readouterr().err
    assert not (tmp_path / "out.png").exists()
    # The formats of our own still work.
    assert main(["decode", str(frame_file), "--size", "16x8", "-o", str(tmp_path / "out.ppm")]) == 0


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["FILE"],
        ["FILE", "--sample"],
        ["--sample", "--size", "8x8"],
        ["--sample", "4:2:2"],
        ["FILE", "--size", "8by8"],
        ["FILE", "--size", "-8x8"],
        ["-", "FILE", "-", "--size", "8x8"],
    ],
)
def test_usage_errors_exit_2(tmp_path, frame_file, capsys, args):
    args = [str(frame_file) if a == "FILE" else a for a in args]
    with pytest.raises(SystemExit) as info:
        main(["decode", *args, "-o", str(tmp_path / "out.rgb")])
    assert info.value.code == 2
    assert "usage: corvane decode" in capsys.readouterr().err
    assert not (tmp_path / "out.rgb").exists()


# --- several frames onto one screen ----------------------------------------------

# 16 x 8 in 4:4:4: block (1, 0) repainted, then an empty update.
UPDATE = Frame(MODE_444).vq_one(2, pos=(1, 0)).end().bytes()
EMPTY = Frame(MODE_444).end().bytes()
BAD = Frame(MODE_444).vq_one(2).code(3).bytes()


@pytest.fixture
def frame_files(tmp_path):
    paths = {}
    for name, data in [("full", FRAME), ("update", UPDATE), ("empty", EMPTY), ("bad", BAD)]:
        paths[name] = tmp_path / f"{name}.frame"
        paths[name].write_bytes(data)
    return paths


def test_frames_are_applied_in_order_a_line_each(tmp_path, frame_files):
    out = tmp_path / "out.ppm"
    names = [frame_files["full"], frame_files["update"], "-", frame_files["empty"]]
    result = run("decode", *names, "--size", "16x8", "-o", out, stdin=UPDATE)
    assert result.returncode == 0, result.stderr
    screen = corvane.Screen(16, 8)
    for data in (FRAME, UPDATE, UPDATE, EMPTY):
        screen.apply(data)
    assert out.read_bytes() == b"P6\n16 8\n255\n" + screen.tobytes()
    assert result.stdout.decode().splitlines() == [
        f"{frame_files['full']}: mode 4:4:4, 12 bytes: 1 rectangle [(0, 0, 16, 8)], 128 pixels (100.00%)",
        f"{frame_files['update']}: mode 4:4:4, 12 bytes: 1 rectangle [(8, 0, 8, 8)], 64 pixels (50.00%)",
        "standard input: mode 4:4:4, 12 bytes: 1 rectangle [(8, 0, 8, 8)], 64 pixels (50.00%)",
        f"{frame_files['empty']}: mode 4:4:4, 12 bytes: 0 rectangles [], 0 pixels (0.00%)",
        f"wrote {out}: 16x8, from 4 frames (48 bytes)",
    ]


@pytest.mark.parametrize(
    "names, message",
    [
        (["full", "bad", "update"], "{bad}: unknown block flag: 3"),
        (["full", "missing"], "{missing}: No such file or directory"),
    ],
)
def test_a_failing_frame_writes_no_picture(tmp_path, frame_files, capsys, names, message):
    paths = {**frame_files, "missing": tmp_path / "missing.frame"}
    out = tmp_path / "out.rgb"
    assert main(["decode", *(str(paths[n]) for n in names), "--size", "16x8", "-o", str(out)]) == 1
    assert capsys.readouterr().err == f"corvane: error: {message.format(**paths)}\n"
    assert not out.exists()


def test_version(capsys):
    with pytest.raises(SystemExit) as info:
        main(["--version"])
    assert info.value.code == 0
    assert capsys.readouterr().out == f"corvane {corvane.__version__} ({corvane.decoder_version()})\n"


# --- info ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "frame, size, lines",
    [
        (
            FRAME,
            "16x8",
            [
                "mode 4:4:4, 16x8",
                "blocks: 2 (VQ_ONE 2), 0 at explicit positions",
                "end: FRAME_END",
                "stream: 3 of 8 bytes used (18 bits)",
            ],
        ),
        (
            Frame(MODE_444).vq_one(1).vq_one(2, pos=(5, 5)).dct(0, 0, 0, pos=(0, 0)).code(3).bytes(),
            "8x8",
            [
                "blocks: 3 (VQ_ONE 1, DCT_AT 1, VQ_ONE_AT 1), 2 at explicit positions",
                "end: error: unknown block flag: 3",
            ],
        ),
        (
            Frame(MODE_444).code(DCT).bytes(),
            "8x8",
            [
                "blocks: 4097 (DCT 4097), 0 at explicit positions",
                "end: block limit, after 4097 blocks: exceeded block limit without FRAME_END marker",
                "stream: 103962 of 8 bytes used (831691 bits); ran past the end of the data",
            ],
        ),
        (b"\x00\x00\x01\x02" + bytes(8), "8x8", ["mode unknown", "end: error: unknown mode 258"]),
    ],
    ids=["vq", "unknown-flag", "block-limit", "bad-mode"],
)
def test_info_describes_the_frame(tmp_path, capsys, frame, size, lines):
    path = tmp_path / "capture.frame"
    path.write_bytes(frame)
    assert main(["info", str(path), "--size", size]) == 0
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 4 and out[0].startswith(f"{path}: {len(frame)} bytes, ")
    for line in lines:
        assert any(line in o for o in out), (line, out)


def test_info_from_standard_input():
    result = run("info", "-", "--size", "16x8", stdin=FRAME)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith("standard input: 12 bytes, mode 4:4:4, 16x8\n")


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["info", "MISSING", "--size", "8x8"], 1, "corvane: error: MISSING: No such file or directory"),
        (["info", "FILE"], 2, "usage: corvane info"),
        (["info", "FILE", "--size", "8by8"], 2, "usage: corvane info"),
        (["info", "--size", "8x8"], 2, "usage: corvane info"),
    ],
)
def test_info_errors(tmp_path, frame_file, capsys, args, status, message):
    names = {"FILE": str(frame_file), "MISSING": str(tmp_path / "missing")}
    args = [names.get(a, a) for a in args]
    assert exit_status(args) == status
    err = capsys.readouterr().err
    assert message.replace("MISSING", names["MISSING"]) in err
    if status == 1:
        assert err.count("\n") == 1


# --- encode -------------------------------------------------------------------


@pytest.fixture
def pictures(tmp_path):
    """A 32x16 picture as PNG (two flat halves and a noisy strip), a changed copy as BMP,
    and a PNG of another size."""
    Image = pytest.importorskip("PIL.Image")
    np = pytest.importorskip("numpy")
    rgb = np.zeros((16, 32, 3), np.uint8)
    rgb[:, :16] = (200, 30, 30)
    rgb[:8, 24:] = np.random.default_rng(1).integers(0, 256, (8, 8, 3))
    changed = rgb.copy()
    changed[8:, :8] = (0, 0, 255)
    paths = {"picture": tmp_path / "in.png", "changed": tmp_path / "changed.bmp", "other": tmp_path / "o.png"}
    Image.fromarray(rgb).save(paths["picture"])
    Image.fromarray(changed).save(paths["changed"])
    Image.fromarray(rgb[:8]).save(paths["other"])
    return paths, rgb


@pytest.mark.parametrize(
    "options, summary",
    [
        ([], "mode 4:4:4, 148 bytes; DCT 1, VQ_ONE 7"),
        (["--table-set", "2"], "DCT_SECONDARY 1, VQ_ONE 7"),
        (["--no-vq"], "DCT 8"),
        (["--subsampling", "4:2:0"], "mode 4:2:0"),
        (["--previous", "picture"], "no blocks"),
        (["--previous", "changed"], "VQ_ONE_AT 1"),
    ],
)
def test_encode(tmp_path, pictures, capsys, options, summary):
    paths, rgb = pictures
    out = tmp_path / "out.frame"
    options = [str(paths.get(o, o)) for o in options]
    assert main(["encode", str(paths["picture"]), "-o", str(out), *options]) == 0
    line = capsys.readouterr().out
    assert line.startswith(f"wrote {out}: 32x16, mode ") and summary in line, line
    data = out.read_bytes()
    assert f"{len(data)} bytes" in line
    if "--previous" not in options:
        assert data == corvane.encode_frame(
            rgb.tobytes(),
            32,
            16,
            subsampling="4:2:0" if "4:2:0" in options else "4:4:4",
            table_set=2 if "2" in options else 0,
            vq="--no-vq" not in options,
        )


def test_encode_then_info_with_the_console_script(tmp_path, pictures):
    paths, _ = pictures
    frame = tmp_path / "out.frame"
    assert run("encode", paths["picture"], "-o", frame).returncode == 0
    result = run("info", frame, "--size", "32x16")
    assert result.returncode == 0, result.stderr
    assert "blocks: 8 (DCT 1, VQ_ONE 7), 0 at explicit positions\nend: FRAME_END\n" in result.stdout.decode()


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["picture", "--previous", "other"], 1, "is 32x8 but "),
        (["not-a-picture"], 1, "cannot identify image file"),
        (["missing"], 1, "No such file or directory"),
        (["picture", "--subsampling", "4:2:2"], 2, "usage: corvane encode"),
        (["picture", "--table-set", "1"], 2, "usage: corvane encode"),
    ],
)
def test_encode_errors(tmp_path, pictures, frame_file, capsys, args, status, message):
    paths, _ = pictures
    paths = {**paths, "not-a-picture": frame_file, "missing": tmp_path / "missing.png"}
    out = tmp_path / "out.frame"
    args = ["encode", *(str(paths.get(a, a)) for a in args), "-o", str(out)]
    assert exit_status(args) == status
    err = capsys.readouterr().err
    assert message in err
    if status == 1:
        assert err.startswith("corvane: error: ") and err.count("\n") == 1
    assert not out.exists()


# --- outputs that replace files -----------------------------------------------


@pytest.fixture
def files(tmp_path, frame_file):
    """A frame named as a picture output would be, a symlink and a hard link to it,
    and another frame file."""
    rgb = tmp_path / "capture.rgb"
    rgb.write_bytes(FRAME)
    (tmp_path / "link.rgb").symlink_to(rgb)
    (tmp_path / "hard.rgb").hardlink_to(rgb)
    return {"FRAME": frame_file, "RGB": rgb, "LINK": tmp_path / "link.rgb", "HARD": tmp_path / "hard.rgb"}


@pytest.mark.parametrize(
    "args, out, same",
    [
        (["decode", "RGB", "--size", "16x8"], "RGB", "RGB"),
        (["decode", "RGB", "--size", "16x8"], "LINK", "RGB"),
        (["decode", "FRAME", "RGB", "--size", "16x8"], "HARD", "RGB"),
        (["encode", "FRAME"], "FRAME", "FRAME"),
        (["encode", "FRAME", "--previous", "RGB"], "HARD", "RGB"),
    ],
)
def test_an_output_that_is_an_input_is_refused(files, capsys, args, out, same):
    before = {name: path.read_bytes() for name, path in files.items()}
    assert main([str(files.get(a, a)) for a in [*args, "-o", out]]) == 1
    assert capsys.readouterr().err == (
        f"corvane: error: {files[out]} is also the input {files[same]}; name another output, or it would be lost\n"
    )
    assert {name: path.read_bytes() for name, path in files.items()} == before


def ppm(width, height, rgb=None, header=None):
    """A binary PPM; `header` replaces the usual one."""
    rgb = bytes(3 * width * height) if rgb is None else rgb
    return (header or b"P6\n%d %d\n255\n" % (width, height)) + rgb


@pytest.mark.parametrize(
    "command", ["decode out.rgb", "decode out.ppm", "decode out.png", "encode out.frame"]
)
def test_a_failed_write_leaves_the_old_file_whole(tmp_path, frame_file, capsys, monkeypatch, command):
    verb, name = command.split()
    if name.endswith(".png"):
        pytest.importorskip("PIL")
    picture = tmp_path / "in.ppm"
    picture.write_bytes(ppm(16, 8, RGB))
    out = tmp_path / name
    out.write_bytes(b"the old file")

    def disk_full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("corvane.cli._common.os.fsync", disk_full)  # after every byte is written
    args = [str(frame_file), "--size", "16x8"] if verb == "decode" else [str(picture)]
    assert main([verb, *args, "-o", str(out)]) == 1
    assert capsys.readouterr().err.endswith("No space left on device\n")
    assert out.read_bytes() == b"the old file"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["capture.frame", "in.ppm", name])


def test_a_replaced_output_keeps_its_permissions(tmp_path, frame_file):
    old, new = tmp_path / "old.rgb", tmp_path / "new.rgb"
    old.write_bytes(b"the old file")
    old.chmod(0o640)
    umask = os.umask(0o027)
    try:
        for out in (old, new):
            assert main(["decode", str(frame_file), "--size", "16x8", "-o", str(out)]) == 0
    finally:
        os.umask(umask)
    assert old.read_bytes() == new.read_bytes() == RGB
    assert (stat.S_IMODE(old.stat().st_mode), stat.S_IMODE(new.stat().st_mode)) == (0o640, 0o640)


# --- frames that fail, and what the command adds to the decoder's message --------

SAMPLE = corvane.sample_frame("4:4:4")[0]  # 1024x768: 12288 blocks in 65316 bytes
LIMIT = "exceeded block limit without FRAME_END marker"


def image_bytes(fmt):
    Image = pytest.importorskip("PIL.Image")
    buffer = io.BytesIO()
    Image.new("RGB", (8, 8), (200, 30, 30)).save(buffer, fmt)
    return buffer.getvalue()


@pytest.mark.parametrize(
    "frame, size, message",
    [
        (
            SAMPLE[:30000],
            "1024x768",
            LIMIT + "; the data ends after 30000 bytes with the frame unfinished "
            "(the decoder read zero bits on to byte 195074): truncated?",
        ),
        (
            SAMPLE,
            "800x600",
            LIMIT + "; the frame holds 12288 blocks, more than the 7500 a 800x600 picture may hold: "
            "a frame does not carry its size; is --size right?",
        ),
        (
            SAMPLE[:40000],
            "640x480",
            LIMIT + "; the 4800 blocks a 640x480 picture may hold ended with 15183 of the frame's "
            "39996 bytes left: a frame does not carry its size; is --size right?",
        ),
        (BAD, "16x8", "unknown block flag: 3"),
        (b"\x00\x00\x01", "8x8", "codec_data too short (< 4 bytes)"),
        (
            "PNG",
            "8x8",
            "unknown mode 20039; this is a PNG image, not a frame; corvane encode makes a frame of a picture",
        ),
        ("JPEG", "8x8", "; this is a JPEG image, not a frame; corvane encode makes a frame of a picture"),
        ("GIF", "8x8", "; this is a GIF image, not a frame; corvane encode makes a frame of a picture"),
        ("BMP", "8x8", "; this is a BMP image, not a frame; corvane encode makes a frame of a picture"),
    ],
    ids=[
        "truncated",
        "wrong-size",
        "wrong-size-and-truncated",
        "bad-flag",
        "short",
        "png",
        "jpeg",
        "gif",
        "bmp",
    ],
)
def test_a_failing_frame_is_explained(tmp_path, frame_files, capsys, frame, size, message):
    if isinstance(frame, str):
        frame = image_bytes(frame)
    path = tmp_path / "x.frame"
    path.write_bytes(frame)
    for frames in ([path], [frame_files["full"], path]):  # one frame, and one of several
        assert main(["decode", *map(str, frames), "--size", size, "-o", str(tmp_path / "o.rgb")]) == 1
        err = capsys.readouterr().err
        assert err.startswith(f"corvane: error: {path}: ") and err.count("\n") == 1
        assert err.endswith(f"{message}\n"), err
    assert main(["info", str(path), "--size", size]) == 0
    end = capsys.readouterr().out.splitlines()[2]
    assert end.startswith("end: ") and end.endswith(message)


def test_bm_alone_does_not_make_an_image(tmp_path, capsys):
    path = tmp_path / "x.frame"
    path.write_bytes(b"BM" + BAD[2:])
    assert main(["decode", str(path), "--size", "16x8", "-o", str(tmp_path / "o.rgb")]) == 1
    assert capsys.readouterr().err == f"corvane: error: {path}: unknown block flag: 3\n"


@pytest.mark.parametrize(
    "args, status, lines",
    [
        (
            ["decode", "FULL", "--size", "4294967296x4294967296"],
            1,
            ["it needs 55,340,232,221,128,654,848 bytes"],
        ),
        (
            ["decode", "FULL", "FULL", "--size", "4294967296x4294967296"],
            1,
            ["more than this process can address"],
        ),
        (["info", "FULL", "--size", "4294967296x4294967296"], 0, ["end: FRAME_END"]),
        (
            ["info", "CUT", "--size", "4294967296x4294967296"],
            0,
            [
                "blocks: 288230376151711745 (",
                "end: block limit, after 288230376151711745 blocks: ",
                "truncated?",
            ],
        ),
        (["info", "FULL", "--size", "18446744073709551616x1"], 0, ["end: FRAME_END"]),
    ],
)
def test_impossible_sizes_are_not_internal_faults(tmp_path, frame_file, capfd, args, status, lines):
    cut = tmp_path / "cut.frame"
    cut.write_bytes(SAMPLE[:100])
    args = [{"FULL": str(frame_file), "CUT": str(cut)}.get(a, a) for a in args]
    if args[0] == "decode":
        args += ["-o", str(tmp_path / "out.rgb")]
    assert main(args) == status
    out, err = capfd.readouterr()  # capfd: a fault's report is written by the native code
    assert "fault" not in err
    for line in lines:
        assert line in (out if status == 0 else err)
    assert not (tmp_path / "out.rgb").exists()


@pytest.mark.parametrize("length", [len(SAMPLE), 30001, 1000, 5])
@pytest.mark.parametrize("size", [(1024, 768), (800, 600), (3000, 3000)])
def test_inspect_beyond_the_walked_limit_is_inspect_frame(length, size):
    """The blocks counted past the data instead of walked add up to the walk."""
    frame = SAMPLE[:length]
    assert inspect_any_size(frame, *size, exact_walk=0) == corvane.inspect_frame(frame, *size)


def test_help_says_what_a_size_and_the_subsampling_do(capsys):
    for command, words in [
        ("decode", "A frame does not carry its picture size"),
        ("info", "the frame does not carry it"),
        ("encode", "those are encoded in 4:2:0"),
    ]:
        assert exit_status([command, "--help"]) == 0
        assert words in " ".join(capsys.readouterr().out.split())


# --- pictures for encode ----------------------------------------------------------


def test_a_picture_too_large_for_pillow_says_how_to_go_on(tmp_path, pictures, capsys, monkeypatch):
    Image = pytest.importorskip("PIL.Image")
    paths, rgb = pictures
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 200)  # refused above 400: the 32x16 picture has 512
    out = tmp_path / "out.frame"
    assert main(["encode", str(paths["picture"]), "-o", str(out)]) == 1
    assert capsys.readouterr().err == (
        f"corvane: error: {paths['picture']}: the picture is too large: 32x16 (512 pixels), more than the "
        "400 that Pillow opens (its guard against decompression bombs); scale or crop it to a screen's "
        "size, or save it as binary PPM (.ppm), which corvane reads without that limit\n"
    )
    assert Image.MAX_IMAGE_PIXELS == 200
    # The way on that the message gives.
    (tmp_path / "in.ppm").write_bytes(ppm(32, 16, rgb.tobytes()))
    assert main(["encode", str(tmp_path / "in.ppm"), "-o", str(out)]) == 0
    assert out.read_bytes() == corvane.encode_frame(rgb.tobytes(), 32, 16)


@pytest.mark.parametrize(
    "picture, result",
    [
        (ppm(16, 8, RGB), "ok"),
        (ppm(16, 8, RGB, b"P6 # made by hand\n16\t8 # size\n255\n") + b"trailing", "ok"),
        (ppm(16, 8, RGB[:-1]), "a 16x8 PPM needs 384 bytes of pixels, it has 383"),
        # Not 8-bit binary PPM: for Pillow to read.
        (ppm(16, 8, RGB + RGB, b"P6\n16 8\n65535\n"), "reading pictures needs Pillow"),
        (b"P3\n1 1\n255\n0 0 0\n", "reading pictures needs Pillow"),
    ],
    ids=["plain", "comments", "short", "16-bit", "ascii"],
)
def test_binary_ppm_is_read_without_pillow(tmp_path, capsys, monkeypatch, picture, result):
    monkeypatch.setitem(sys.modules, "PIL", None)
    path, out = tmp_path / "in.ppm", tmp_path / "out.frame"
    path.write_bytes(picture)
    status = main(["encode", str(path), "-o", str(out)])
    if result == "ok":
        assert status == 0
        assert out.read_bytes() == corvane.encode_frame(RGB, 16, 8)
    else:
        assert status == 1 and result in capsys.readouterr().err


@pytest.mark.parametrize(
    "size, options, result",
    [
        ((1366, 768), [], "mode 4:2:0 (4:4:4 would exceed the block limit at this size), "),
        ((1368, 768), [], "mode 4:4:4, "),
        ((1366, 768), ["--subsampling", "4:2:0"], "mode 4:2:0, "),
        (
            (1366, 768),
            ["--subsampling", "4:4:4"],
            "a 1366x768 picture has 16416 macroblocks, more than the 16392 blocks a frame of that size "
            "may hold; use --subsampling 4:2:0, or pad or crop the picture to sides that are multiples "
            "of 8, such as 1368x768",
        ),
        (
            (1, 65537),
            [],
            "a 1x65537 picture has 4097 macroblocks, more than the 4096 blocks a frame of that size may "
            "hold; pad or crop the picture to sides that are multiples of 8, such as 8x65544",
        ),
    ],
)
def test_encode_fits_the_block_limit(tmp_path, capsys, size, options, result):
    path, out = tmp_path / "in.ppm", tmp_path / "out.frame"
    path.write_bytes(ppm(*size))
    status = main(["encode", str(path), "-o", str(out), *options])
    output = capsys.readouterr()
    if result.startswith("mode"):
        assert status == 0 and result in output.out
        assert corvane.inspect_frame(out.read_bytes(), *size)["end"] == "FRAME_END"
    else:
        assert status == 1 and output.err == f"corvane: error: {path}: {result}\n"
        assert not out.exists()


@pytest.mark.parametrize(
    "size", [(1366, 768), (1001, 701), (1600, 900), (65, 65), (4100, 1), (1, 65536), (1, 65537)]
)
def test_the_chosen_subsampling_is_what_the_encoder_takes(size):
    def fits(subsampling):
        try:
            corvane.encode_frame(bytes(3 * size[0] * size[1]), *size, subsampling=subsampling)
        except ValueError:
            return False
        return True

    assert choose_subsampling(*size, None)[0] == ("4:4:4" if fits("4:4:4") else "4:2:0")
    for subsampling in ("4:4:4", "4:2:0"):
        assert (macroblocks(*size, subsampling) <= block_limit(*size)) == fits(subsampling)


def test_sample_takes_a_mode_and_says_so(capsys):
    assert exit_status(["decode", "--sample", "screen.frame", "-o", "out.png"]) == 2
    assert "--sample: takes a mode, 4:4:4 or 4:2:0, not 'screen.frame'" in capsys.readouterr().err
