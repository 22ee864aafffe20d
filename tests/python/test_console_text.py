"""Console text: PSF fonts, and reading pictures drawn with Debian's console
fonts back exactly after they went through encode_frame and decode_frame."""

import gzip
import random
import string
import struct
from pathlib import Path

import numpy as np
import pytest

import corvane
from corvane import ConsoleFont, read_text
from corvane.console import FontError

FONTS = Path("/usr/share/consolefonts")
needs_fonts = pytest.mark.skipif(
    not FONTS.is_dir(), reason="needs Debian's console-setup-linux fonts in /usr/share/consolefonts"
)

VGA = [
    (0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170), (170, 85, 0),
    (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85), (85, 255, 255), (255, 85, 85),
    (255, 85, 255), (255, 255, 85), (255, 255, 255),
]  # fmt: skip
PAIRS = [(fg, bg) for fg in VGA for bg in VGA if fg != bg]
# Glyphs one pixel apart in many fonts sit side by side on purpose.
CHARS = string.ascii_letters + string.digits + "0O1lI|!.,:;()[]{}<>=+-*/\\_@#$%&?"
# Lines and dashes differ only where they meet the next cell.
LINES = "\u2500\u2500\u2500\u2014\u2502-----"


def luma(c):
    return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]


def roundtrip(pic, **encode):
    h, w = pic.shape[:2]
    frame = corvane.encode_frame(pic, w, h, **encode)
    return np.frombuffer(corvane.decode_frame(frame, w, h), np.uint8).reshape(h, w, 3)


def font_cases():
    # (file, cell): 8x8, 8x14, 8x16, 9-dot 9x16 and a 16x32 font.
    return [
        ("Lat15-VGA8.psf.gz", None),
        ("Lat15-VGA14.psf.gz", None),
        ("Lat15-VGA16.psf.gz", None),
        ("Lat15-VGA16.psf.gz", (9, 16)),
        ("Lat15-Terminus32x16.psf.gz", None),
    ]


