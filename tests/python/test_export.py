"""Export, checked by reading the output back with the libraries that wrote it:
PyAV decodes the MP4 and WebM (compared with the same pictures encoded by PyAV
directly), Pillow reads the GIF and WebP frames."""

from __future__ import annotations

import math
import re
import struct

import pytest

pytest.importorskip("zstandard")
pytest.importorskip("crc32c")
np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

import corvane  # noqa: E402
from corvane.recording.export import CODEC_OPTIONS, frame_times  # noqa: E402

W, H = 64, 48
COLOURS = np.array(
    [(0, 0, 0), (240, 240, 240), (40, 80, 200), (210, 50, 40), (30, 170, 70), (250, 200, 0)], np.uint8
)
# (t, picture seed); a resize to 32x24 comes before the frame at 1.0.
SCRIPT = [(0.0, 1), (0.13, 2), (0.4, 3), (0.41, 4), (0.9, 5), (1.0, 6), (1.5, 7)]
RESIZE_AT = 1.0


def picture(seed: int, w: int, h: int) -> np.ndarray:
    """Blocks of 8x8 in a few colours: VQ blocks, exact, under 256 colours."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(0, len(COLOURS), (h // 8, w // 8))
    return COLOURS[cells].repeat(8, 0).repeat(8, 1)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """The recording, and its frames as (t, width, height, frame)."""
    path = tmp_path_factory.mktemp("export") / "console.cvr"
    frames = []
    with corvane.RecordingWriter(path, W, H) as writer:
        for t, seed in SCRIPT:
            if t == RESIZE_AT:
                writer.resize(W // 2, H // 2)
            w, h = writer.size
            frame = corvane.encode_frame(picture(seed, w, h).tobytes(), w, h)
            writer.write(frame, t=t)
            frames.append((t, w, h, frame))
    return path, frames


def pictures_at(frames, times):
    """The picture a viewer shows at each time, by decoding the last frame at or
    before it (each frame paints everything)."""
    out = []
    for t in times:
        _, w, h, frame = [f for f in frames if f[0] <= t + 1e-9][-1]
        out.append(np.frombuffer(corvane.decode_frame(frame, w, h), np.uint8).reshape(h, w, 3))
    return out


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255**2 / mse)


def scaled(pic: np.ndarray) -> np.ndarray:
    if pic.shape[:2] == (H, W):
        return pic
    return np.asarray(Image.fromarray(pic).resize((W, H), Image.Resampling.NEAREST))


def test_frame_times():
    assert frame_times(0.0, 1.5, 10) == [k / 10 for k in range(16)]
    assert len(frame_times(0.0, 59 / 30, 30)) == 60  # 59/30*30 rounds just under 59
    assert frame_times(2.0, 2.0, 30) == [2.0]


@pytest.mark.world
@pytest.mark.parametrize(
    "suffix, codec, container", [(".mp4", "libx264", "mp4"), (".webm", "libvpx-vp9", "webm")]
)
def test_video_against_pyav_encoding_the_same_pictures(recording, tmp_path, suffix, codec, container):
    av = pytest.importorskip("av")
    path, frames = recording
    fps = 10
    out = tmp_path / f"out{suffix}"
    with corvane.Recording(path) as rec:
        assert rec.export(out, fps=fps, progress=False) == 16
    times = frame_times(0.0, 1.5, fps)
    pictures = pictures_at(frames, times)

    # The peer: the same pictures at their own sizes, into PyAV with the same settings.
    direct = tmp_path / f"direct{suffix}"
    with av.open(str(direct), "w", format=container) as box:
        stream = box.add_stream(codec, rate=fps, options=dict(CODEC_OPTIONS[codec]))
        stream.codec_context.width, stream.codec_context.height = W, H
        stream.codec_context.pix_fmt = "yuv420p"
        for k, pic in enumerate(pictures):
            frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(pic), format="rgb24")
            frame.pts = k
            box.mux(stream.encode(frame))
        box.mux(stream.encode(None))

    def decoded(p):
        with av.open(str(p)) as box:
            return [f.to_ndarray(format="rgb24") for f in box.decode(video=0)]

    ours, theirs = decoded(out), decoded(direct)
    assert len(ours) == len(theirs) == len(times)
    with av.open(str(out)) as box:
        s = box.streams.video[0]
        assert (s.codec_context.width, s.codec_context.height, s.average_rate) == (W, H, fps)
        assert s.codec_context.name in (codec, codec.removeprefix("lib"), "h264", "vp9")
    for k, (a, b, pic) in enumerate(zip(ours, theirs, pictures, strict=True)):
        ref = scaled(pic)
        assert psnr(a, ref) >= psnr(b, ref) - 1.0, k
        assert psnr(a, ref) > 25, k  # and is the right picture at all


@pytest.mark.parametrize("suffix", [".gif", ".webp"])
def test_animation_frames_are_their_pictures(recording, tmp_path, suffix):
    from PIL import ImageSequence

    path, frames = recording
    fps = 10
    out = tmp_path / f"out{suffix}"
    with corvane.Recording(path) as rec:
        assert rec.export(out, fps=fps, end=0.95, progress=False) == 10  # before the size change
    times = frame_times(0.0, 0.95, fps)
    want = pictures_at(frames, times)
    shown = []
    with Image.open(out) as im:
        assert im.size == (W, H)
        for frame in ImageSequence.Iterator(im):
            frame.load()  # WebP gives a frame its duration when it is loaded
            # Equal frames in a row are merged into one that lasts as long as they did.
            repeat = round(frame.info["duration"] * fps / 1000)
            shown += [np.asarray(frame.convert("RGB"))] * repeat
    assert len(shown) == len(want)
    for k, (a, b) in enumerate(zip(shown, want, strict=True)):
        assert np.array_equal(a, b), k


def test_a_size_change_is_scaled_to_the_first_size(recording, tmp_path):
    path, frames = recording
    out = tmp_path / "scaled.gif"
    with corvane.Recording(path) as rec:
        rec.export(out, start=0.9, fps=2, scale=0.5, progress=False)
    with Image.open(out) as im:
        assert im.size == (W // 2, H // 2) and im.n_frames == 2
        im.seek(1)
        (small,) = pictures_at(frames, [1.4])  # the picture after the change, at its own size
        assert small.shape == (H // 2, W // 2, 3)
        assert np.array_equal(np.asarray(im.convert("RGB")), small)


@pytest.mark.parametrize("progress", [True, False])
def test_the_progress_bar_shows_only_when_asked(recording, tmp_path, capsys, progress):
    pytest.importorskip("tqdm")
    with corvane.Recording(recording[0]) as rec:
        rec.export(tmp_path / "p.gif", fps=4, progress=progress)
    err = capsys.readouterr().err
    assert ("/7 " in err) is progress  # 1.5 s at 4 fps: 7 frames, counted on the bar


# -- outputs that must not destroy, sizes and times at their edges -------------------------


@pytest.mark.parametrize("spelling", ["same", "another path", "symlink", "hard link"])
def test_an_export_onto_its_input_is_refused(recording, tmp_path, spelling, capsys):
    """A recording named like a video, exported onto itself by another name:
    refused before anything is opened for writing, by the library and the
    command, and the recording is as it was."""
    from corvane.cli import main
    from corvane.recording.export import export

    src = tmp_path / "sub" / "rec.webm"
    src.parent.mkdir()
    src.write_bytes(recording[0].read_bytes())
    before = src.read_bytes()
    out = {
        "same": src,
        "another path": tmp_path / "sub" / ".." / "sub" / "rec.webm",
        "symlink": tmp_path / "link.webm",
        "hard link": tmp_path / "hard.webm",
    }[spelling]
    if spelling == "symlink":
        out.symlink_to(src)
    elif spelling == "hard link":
        out.hardlink_to(src)
    with pytest.raises(ValueError, match="is the recording itself"):
        export(src, out, progress=False)
    assert main(["export", str(src), "-o", str(out)]) == 1
    assert re.search("is the recording itself|is also the input", capsys.readouterr().err)
    assert src.read_bytes() == before
    assert sorted(p.name for p in src.parent.iterdir()) == ["rec.webm"]


def damaged_late(path, tmp_path):
    """The recording with a frame record near its end damaged (its checksum
    fails), so that an export fails after writing part of its output."""
    data = bytearray(path.read_bytes())
    off, frames = 16, []
    while off + 24 <= len(data):
        n, kind = struct.unpack_from("<IB", data, off)
        if kind == 2:
            frames.append(off)
        off += 24 + n
    data[frames[-2] + 22] ^= 1
    bad = tmp_path / "late.cvr"
    bad.write_bytes(data)
    return bad


class Interrupt:
    """A progress bar whose fifth tick is a Ctrl-C."""

    def __init__(self):
        self.n = 0

    def update(self, n):
        self.n += n
        if self.n == 5:
            raise KeyboardInterrupt

    def close(self):
        pass


@pytest.mark.parametrize("suffix", [".gif", pytest.param(".mp4", marks=pytest.mark.world)])
@pytest.mark.parametrize("how", ["damaged", "interrupted"])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_a_failed_export_keeps_the_old_file_and_leaves_nothing_half_written(
    recording, tmp_path, monkeypatch, suffix, how, existing
):
    if suffix == ".mp4":
        pytest.importorskip("av")
    from corvane.recording import _video

    src = recording[0]
    if how == "damaged":
        src, error = damaged_late(src, tmp_path), corvane.CorruptRecordError
    else:
        monkeypatch.setattr(_video, "_progress", lambda total, show, desc: Interrupt())
        error = KeyboardInterrupt
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / f"clip{suffix}"
    if existing:
        out.write_bytes(b"the export before")
    with corvane.Recording(src) as rec, pytest.raises(error):
        rec.export(out, fps=10)
    assert [p.name for p in out_dir.iterdir()] == (["clip" + suffix] if existing else [])
    if existing:
        assert out.read_bytes() == b"the export before"


@pytest.mark.parametrize(
    "size, scale, even, want",
    [
        ((64, 48), 1.0, True, (64, 48)),
        ((33, 17), 1.0, True, (32, 16)),  # 4:2:0 video needs even sides
        ((33, 17), 1.0, False, (33, 17)),  # GIF and WebP do not
        ((64, 48), 0.5, True, (32, 24)),
        ((33, 17), 0.3, True, (10, 4)),  # 9.9 x 5.1 rounds to 10 x 5, then down to even
        ((3, 3), 0.1, True, (2, 2)),  # never below the smallest even picture
        ((3, 3), 0.1, False, (1, 1)),
    ],
)
def test_output_size(size, scale, even, want):
    from corvane.recording.export import output_size

    assert output_size(*size, scale, even) == want


@pytest.mark.world
@pytest.mark.parametrize("size, scale, want", [((33, 17), 1.0, (32, 16)), ((64, 48), 0.75, (48, 36))])
def test_video_at_an_odd_size_or_scale(tmp_path, size, scale, want):
    """PyAV reads back every frame at the even size, each close to its picture."""
    av = pytest.importorskip("av")
    w, h = size
    path = tmp_path / "odd.cvr"
    colours = [(200, 30, 30), (30, 200, 30), (30, 30, 200)]
    with corvane.RecordingWriter(path, w, h) as writer:
        for k, c in enumerate(colours):
            writer.write(corvane.encode_frame(bytes(c) * (w * h), w, h), t=k * 0.5)
    out = tmp_path / "odd.mp4"
    assert corvane.Recording(path).export(out, fps=2, scale=scale, progress=False) == 3
    with av.open(str(out)) as box:
        got = [f.to_ndarray(format="rgb24") for f in box.decode(video=0)]
    assert [g.shape for g in got] == [(want[1], want[0], 3)] * 3
    for g, c in zip(got, colours, strict=True):
        assert np.abs(g.reshape(-1, 3).mean(0) - c).max() < 12


def test_frame_times_with_float_error_land_on_their_frame(tmp_path):
    """Frames recorded at 0.1 s steps summed in floating point (the fourth at
    0.30000000000000004 s): at 10 fps, output frame k shows frame k."""
    path = tmp_path / "steps.cvr"
    colours = [tuple(int(v) for v in COLOURS[k % len(COLOURS)]) for k in range(6)]
    colours[0], colours[3] = (90, 90, 90), (0, 120, 120)
    t, times = 0.0, []
    with corvane.RecordingWriter(path, W, H) as writer:
        for c in colours:
            writer.write(corvane.encode_frame(bytes(c) * (W * H), W, H), t=t)
            times.append(t)
            t += 0.1
    assert times[3] == 0.30000000000000004
    out = tmp_path / "steps.gif"
    assert corvane.Recording(path).export(out, fps=10, end=0.5, progress=False) == 6
    with Image.open(out) as im:
        shown = []
        for k in range(im.n_frames):
            im.seek(k)
            shown.append(np.asarray(im.convert("RGB"))[0, 0].astype(int))
    assert len(shown) == len(colours)
    for k, (got, c) in enumerate(zip(shown, colours, strict=True)):
        assert np.abs(got - c).max() <= 2, k  # GIF's palette may round a colour by a step
