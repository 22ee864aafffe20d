"""The Python package around the native module: re-exports, the Pillow and
NumPy helpers, and the sample frames that ship with it."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import corvane
from framebuild import MODE_444, Frame

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

# 16 x 8 in 4:4:4: block (0, 0) in slot 1's starting colour, block (1, 0) in
# slot 3's, so a swapped width and height or a transposed array shows.
WIDE = Frame(MODE_444).vq_one(1).vq_one(3).end().bytes()
LEFT, RIGHT = (74, 255, 255), (1, 255, 205)


def test_package_reexports_the_native_functions(tessel):
    assert corvane.decode_frame is tessel.decode_frame
    assert corvane.decoder_version is tessel.decoder_version
    assert all(hasattr(corvane, name) for name in corvane.__all__)


def test_export_keeps_its_module_name():
    pytest.importorskip("zstandard")
    from corvane import export, recording

    assert export.export is recording.export.export and export.FORMATS is recording.export.FORMATS


def test_package_and_decoder_versions_agree():
    version = importlib.metadata.version("corvane")
    assert corvane.__version__ == version
    assert corvane.decoder_version() == f"corvane._tessel {version}"


def test_import_loads_neither_pillow_nor_numpy():
    code = "import sys, corvane; print(sorted({'PIL', 'numpy'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_decode_image():
    im = corvane.decode_image(WIDE, 16, 8)
    assert (im.mode, im.size) == ("RGB", (16, 8))
    assert im.tobytes() == corvane.decode_frame(WIDE, 16, 8)
    assert (im.getpixel((7, 7)), im.getpixel((8, 0))) == (LEFT, RIGHT)


def test_decode_array():
    a = corvane.decode_array(WIDE, 16, 8)
    assert (a.shape, a.dtype) == ((8, 16, 3), np.uint8)
    assert a.tobytes() == corvane.decode_frame(WIDE, 16, 8)
    assert tuple(a[7, 7]) == LEFT and tuple(a[0, 8]) == RIGHT
    assert not a.flags.writeable


@pytest.mark.parametrize("helper", [corvane.decode_image, corvane.decode_array])
def test_helpers_raise_the_decoders_errors(helper):
    with pytest.raises(ValueError, match=r"^codec_data too short \(< 4 bytes\)$"):
        helper(b"", 8, 8)
    with pytest.raises(TypeError):
        helper(bytearray(WIDE), 16, 8)


@pytest.mark.parametrize(
    "call, module, extra",
    [
        (lambda: corvane.decode_image(WIDE, 16, 8), "PIL", "image"),
        (lambda: corvane.decode_array(WIDE, 16, 8), "numpy", "array"),
        (lambda: corvane.Screen(16, 8).image(), "PIL", "image"),
        (lambda: corvane.Screen(16, 8).array(), "numpy", "array"),
        (lambda: corvane.VncServer(8, 8), "numpy", "serve"),
        (lambda: corvane.VncServer(8, 8), "wsproto", "serve"),
        (lambda: corvane.Recording("console.cvr"), "zstandard", "record"),
        (lambda: corvane.RecordingWriter("console.cvr", 8, 8), "crc32c", "record"),
    ],
    ids=[
        "decode_image",
        "decode_array",
        "Screen.image",
        "Screen.array",
        "VncServer numpy",
        "VncServer wsproto",
        "Recording",
        "RecordingWriter",
    ],
)
def test_helpers_without_their_library_name_the_extra(monkeypatch, tmp_path, call, module, extra):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, module, None)  # import now raises ModuleNotFoundError
    for name in [m for m in sys.modules if m == "corvane.vnc" or m.startswith("corvane.vnc.")]:
        monkeypatch.delitem(sys.modules, name)  # imported anew, without the library
    with pytest.raises(ModuleNotFoundError, match=rf" needs \w+: pip install 'corvane\[{extra}\]'$") as info:
        call()
    assert info.value.name == module


def test_decode_array_of_an_empty_picture():
    assert corvane.decode_array(WIDE, 0, 8).shape == (8, 0, 3)


# --- sample frames ------------------------------------------------------------


@pytest.fixture(scope="module")
def regenerated():
    """The samples as scripts/make_samples.py makes them now, with the source picture."""
    import make_samples

    rgb = make_samples.picture()
    return rgb, {mode: make_samples.frame(rgb, mode) for mode in corvane.SAMPLE_MODES}


@pytest.mark.parametrize("mode", corvane.SAMPLE_MODES)
def test_sample_is_what_the_script_makes(regenerated, mode):
    _, frames = regenerated
    data, width, height = corvane.sample_frame(mode)
    assert data == frames[mode], "run scripts/make_samples.py"
    assert (width, height) == (1024, 768)
    assert data[2:4] == {"4:2:0": b"\x01\xa6", "4:4:4": b"\x01\xbc"}[mode]


# 4:4:4: coarse DCT blocks and VQ blocks of every size; 4:2:0: fine DCT blocks only.
@pytest.mark.parametrize(
    "mode, kinds",
    [("4:4:4", {"DCT_SECONDARY", "VQ_ONE", "VQ_TWO", "VQ_FOUR"}), ("4:2:0", {"DCT"})],
)
def test_sample_block_kinds(mode, kinds):
    from corvane._codec import inspect_frame

    r = inspect_frame(*corvane.sample_frame(mode))
    assert {name for name, n in r["blocks"].items() if n} == kinds
    assert r["end"] == "FRAME_END"


# Bounds well above what the samples give (4:4:4: 36.7 dB; 4:2:0: 30.5 dB,
# chroma halved at the edges of coloured text) and well below a misplaced
# block, a wrong colour or a broken inverse DCT.
@pytest.mark.parametrize("mode, min_psnr", [("4:4:4", 36.0), ("4:2:0", 29.0)])
def test_sample_decodes_to_its_source_picture(regenerated, mode, min_psnr):
    source = regenerated[0].astype(np.int64)
    got = corvane.decode_array(*corvane.sample_frame(mode)).astype(np.int64)
    mse = ((got - source) ** 2).mean()
    assert 10 * np.log10(255**2 / mse) > min_psnr
    # The status bar's indicator lights come out exact.
    assert (got[:16, -16:] == (0, 135, 0)).all()


def test_unknown_sample_mode():
    with pytest.raises(ValueError, match="4:2:2"):
        corvane.sample_frame("4:2:2")