def read_pairs(fontfile, cell, pairs, chars=CHARS, seed="", crop=(0, 0), **encode):
    """(right, wrong, unknown) characters over a page per colour pair, drawn at
    an origin the reader has to find, after coding (and cropping `crop`
    (x, y) pixels off its top left). A glyph read as another that draws the
    same pixels is right."""
    font = ConsoleFont.load(FONTS / fontfile)
    cw, ch = cell or (font.width, font.height)
    rnd = random.Random(fontfile + seed)
    chars = [c for c in chars if c in font]
    right = wrong = unknown = 0
    for fg, bg in pairs:
        lines = ["".join(rnd.choice(chars) for _ in range(20)) for _ in range(4)]
        ox, oy = 3, 5
        size = (-(-(ox + 20 * cw) // 16) * 16, -(-(oy + 4 * ch) // 16) * 16)
        pic = font.draw(lines, fg=fg, bg=bg, cell=(cw, ch), size=size, origin=(ox, oy))
        grid = read_text(roundtrip(pic, **encode)[crop[1] :, crop[0] :], font, cell=cell)
        assert grid.origin == (ox - crop[0], oy - crop[1]) and grid.cell == (cw, ch)
        for want, got in zip(lines, grid.lines, strict=False):
            for a, b in zip(want, got[:20], strict=True):
                if (
                    a != b
                    and b in font
                    and (font.draw([a], cell=(cw, ch)) == font.draw([b], cell=(cw, ch))).all()
                ):
                    b = a
                right += a == b
                unknown += a != b and b == "\ufffd"
                wrong += a != b and b != "\ufffd"
    return right, wrong, unknown


@needs_fonts
@pytest.mark.parametrize(("fontfile", "cell"), font_cases())
def test_every_character_exact_in_444_for_any_pair(fontfile, cell):
    _right, wrong, unknown = read_pairs(fontfile, cell, PAIRS)
    assert (wrong, unknown) == (0, 0)


@needs_fonts
@pytest.mark.parametrize(("fontfile", "cell"), font_cases())
@pytest.mark.parametrize(
    ("encode", "least"),
    [({"subsampling": "4:2:0"}, 1.0), ({"subsampling": "4:2:0", "table_set": 2, "vq": False}, 0.995)],
    ids=["420-defaults", "420-coarse"],
)
def test_lossy_420_reads_right_or_unknown_never_wrong(fontfile, cell, encode, least):
    pairs = [(fg, bg) for fg, bg in PAIRS if abs(luma(fg) - luma(bg)) >= 100]
    right, wrong, unknown = read_pairs(fontfile, cell, pairs, **encode)
    assert wrong == 0
    assert right / (right + unknown) >= least


@needs_fonts
@pytest.mark.parametrize("fontfile", ["Lat15-VGA8.psf.gz", "Lat15-VGA16.psf.gz"])
def test_lossy_colours_just_off_the_palette_levels_read_right_or_unknown(fontfile):
    # Coarse coding cannot tell these from the palette's colours on a few
    # cells; taking them for those must not make a glyph read as another.
    rnd = random.Random(fontfile + "off")
    pairs = [(fg, bg) for fg, bg in PAIRS if abs(luma(fg) - luma(bg)) >= 100][::7]
    pairs = [
        tuple(tuple(min(255, max(0, v + rnd.choice((-6, -3, 3, 6)))) for v in c) for c in p) for p in pairs
    ]
    right, wrong, unknown = read_pairs(
        fontfile, None, pairs, seed="off", subsampling="4:2:0", table_set=2, vq=False
    )
    assert wrong == 0 and right >= 0.97 * (right + unknown)


@needs_fonts
@pytest.mark.parametrize("fontfile", ["Lat15-VGA14.psf.gz", "Lat15-VGA16.psf.gz"])
def test_lossy_420_dark_red_on_black_reads_right_or_unknown(fontfile):
    # Luma 51 apart: coding moves pixels of `0` and `O`, `l` and `I` across,
    # so the first fit is checked by coding it.
    font = ConsoleFont.load(FONTS / fontfile)
    rnd = random.Random(fontfile)
    chars = [c for c in CHARS if c in font]
    cw, ch = font.width, font.height
    right = wrong = 0
    for _ in range(4):
        lines = ["".join(rnd.choice(chars) for _ in range(20)) for _ in range(4)]
        pic = font.draw(lines, fg=(170, 0, 0), bg=(0, 0, 0), size=(176, 80), origin=(3, 5))
        grid = read_text(roundtrip(pic, subsampling="4:2:0"), font, cell=(cw, ch), origin=(3, 5))
        for want, got in zip(lines, grid.lines, strict=False):
            for a, b in zip(want, got[:20], strict=True):
                same = a == b or (b in font and (font.draw([a]) == font.draw([b])).all())
                right += same
                wrong += not same and b != "\ufffd"
    assert wrong == 0 and right >= 0.98 * 320


@needs_fonts
def test_lossy_cells_off_the_coding_grid_read_right_or_unknown():
    # Cropped by a pixel and three, the picture's blocks no longer start where
    # coding them again would: the reader cannot check its readings by coding.
    pairs = [(fg, bg) for fg, bg in PAIRS if abs(luma(fg) - luma(bg)) >= 100][::4]
    encode = {"subsampling": "4:2:0", "table_set": 2, "vq": False}
    _right, wrong, _unknown = read_pairs("Lat15-VGA16.psf.gz", None, pairs, crop=(1, 3), **encode)
    assert wrong == 0


@needs_fonts
@pytest.mark.parametrize(("fontfile", "cell"), font_cases())
def test_lossy_420_tells_dashes_from_lines_only_by_their_neighbours(fontfile, cell):
    # Coarse coding makes a dash's ends, beside a letter, a line or another
    # dash, as bright as a line's.
    pairs = [(fg, bg) for fg, bg in PAIRS if abs(luma(fg) - luma(bg)) >= 100]
    encode = {"subsampling": "4:2:0", "table_set": 2, "vq": False}
    _right, wrong, _unknown = read_pairs(fontfile, cell, pairs, CHARS + LINES, "lines", **encode)
    assert wrong == 0


@needs_fonts
@pytest.mark.parametrize("cell", [None, (9, 16)])
def test_lossy_420_box_lines_read_where_they_run_on(cell):
    font = ConsoleFont.load(FONTS / "Lat15-VGA16.psf.gz")
    cw, ch = cell or (8, 16)
    line = "\u2500" * 14
    lines = ["\u250c" + line + "\u2510", "\u2502 Boot - Menu  \u2502", "\u2514" + line + "\u2518"]
    pic = font.draw(lines, fg=(170, 170, 170), bg=(0, 0, 0), cell=(cw, ch), size=(16 * cw, 3 * ch))
    grid = read_text(roundtrip(pic, subsampling="4:2:0"), font, cell=(cw, ch), origin=(0, 0))
    drawn = {c: font.draw([c], cell=(cw, ch)) for c in "\u2500\u2014"}
    for row in (0, 2):
        for got in grid.lines[row][1:15]:
            assert (font.draw([got], cell=(cw, ch)) == drawn["\u2500"]).all()


def test_default_font_and_inverse_video():
    font = ConsoleFont.default()
    assert (font.width, font.height) == (8, 16)
    lines = ["Boot Menu 0O1lI", "\u250c\u252c\u2510 \u2502x\u2502"]
    plain = font.draw(lines, fg=(255, 255, 255), bg=(0, 0, 170), size=(128, 32))
    inverse = font.draw(lines, fg=(0, 0, 170), bg=(255, 255, 255), size=(128, 32))
    for pic in (plain, inverse):
        grid = read_text(pic, cell=(8, 16), origin=(0, 0))
        assert grid.lines == (lines[0] + " ", lines[1].ljust(16))
        assert str(grid) == "\n".join(grid.lines)
    grid = read_text(plain)
    assert grid.find(r"[0O]") == [(0, 10, "0"), (0, 11, "O")]
    assert grid.box(0, 10, 2) == (80, 0, 16, 16)


def test_nine_dot_cells_repeat_the_eighth_column_only_for_box_drawing():
    font = ConsoleFont.default()
    lines = ["\u251c\u253cA\u2524\u250c", "-=|x\u2518"]
    pic = font.draw(lines, cell=(9, 16))
    assert pic[:, 7].any() and (pic[:, 8] == pic[:, 7]).all()  # a line's ninth column
    assert not pic[:, 9 * 2 + 8].any()  # that of "A": background
    grid = read_text(pic)
    assert grid.cell == (9, 16) and grid.lines == tuple(lines)


def test_a_cell_of_no_glyph_is_unknown_with_its_place():
    font = ConsoleFont.default()
    pic = font.draw(["ab cd"])
    pic[3:9, 8 * 3 + 2 : 8 * 3 + 6] = 255  # a square where the space was
    grid = read_text(pic, cell=(8, 16), origin=(0, 0))
    assert grid.lines == ("ab \ufffdd",) or grid.lines == ("ab\ufffdcd",)
    assert grid.unknown() == [(0, grid.lines[0].index("\ufffd"))]


def test_learned_font_reads_its_own_text():
    font = ConsoleFont.default()
    pic = font.draw(["BIOS v1.0", "Setup: F2"], fg=(255, 255, 85), bg=(0, 0, 170))
    learned = ConsoleFont.learn(pic, ["BIOS v1.0", "Setup: F2"], cell=(8, 16))
    assert (learned.width, learned.height) == (8, 16)
    other = font.draw(["F2: Setup", "v0.1 BIOS"], fg=(255, 255, 85), bg=(0, 0, 170))
    assert read_text(other, learned, cell=(8, 16), origin=(0, 0)).lines == ("F2: Setup", "v0.1 BIOS")
    with pytest.raises(ValueError, match="'B' at row 1, column 0 draws other pixels"):
        ConsoleFont.learn(pic, ["BIOS v1.0", "BIOS v1.0"], cell=(8, 16))


def test_screen_text_rereads_what_frames_changed():
    font = ConsoleFont.default()
    w, h = 256, 64
    before = font.draw(["login:", "", "", "ok"], size=(w, h))
    after = font.draw(["login: root", "", "", "ok"], size=(w, h))
    screen = corvane.Screen(w, h)
    screen.apply(corvane.encode_frame(before, w, h))
    assert screen.text().lines[0].rstrip() == "login:"
    screen.apply(corvane.encode_frame(after, w, h, previous=before))
    assert screen.text() == read_text(after)
    assert screen.text().lines[0].rstrip() == "login: root"


def psf2(glyphs, width, height, table=None):
    stride = (width + 7) // 8
    head = struct.pack(
        "<4sIIIIIII",
        b"\x72\xb5\x4a\x86",
        0,
        32,
        1 if table else 0,
        len(glyphs),
        stride * height,
        height,
        width,
    )
    return head + b"".join(glyphs) + (table or b"")


@pytest.mark.parametrize(
    ("data", "problem"),
    [
        (b"", "not a PSF font"),
        (b"hello world", "not a PSF font"),
        (b"\x36\x04\x00\x10" + bytes(100), "truncated: 256 glyphs of 16 bytes need 4100 bytes"),
        (psf2([bytes(16)] * 2, 8, 16)[:40], "truncated: 2 glyphs of 16 bytes need 64 bytes"),
        (psf2([bytes(16)] * 2, 8, 16, b"a\xff"), "truncated Unicode table at glyph 1 of 2"),
        (
            psf2([bytes(16)], 8, 16).replace(b"\x10\x00\x00\x00\x10", b"\x11\x00\x00\x00\x10", 1),
            "glyphs of 17 bytes",
        ),
        (gzip.compress(psf2([bytes(16)], 8, 16))[:-6], "corrupt gzip data"),
    ],
    ids=["empty", "text", "psf1-short", "psf2-short", "table-short", "charsize", "gzip-cut"],
)
def test_bad_font_files_name_the_file_and_problem(tmp_path, data, problem):
    path = tmp_path / "bad.psf"
    path.write_bytes(data)
    with pytest.raises(FontError, match=f"^{path}: .*{problem}"):
        ConsoleFont.load(path)


@needs_fonts
def test_psf1_and_psf2_files_load_with_their_unicode_tables():
    psf1 = ConsoleFont.load(FONTS / "Lat15-VGA16.psf.gz")
    psf2_font = ConsoleFont.load(FONTS / "Uni2-VGA32x16.psf.gz")
    assert (psf1.width, psf1.height, len(psf1.glyphs)) == (8, 16, 256)
    assert (psf2_font.width, psf2_font.height) == (16, 32)
    for font in (psf1, psf2_font):
        assert "A" in font and "\u2500" in font and font.glyph("A").any() and not font.glyph(" ").any()
