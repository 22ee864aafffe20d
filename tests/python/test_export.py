"""Export, checked by reading the output back with the libraries that wrote it:
PyAV decodes the MP4 and WebM (compared with the same pictures encoded by PyAV
directly), Pillow reads the GIF and WebP frames."""

from __future__ import annotations

import math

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
