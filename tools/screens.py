"""Deterministic remote-console-like pictures for tests, benchmarks and sample
frames.

Every generator takes (width, height, seed) and returns a numpy uint8 array of
shape (height, width, 3): RGB, or studio-range YCbCr from the `*_ycbcr` forms.
The same arguments always give the same picture. Any size works, 0 included;
content is laid out relative to the picture so small sizes still show a bit of
everything.

Kinds of content (the names of `CONTENTS`):
  text     dark console with rows of light glyphs, a few coloured words
  window   a desktop with one window: gradient title bar, text on white
  panels   flat UI: toolbar, buttons and list rows in a few solid colours
  photo    smooth gradients with blobs and fine noise, like a wallpaper photo
  desktop  all of the above in one picture (the default of `screen_rgb`)
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

__all__ = [
    "CONTENTS",
    "rgb_to_ycbcr",
    "screen_rgb",
    "screen_ycbcr",
    "text_rgb",
    "window_rgb",
    "panels_rgb",
    "photo_rgb",
    "desktop_rgb",
]

# Glyph cells are 8 x 16 pixels, the size of a VGA text-mode character; the
# glyph itself is drawn from a 5 x 7 grid scaled to 1 x 2 pixels per cell dot.
_CELL_W, _CELL_H = 8, 16
_GLYPHS = 96


def _glyph_set(seed: int) -> np.ndarray:
    """96 glyph bitmaps of 16 x 8 booleans: strokes on a 5 x 7 grid."""
    rng = np.random.default_rng((seed, 0x6C79))
    dots = rng.random((_GLYPHS, 7, 5)) < 0.42
    # Most letters have a vertical stem; give every other glyph one so the
    # set has the long edges that make text hard on an 8 x 8 transform.
    stems = rng.integers(0, 5, _GLYPHS)
    for g in range(0, _GLYPHS, 2):
        dots[g, :, stems[g]] = True
    cells = np.zeros((_GLYPHS, _CELL_H, _CELL_W), dtype=bool)
    # Dots at rows 2..15 (two pixel rows each), columns 1..5; row 0..1 and
    # column 6..7 stay empty as the inter-character gap.
    cells[:, 2:16, 1:6] = np.repeat(dots, 2, axis=1)
    return cells


def _text(
    img: np.ndarray,
    rng: np.random.Generator,
    glyphs: np.ndarray,
    box: tuple[int, int, int, int],
    fg: tuple[int, int, int],
    bg: tuple[int, int, int],
    accents: tuple[tuple[int, int, int], ...] = (),
    line_gap: int = 2,
) -> None:
    """Fill box (x0, y0, x1, y1) with bg and rows of words of glyphs in fg."""
    x0, y0, x1, y1 = _clip_box(img, box)
    if x1 <= x0 or y1 <= y0:
        return
    img[y0:y1, x0:x1] = bg
    pitch = _CELL_H + line_gap
    rows = (y1 - y0) // pitch
    cols = (x1 - x0) // _CELL_W
    for row in range(rows):
        # Ragged right edge like real text: each line has its own length.
        length = int(rng.integers(cols // 3, cols + 1)) if cols else 0
        col = 0
        while col < length:
            word = int(rng.integers(2, 10))
            colour = fg
            if accents and rng.random() < 0.15:
                colour = accents[int(rng.integers(len(accents)))]
            for c in range(col, min(col + word, length)):
                mask = glyphs[int(rng.integers(_GLYPHS))]
                gy = y0 + row * pitch + line_gap
                gx = x0 + c * _CELL_W
                img[gy : gy + _CELL_H, gx : gx + _CELL_W][mask] = colour
            col += word + 1


def _clip_box(img: np.ndarray, box: tuple[int, int, int, int]) -> tuple[int, int, int, int]:
    h, w = img.shape[:2]
    x0, y0, x1, y1 = box
    return max(0, x0), max(0, y0), min(w, x1), min(h, y1)


def _fill(img: np.ndarray, box: tuple[int, int, int, int], colour) -> None:
    x0, y0, x1, y1 = _clip_box(img, box)
    if x1 > x0 and y1 > y0:
        img[y0:y1, x0:x1] = colour


def _hgradient(img: np.ndarray, box, left, right) -> None:
    x0, y0, x1, y1 = _clip_box(img, box)
    if x1 <= x0 or y1 <= y0:
        return
    t = np.linspace(0.0, 1.0, x1 - x0)[None, :, None]
    row = np.asarray(left, float) * (1 - t) + np.asarray(right, float) * t
    img[y0:y1, x0:x1] = np.rint(row).astype(np.uint8)


def _vgradient(img: np.ndarray, box, top, bottom) -> None:
    x0, y0, x1, y1 = _clip_box(img, box)
    if x1 <= x0 or y1 <= y0:
        return
    t = np.linspace(0.0, 1.0, y1 - y0)[:, None, None]
    col = np.asarray(top, float) * (1 - t) + np.asarray(bottom, float) * t
    img[y0:y1, x0:x1] = np.rint(col).astype(np.uint8)


def _frame(img: np.ndarray, box, colour) -> None:
    """One-pixel outline of box."""
    x0, y0, x1, y1 = box
    _fill(img, (x0, y0, x1, y0 + 1), colour)
    _fill(img, (x0, y1 - 1, x1, y1), colour)
    _fill(img, (x0, y0, x0 + 1, y1), colour)
    _fill(img, (x1 - 1, y0, x1, y1), colour)


def _draw_text(img, rng, box) -> None:
    glyphs = _glyph_set(int(rng.integers(1 << 30)))
    _text(
        img,
        rng,
        glyphs,
        box,
        fg=(170, 170, 170),
        bg=(0, 0, 0),
        accents=((255, 255, 85), (85, 255, 255), (255, 85, 85), (85, 85, 255)),
    )


def _draw_window(img, rng, box) -> None:
    x0, y0, x1, y1 = box
    glyphs = _glyph_set(int(rng.integers(1 << 30)))
    _fill(img, box, (212, 208, 200))
    _frame(img, box, (64, 64, 64))
    title_h = 22
    _hgradient(img, (x0 + 2, y0 + 2, x1 - 2, y0 + title_h), (10, 36, 106), (166, 202, 240))
    _text(
        img, rng, glyphs, (x0 + 6, y0 + 1, x1 - 60, y0 + title_h), (255, 255, 255), (10, 36, 106), line_gap=3
    )
    # Title-bar buttons: three small raised squares at the right end.
    for i in range(3):
        bx = x1 - 20 - 18 * i
        _fill(img, (bx, y0 + 5, bx + 14, y0 + 19), (212, 208, 200))
        _frame(img, (bx, y0 + 5, bx + 14, y0 + 19), (128, 128, 128))
    body = (x0 + 4, y0 + title_h + 4, x1 - 4, y1 - 4)
    _text(img, rng, glyphs, body, (0, 0, 0), (255, 255, 255), accents=((0, 0, 200), (160, 0, 0)))
    # A vertical gradient strip, like a progress bar or scroll track.
    _, by0, bx1, by1 = body
    _vgradient(img, (bx1 - 14, by0, bx1, by1), (240, 240, 240), (150, 150, 170))


def _draw_panels(img, rng, box) -> None:
    x0, y0, x1, y1 = box
    palette = np.array(
        [
            (240, 240, 240),
            (0, 120, 215),
            (16, 124, 16),
            (232, 17, 35),
            (255, 185, 0),
            (45, 45, 48),
            (0, 99, 177),
            (118, 118, 118),
        ],
        dtype=np.uint8,
    )
    _fill(img, box, palette[0])
    _fill(img, (x0, y0, x1, y0 + 24), palette[5])
    # Toolbar buttons of random widths.
    bx = x0 + 4
    while bx < x1 - 8:
        bw = int(rng.integers(24, 64))
        _fill(img, (bx, y0 + 4, min(bx + bw, x1 - 4), y0 + 20), palette[int(rng.integers(1, 5))])
        bx += bw + 6
    # List rows with alternating shades and a selected row.
    ry = y0 + 28
    row_h = int(rng.integers(14, 22))
    n = 0
    selected = int(rng.integers(0, 8))
    while ry + row_h <= y1:
        shade = palette[6] if n == selected else (palette[0] if n % 2 else (225, 225, 225))
        _fill(img, (x0, ry, x1, ry + row_h), shade)
        # A coloured status square at the start of each row.
        _fill(img, (x0 + 4, ry + 3, x0 + 4 + row_h - 6, ry + row_h - 3), palette[int(rng.integers(1, 8))])
        ry += row_h
        n += 1


def _draw_photo(img, rng, box) -> None:
    x0, y0, x1, y1 = _clip_box(img, box)
    h, w = y1 - y0, x1 - x0
    if h <= 0 or w <= 0:
        return
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    base = rng.uniform(40, 200, 3)
    slope = rng.uniform(-0.6, 0.6, (2, 3))
    out = base + yy[..., None] * slope[0] * 100 / max(h, 1) + xx[..., None] * slope[1] * 100 / max(w, 1)
    # Soft blobs of colour, then fine sensor-like noise.
    for _ in range(6):
        cy, cx = rng.uniform(0, h), rng.uniform(0, w)
        r = rng.uniform(0.1, 0.4) * max(h, w)
        amp = rng.uniform(-90, 90, 3)
        out += amp * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * r * r))[..., None]
    out += rng.normal(0, 6, out.shape)
    img[y0:y1, x0:x1] = np.clip(np.rint(out), 0, 255).astype(np.uint8)


def _canvas(width: int, height: int) -> np.ndarray:
    if width < 0 or height < 0:
        raise ValueError("width and height must not be negative")
    return np.zeros((height, width, 3), dtype=np.uint8)


def text_rgb(width: int, height: int, seed: int = 0) -> np.ndarray:
    """A text console: light glyph rows on black."""
    img = _canvas(width, height)
    _draw_text(img, np.random.default_rng((seed, 1)), (0, 0, width, height))
    return img


def window_rgb(width: int, height: int, seed: int = 0) -> np.ndarray:
    """A window with a gradient title bar and black text on white, over a flat desktop."""
    img = _canvas(width, height)
    rng = np.random.default_rng((seed, 2))
    _fill(img, (0, 0, width, height), (58, 110, 165))
    mx, my = width // 10, height // 10
    _draw_window(img, rng, (mx, my, width - mx, height - my))
    return img


def panels_rgb(width: int, height: int, seed: int = 0) -> np.ndarray:
    """Flat UI panels: toolbar, buttons, list rows in solid colours."""
    img = _canvas(width, height)
    _draw_panels(img, np.random.default_rng((seed, 3)), (0, 0, width, height))
    return img


def photo_rgb(width: int, height: int, seed: int = 0) -> np.ndarray:
    """Smooth gradients and colour blobs with fine noise."""
    img = _canvas(width, height)
    _draw_photo(img, np.random.default_rng((seed, 4)), (0, 0, width, height))
    return img


def desktop_rgb(width: int, height: int, seed: int = 0) -> np.ndarray:
    """A desktop mixing everything: wallpaper photo, a window with text, a
    panel of flat controls and a console strip along the bottom."""
    img = _canvas(width, height)
    rng = np.random.default_rng((seed, 5))
    w, h = width, height
    _draw_photo(img, rng, (0, 0, w, h))
    _draw_window(img, rng, (w // 12, h // 12, w * 7 // 12, h * 2 // 3))
    _draw_panels(img, rng, (w * 2 // 3, h // 8, w - w // 16, h * 2 // 3))
    _draw_text(img, rng, (0, h * 3 // 4, w, h))
    return img


CONTENTS: dict[str, Callable[[int, int, int], np.ndarray]] = {
    "text": text_rgb,
    "window": window_rgb,
    "panels": panels_rgb,
    "photo": photo_rgb,
    "desktop": desktop_rgb,
}


def rgb_to_ycbcr(rgb: np.ndarray) -> np.ndarray:
    """Full-range RGB to studio-range BT.601 YCbCr (Y 16..235, chroma
    16..240 around 128), rounded: the inverse of what the decoder applies."""
    x = rgb.astype(np.float64)
    r, g, b = x[..., 0], x[..., 1], x[..., 2]
    y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
    cb = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
    cr = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
    out = np.stack([y, cb, cr], axis=-1)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def screen_rgb(width: int, height: int, seed: int = 0, content: str = "desktop") -> np.ndarray:
    """An RGB picture of the named kind of content, shape (height, width, 3)."""
    try:
        make = CONTENTS[content]
    except KeyError:
        raise ValueError(f"unknown content {content!r}; one of {', '.join(CONTENTS)}") from None
    return make(width, height, seed)


def screen_ycbcr(width: int, height: int, seed: int = 0, content: str = "desktop") -> np.ndarray:
    """The same picture as `screen_rgb`, as studio-range YCbCr planes."""
    return rgb_to_ycbcr(screen_rgb(width, height, seed, content))
