"""Reading a console's text exactly: `read_text` and `TextGrid`.

A text console draws every cell in two colours from a fixed font. Each cell
is read against its own two colours, so any foreground and background (and
inverse video) read alike:

- a cell of one colour reads as the font's blank glyph;
- a cell of exactly two colours (a lossless picture, or a lossy one where the
  encoder kept them) gives its bitmap directly: the pixels of the colour
  that covers less of the cell are the glyph (the other way round when only
  that reads);
- a cell of more colours (lossy coding) is split in two along the line
  between its two most distant colours, refined twice by the means of the
  halves; the bitmap of pixels nearer the second is looked up the same way.
  A bitmap that is no glyph is compared with every glyph in both polarities
  by the squared distance of each pixel's place between the two colours, and
  reads as the nearest glyph only when that is clearly nearer than any
  other reading and close to the picture, else U+FFFD.

The grid's placement (origin) and, for an 8-pixel font, whether the cells are
9-dot VGA cells, are found by trying every placement on a few windows of the
picture that hold something other than background and keeping the one under
which most cells read as glyphs; that is kept per picture size and font.
"""

from __future__ import annotations

import re
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .font import REPLACEMENT, ConsoleFont, _hash, _Index, _pack
from .picture import as_array as _as_array
from .picture import cells as _cells
from .picture import span as _span
from .recode import resolve

if TYPE_CHECKING:
    pass

__all__ = ["TextGrid", "read_text"]

_FLAT = 20.0  # colours closer than this (largest channel difference) are one colour
_SURE = 0.25  # pixels within this of a colour's place (0 or 1) are sure of it
_EVIDENCE = 1.0  # the nearest reading must beat every other by a whole pixel's worth
_FAR = 100.0  # colours this far apart in luma let sure pixels read directly
_NOISE = 16.0  # ... and by this many pixels of the best reading's mean misfit (the noise)
_CLOSE = 1.0 / 8  # ... and misfit the picture by at most this share of its pixels' worth
_LEAST = 0.5  # ... in luma, by this share of a pixel's worth per differing pixel when those are sure
_FIRM = 90.0  # luma apart (as estimated from the cell) from which a close rival may be beaten
_RUN = 0.1  # a line read directly: its ends and the pixels beyond them lie this near its ink
_DIP = 0.05  # ... and lie at most this much further from it than the pixels either side
_NEAR = 4  # the readings of least misfit a luma reading is weighed against

_LUMA_APART = 48.0  # luma difference (of 255) from which places are read from luma alone
_LUMA: Any = None

_placements: dict[tuple[Any, ...], tuple[tuple[int, int], tuple[int, int]]] = {}
_placements_lock = threading.Lock()


@dataclass(frozen=True, slots=True)
class TextGrid:
    """The text of a console picture, one string per row of cells.

    `lines` each hold exactly `columns` characters; a cell that matches no
    glyph of the font is U+FFFD. `cell` is the (width, height) of a cell in
    pixels and `origin` the (x, y) of the top-left cell.
    """

    lines: tuple[str, ...]
    cell: tuple[int, int]
    origin: tuple[int, int]

    @property
    def rows(self) -> int:
        return len(self.lines)

    @property
    def columns(self) -> int:
        return len(self.lines[0]) if self.lines else 0

    def __str__(self) -> str:
        return "\n".join(self.lines)

    def find(self, pattern: str | re.Pattern[str]) -> list[tuple[int, int, str]]:
        """Every hit of the regular expression `pattern` in each line, as (row,
        column, text), in reading order. Hits do not span lines."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        return [(r, m.start(), m.group()) for r, line in enumerate(self.lines) for m in rx.finditer(line)]

    def unknown(self) -> list[tuple[int, int]]:
        """The (row, column) of every cell that read as U+FFFD."""
        return [(r, c) for r, line in enumerate(self.lines) for c, t in enumerate(line) if t == "\ufffd"]

    def box(self, row: int, column: int, length: int = 1) -> tuple[int, int, int, int]:
        """The (x, y, w, h) in pixels of `length` cells from (row, column)."""
        cw, ch = self.cell
        return (self.origin[0] + column * cw, self.origin[1] + row * ch, length * cw, ch)


def read_text(
    picture: Any,
    font: ConsoleFont | None = None,
    *,
    cell: tuple[int, int] | None = None,
    origin: tuple[int, int] | None = None,
) -> TextGrid:
    """The text of a console picture: a Screen, a Pillow RGB image or an array
    of shape (height, width, 3), read exactly with `font` (default: the bundled
    8x16 font). `cell` (width, height) defaults to the font's size or, for an
    8-pixel font, 9-dot VGA cells when the picture reads as those; `origin`
    (x, y) defaults to the placement found in the picture.

    On a Screen, a read after an earlier one with the same arguments re-reads
    only the cells that frames wrote since (the damage `apply` returned).
    """
    from .._extras import require

    require("numpy", "read_text", "console")
    font = font if font is not None else ConsoleFont.default()
    cell = _checked_pair("cell", cell, 1)
    origin = _checked_pair("origin", origin, 0)
    if cell is not None and (cell[0] < font.width or cell[1] < font.height):
        raise ValueError(f"a {cell[0]}x{cell[1]} cell is smaller than the {font.width}x{font.height} font")
    lock = getattr(picture, "_changed", None)
    if lock is not None and hasattr(picture, "_damage_since"):
        with lock:
            return _read_screen(picture, font, cell, origin)
    return _read(_as_array(picture, "read_text"), font, cell, origin)[0]


@dataclass(slots=True)
class _Kept:
    frames: int
    key: tuple[Any, ...]
    codes: Any
    grid: TextGrid


def _read_screen(screen: Any, font: ConsoleFont, cell: Any, origin: Any) -> TextGrid:
    import numpy as np

    arr = np.asarray(screen)
    key = (id(font), cell, origin)
    kept: _Kept | None = screen._text
    damage = None
    if kept is not None and kept.key == key:
        damage = screen._damage_since(kept.frames)
    if damage is None or kept is None:
        grid, codes = _read(arr, font, cell, origin)
        screen._text = _Kept(screen._frames, key, codes, grid)
        return grid
    if not damage:
        return kept.grid
    grid = kept.grid
    cw, ch = grid.cell
    ox, oy = grid.origin
    rows, cols = kept.codes.shape
    index = font._index(grid.cell)
    codes = kept.codes.copy()
    touched = np.zeros((rows, cols), dtype=bool)
    lossy = np.zeros((rows, cols), dtype=bool)
    for x, y, w, h in damage:
        r0, r1, c0, c1 = _span((x, y, x + w, y + h), grid.origin, grid.cell, rows, cols)
        if c0 < c1 and r0 < r1:
            touched[r0:r1, c0:c1] = True
    # A frame's damage is many small rectangles: read each run of touched rows
    # once, over the columns touched in it.
    busy = touched.any(axis=1)
    r = 0
    while r < rows:
        if not busy[r]:
            r += 1
            continue
        r1 = r
        while r1 < rows and busy[r1]:
            r1 += 1
        cs = np.flatnonzero(touched[r:r1].any(axis=0))
        c0, c1 = int(cs[0]), int(cs[-1]) + 1
        codes[r:r1, c0:c1], lossy[r:r1, c0:c1] = _read_cells(
            arr, ox + c0 * cw, oy + r * ch, r1 - r, c1 - c0, grid.cell, index
        )
        r = r1
    if (lossy & touched).any():
        codes = resolve(arr, codes, grid.origin, grid.cell, index, where=lossy & touched)
    grid = TextGrid(_lines(codes), grid.cell, grid.origin)
    screen._text = _Kept(screen._frames, key, codes, grid)
    return grid


def _read(arr: Any, font: ConsoleFont, cell: Any, origin: Any) -> tuple[TextGrid, Any]:

    h, w = arr.shape[:2]
    if cell is not None and origin is not None:
        return _read_at(arr, font, cell, origin)
    key = (h, w, id(font), cell, origin)
    with _placements_lock:
        kept = _placements.get(key)
    if kept is not None:
        grid, codes = _read_at(arr, font, *kept)
        # A placement kept from an earlier picture of this size holds while
        # more cells read as glyphs than as U+FFFD.
        if (codes == REPLACEMENT).sum() <= ((codes != REPLACEMENT) & (codes != 32)).sum():
            return grid, codes
    found, score = _search_placement(arr, font, cell, origin)
    if score > 0:
        with _placements_lock:
            if len(_placements) > 256:
                _placements.clear()
            _placements[key] = found
    return _read_at(arr, font, *found)


def _read_at(
    arr: Any, font: ConsoleFont, cell: tuple[int, int], origin: tuple[int, int]
) -> tuple[TextGrid, Any]:
    h, w = arr.shape[:2]
    (cw, ch), (ox, oy) = cell, origin
    rows, cols = max(0, (h - oy) // ch), max(0, (w - ox) // cw)
    index = font._index((cw, ch))
    codes, lossy = _read_cells(arr, ox, oy, rows, cols, (cw, ch), index)
    if lossy.any():
        codes = resolve(arr, codes, (ox, oy), (cw, ch), index, where=lossy)
    return TextGrid(_lines(codes), (cw, ch), (ox, oy)), codes


def _lines(codes: Any) -> tuple[str, ...]:
    import numpy as np

    rows, cols = codes.shape
    text = np.ascontiguousarray(codes, dtype="<u4").tobytes().decode("utf-32-le")
    return tuple(text[r * cols : (r + 1) * cols] for r in range(rows))


def _checked_pair(name: str, value: Any, least: int) -> tuple[int, int] | None:
    if value is None:
        return None
    try:
        a, b = value
        a, b = int(a), int(b)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair of integers (x, y), not {value!r}") from None
    if a < least or b < least:
        raise ValueError(f"{name} must be at least ({least}, {least}), not {value!r}")
    return a, b


def _pixels(arr: Any) -> Any:
    """(h, w, 3) uint8 -> (h, w) uint32 with one colour per element."""
    import numpy as np

    h, w = arr.shape[:2]
    flat = np.ascontiguousarray(arr).reshape(-1)
    n = h * w
    out = np.empty(n, dtype=np.uint32)
    if n > 1:
        # Each 4-byte read at a 3-byte stride holds one pixel and the next pixel's red.
        wide = np.ndarray((n - 1,), dtype="<u4", buffer=flat, strides=(3,))
        np.bitwise_and(wide, 0xFFFFFF, out=out[: n - 1])
    if n:
        r, g, b = (int(v) for v in flat[-3:])
        out[n - 1] = r | g << 8 | b << 16
    return out.reshape(h, w)


def _read_cells(
    arr: Any, x: int, y: int, rows: int, cols: int, cell: tuple[int, int], index: _Index
) -> tuple[Any, Any]:
    """Code points of the rows x cols cells whose top-left cell is at (x, y),
    and where those cells have more than two colours (both (rows, cols))."""
    import numpy as np

    lossy = np.zeros(max(rows, 0) * max(cols, 0), dtype=bool)
    if rows <= 0 or cols <= 0:
        return np.zeros((max(rows, 0), max(cols, 0)), dtype=np.int32), lossy.reshape(
            max(rows, 0), max(cols, 0)
        )
    outside = _Outside(arr, x, y, cols, cell)
    codes = _classify(
        _cells(arr, x, y, rows, cols, cell), index, noisy=True, outside=outside, lossy_out=lossy
    )
    return codes.reshape(rows, cols), lossy.reshape(rows, cols)


class _Outside:
    """The luma of the pixel just outside each border pixel of the cells read
    by _read_cells: left of the first column, right of the last, above the top
    row and below the bottom one (a corner takes its row's neighbour, as
    line glyphs run along rows). NaN off the border and off the picture."""

    def __init__(self, arr: Any, x: int, y: int, cols: int, cell: tuple[int, int]) -> None:
        self.arr, self.x, self.y, self.cols, self.cell = arr, x, y, cols, cell

    def __call__(self, which: Any) -> Any:
        import numpy as np

        cw, ch = self.cell
        r, c = np.divmod(np.arange(ch * cw), cw)
        dy = np.where(r == 0, -1, np.where(r == ch - 1, 1, 0))
        dx = np.where(c == 0, -1, np.where(c == cw - 1, 1, 0))
        dy = np.where(dx != 0, 0, dy)
        border = (dx != 0) | (dy != 0)
        row, col = np.divmod(np.asarray(which), self.cols)
        ys = (self.y + row * ch)[:, None] + (r + dy)[None, :]
        xs = (self.x + col * cw)[:, None] + (c + dx)[None, :]
        h, w = self.arr.shape[:2]
        valid = (ys >= 0) & (ys < h) & (xs >= 0) & (xs < w) & border[None, :]
        values = self.arr[np.clip(ys, 0, h - 1), np.clip(xs, 0, w - 1)].astype(np.float64) @ _LUMA.astype(
            np.float64
        )
        return np.where(valid, values, np.nan)


def _classify(cells: Any, index: _Index, *, noisy: bool, outside: Any = None, lossy_out: Any = None) -> Any:
    """Code points of (n, pixels) uint32 cells; U+FFFD where no glyph reads,
    or, with noisy=False (placement trials), -1 where the bitmap is no glyph.
    `lossy_out`, an (n,) bool array, is set where a cell has more than two colours."""
    import numpy as np

    n, npix = cells.shape
    codes = np.full(n, REPLACEMENT if noisy else -1, dtype=np.int32)
    low = cells.min(axis=1)
    high = cells.max(axis=1)
    uniform = low == high
    codes[uniform] = index.blank if index.blank >= 0 else REPLACEMENT
    if uniform.all():
        return codes
    # Whole-array passes that copy no cells, counting bits of packed words
    # (a cell of one colour counts its pixels twice): a read's temporaries
    # stay few and small beside the cells.
    words = _pack(cells == high[:, None])
    highs = _ones(words)
    two = highs + _ones(_pack(cells == low[:, None])) == npix
    if two.any():
        codes[two] = _by_majority(words[two], index, highs[two], npix)
    lossy = np.flatnonzero(~two & ~uniform)
    if lossy_out is not None:
        lossy_out[lossy] = True
    if len(lossy):
        codes[lossy] = _read_lossy(
            cells[lossy], index, noisy, None if outside is None else lambda which: outside(lossy[which])
        )
    if noisy:
        codes[codes < 0] = REPLACEMENT
    return codes


_BITS: Any = None  # bits set in each byte value, for NumPy before 2


def _ones(words: Any) -> Any:
    """(n, k) uint64 -> (n,) int64: the bits set in each row."""
    import numpy as np

    global _BITS
    if hasattr(np, "bitwise_count"):  # NumPy 2
        return np.bitwise_count(words).sum(axis=1, dtype=np.int64)
    if _BITS is None:
        _BITS = np.array([bin(i).count("1") for i in range(256)], dtype=np.int64)
    return _BITS[words.view(np.uint8)].sum(axis=1)


def _by_majority(words: Any, index: _Index, ones: Any, npix: int) -> Any:
    """Look up two-colour bitmaps, packed as `words` with `ones` pixels set of
    `npix`, with the colour covering less of the cell as the glyph; where
    that is no glyph, the other way round. The flip is done on the words."""
    import numpy as np

    full = index.full_words
    flip = ones * 2 > npix
    words[flip] ^= full
    codes = _lookup_words(words, index)
    missing = np.flatnonzero(codes < 0)
    if len(missing):
        codes[missing] = _lookup_words(words[missing] ^ full, index)
    return codes


def _lookup(bits: Any, index: _Index) -> Any:
    return _lookup_words(_pack(bits), index)


def _lookup_words(words: Any, index: _Index) -> Any:
    import numpy as np

    hashes = _hash(words, index.multipliers)
    pos = np.minimum(np.searchsorted(index.hashes, hashes), len(index.hashes) - 1)
    found = (index.hashes[pos] == hashes) & (index.words[pos] == words).all(axis=1)
    return np.where(found, index.codes[pos], -1).astype(np.int32)


def _read_lossy(cells: Any, index: _Index, noisy: bool, outside: Any = None) -> Any:
    import numpy as np

    global _LUMA
    if _LUMA is None:
        _LUMA = np.array([0.299, 0.587, 0.114], dtype=np.float32)
    rgb = np.stack([cells & 0xFF, (cells >> 8) & 0xFF, cells >> 16], axis=2).astype(np.float32)
    k = len(rgb)
    ar = np.arange(k)
    # Sums over a cell's pixels are batched matrix products, and squared
    # distances |x - c|^2 are ranked as |x|^2 - 2 x.c (|c|^2 is the cell's own).
    square = (rgb * rgb).sum(axis=2)  # (k, p)
    total = rgb.sum(axis=1)  # (k, 3)
    luma = rgb @ _LUMA  # (k, p)
    mean = total / rgb.shape[1]
    a = rgb[ar, np.argmax(square - 2 * _dots(rgb, mean), axis=1)]
    b = rgb[ar, np.argmax(square - 2 * _dots(rgb, a), axis=1)]
    for _ in range(3):
        t = _place_between(rgb, luma, a, b)
        near_b = t > 0.5
        nb = near_b.sum(axis=1, keepdims=True)
        na = near_b.shape[1] - nb
        sum_b = (near_b[:, None, :].astype(np.float32) @ rgb)[:, 0]
        a = np.where(na > 0, (total - sum_b) / np.maximum(na, 1), a)
        b = np.where(nb > 0, sum_b / np.maximum(nb, 1), b)
    t = _place_between(rgb, luma, a, b)
    flat = np.abs(b - a).max(axis=1) < _FLAT
    codes = np.full(k, REPLACEMENT if noisy else -1, dtype=np.int32)
    codes[flat] = index.blank if index.blank >= 0 else REPLACEMENT
    todo = np.flatnonzero(~flat)
    if len(todo):
        words = _pack(t[todo] > 0.5)
        found = _by_majority(words, index, _ones(words), t.shape[1])
        if noisy:
            # A bitmap read from pixels that all lie near one of the two colours
            # is beaten by every other glyph by at least (1 - 2 * _SURE) per
            # pixel of difference; a less certain one goes through _nearest.
            # Between colours close together, noise can move a pixel all the way
            # across: such cells are fitted too.
            unsure = (np.abs(t[todo] - 0.5) < 0.5 - _SURE).any(axis=1)
            unsure |= np.abs((b[todo] - a[todo]) @ _LUMA) < _FAR
            unsure |= _unfounded(found, t[todo], a[todo], b[todo], index, outside, todo)
            found[unsure] = -1
        codes[todo] = np.where(found >= 0, found, codes[todo])
        if noisy:
            left = todo[found < 0]
            if len(left):
                codes[left] = _nearest(rgb[left], a[left], b[left], index, outside, left)
    return codes


def _unfounded(found: Any, t: Any, a: Any, b: Any, index: _Index, outside: Any, which: Any) -> Any:
    """(k,) bool: direct readings of a line glyph (one that differs from
    another only by ink in its end columns, `─` beside `-`) whose line does
    not run on into the neighbours on both sides at those rows. Coding can
    make a dash's ends as bright as a line's, so a line is read from its
    neighbours' pixels too."""
    import numpy as np

    edged = index.edged
    lines = np.isin(found, edged)
    if outside is None or not lines.any():
        return lines
    cw, ch = index.cell
    pick = np.flatnonzero(lines)
    rows = index.edged_rows[np.searchsorted(edged, found[pick])]  # (m, ch)
    tt = t[pick].reshape(len(pick), ch, cw)
    # The glyph's ink is where the line's rows reach the end columns.
    ink = np.where(rows, tt[:, :, 0] + tt[:, :, -1], 0.0).sum(axis=1) / np.maximum(2 * rows.sum(axis=1), 1)
    ink = np.round(ink)[:, None]
    ya = a[pick] @ _LUMA
    dy = (b[pick] - a[pick]) @ _LUMA
    beyond = (outside(which[pick]) - ya[:, None]) / np.where(dy != 0, dy, 1.0)[:, None]
    beyond = beyond.reshape(len(pick), ch, cw)
    near = np.abs(beyond - ink[:, :, None]) <= _RUN
    solid = np.abs(tt - ink[:, :, None]) <= _RUN
    # A run of dashes dips at each gap however bright coding makes it: a
    # line's ends, and the pixels beyond them, lie no further from its ink
    # than the line's middle at that row does.
    towards = np.where(ink > 0.5, 1.0, -1.0)[:, :, None]
    level = (tt[:, :, 1:-1] * towards).mean(axis=2) - _DIP
    even = (np.stack([tt[:, :, 0], tt[:, :, -1], beyond[:, :, 0], beyond[:, :, -1]], axis=2) * towards).min(
        axis=2
    ) >= level
    through = near[:, :, 0] & near[:, :, -1] & solid[:, :, 0] & solid[:, :, -1] & even
    lines[pick] = (rows & ~through).any(axis=1)
    return lines


def _dots(rgb: Any, c: Any) -> Any:
    """(k, p) dot products of each cell's pixels with its colour c (k, 3)."""
    return (rgb @ c[:, :, None])[:, :, 0]


def _place_between(rgb: Any, luma: Any, a: Any, b: Any) -> Any:
    """Where each pixel lies on the line from colour a (0) to colour b (1).

    Where the two colours differ enough in luma, the place is taken from luma
    alone: 4:2:0 keeps luma for every pixel but chroma only per 2x2, so
    colour differences near a glyph's edge belong to the neighbours too."""
    import numpy as np

    ab = b - a
    norm = np.maximum((ab * ab).sum(axis=1), 1e-6)
    t = (_dots(rgb, ab) - (a * ab).sum(axis=1)[:, None]) / norm[:, None]
    dy = ab @ _LUMA
    by_luma = np.abs(dy) >= _LUMA_APART
    if by_luma.any():
        ya = a[by_luma] @ _LUMA
        t[by_luma] = (luma[by_luma] - ya[:, None]) / dy[by_luma][:, None]
    return t


def _nearest(rgb: Any, a: Any, b: Any, index: _Index, outside: Any = None, which: Any = None) -> Any:
    """Readings of noisy cells by least squares: for every glyph, the picture
    is fitted by two colours (the means of the pixels under its foreground
    and its background) and the misfit summed; the glyph of least misfit reads
    when the misfit is small and every other reading misfits by at least
    _EVIDENCE pixels' worth more (a pixel's worth: the squared distance of the
    two colours). Luma alone is fitted where the colours differ in luma, as
    in _place_between; there a closer rival is beaten too when every pixel
    the two readings draw differently is sure and solid (see _fit). All cells
    and glyphs at once: the sums under each glyph's foreground are one matrix
    product."""
    import numpy as np

    codes = np.full(len(rgb), REPLACEMENT, dtype=np.int32)
    dy = np.abs((b - a) @ _LUMA)
    by_luma = dy >= _LUMA_APART
    x = rgb.astype(np.float64)  # (k, p, 3)
    if by_luma.any():
        beyond = None if outside is None else outside(which[by_luma])
        codes[by_luma] = _fit(
            x[by_luma] @ _LUMA.astype(np.float64), index, far=dy[by_luma] >= _FIRM, beyond=beyond
        )
    if not by_luma.all():
        colour = ~by_luma
        k, p = int(colour.sum()), x.shape[1]
        codes[colour] = _fit(x[colour].reshape(k, p * 3), index, channels=3)
    return codes


def _fit(x: Any, index: _Index, channels: int = 1, far: Any = None, beyond: Any = None) -> Any:
    """_nearest over (k, pixels * channels) float64 values, channels last:
    the code point of each cell, or U+FFFD. `far` (k,) bool marks luma cells
    whose colours are _FIRM apart: only those may beat a close rival."""
    import numpy as np

    g = index.bits[index.fitting]  # (n, p)
    codes = index.codes[index.fitting]
    n1 = g.sum(axis=1)
    n0 = g.shape[1] - n1
    inv1 = np.where(n1 > 0, 1.0 / np.maximum(n1, 1), 0.0)
    inv0 = np.where(n0 > 0, 1.0 / np.maximum(n0, 1), 0.0)
    k = len(x)
    p = g.shape[1]
    if len(g) < 2:
        return np.full(k, REPLACEMENT, dtype=np.int32)  # no rival to be beaten by a margin
    # The misfit does not change when a cell's values shift by a constant:
    # centring them keeps the sums small.
    x = x.reshape(k, p, channels)
    centre = x.mean(axis=1, keepdims=True)
    x = x - centre
    s1 = (g @ x.transpose(1, 0, 2).reshape(p, k * channels)).reshape(len(g), k, channels).transpose(1, 0, 2)
    s0 = -s1  # the centred values sum to zero
    fit = (s1 * s1).sum(axis=2) * (inv1 + inv0)  # (k, n)
    misfit = (x * x).sum(axis=(1, 2))[:, None] - fit
    near = min(_NEAR, len(g))
    order = np.argpartition(misfit, near - 1, axis=1)[:, :near]
    rows = np.arange(k)
    order = np.take_along_axis(order, np.argsort(np.take_along_axis(misfit, order, axis=1), axis=1), axis=1)
    best = order[:, 0]
    m1 = s1[rows, best] * inv1[best][:, None]
    m0 = s0[rows, best] * inv0[best][:, None]
    worth = ((m1 - m0) ** 2).sum(axis=1)
    least = misfit[rows, best]
    margin = misfit[rows[:, None], order[:, 1:]] - least[:, None]  # (k, near - 1)
    ok = (n1[best] > 0) & (worth > 0) & (least <= p * _CLOSE * worth) & (margin[:, 0] >= _NOISE * least / p)
    if far is not None:
        # A reading in colours _FIRM apart also beats a close rival where every pixel the two draw
        # differently is sure of the reading's colour (within _SURE of it):
        # noise that moves one such pixel a little cannot make up the
        # difference, and noise spread over the cell cannot either. The rivals
        # looked at are the _NEAR - 1 next; the last must be a whole pixel off.
        place = (x[:, :, 0] - m0) / np.where(m1 != m0, m1 - m0, 1.0)  # (k, p): 0 at m0, 1 at m1
        mine = g[best] > 0.5  # (k, p)
        sure = np.where(mine, place, 1.0 - place) >= 1.0 - _SURE
        close = margin < _EVIDENCE * worth[:, None]
        solid = _solid(g > 0.5, index.cell)
        inner = _inner(index.cell)
        index_ends = _ends(index.cell)
        if beyond is None:
            beyond = np.full((k, p), np.nan)
        # Where the pixel beyond a border pixel is sure of the reading's
        # foreground, the neighbour's ink runs up to the border there.
        onward = ((beyond - centre[:, :, 0] - m0) / np.where(m1 != m0, m1 - m0, 1.0)) >= 1.0 - _SURE
        cw, ch = index.cell
        through = onward.reshape(k, ch, cw)
        for j in range(near - 1):
            rival = order[:, j + 1]
            theirs = g[rival] > 0.5
            differ = mine != theirs
            # A border pixel that stays sure of the background although the
            # neighbour's ink runs up to it is background: coding spreads ink
            # across the border, never takes it away there (a dash beside a
            # letter is no line).
            held = ~mine & theirs & onward
            trusted = sure & ((solid[rival] & (solid[best] | inner)) | held)
            fine = (margin[:, j] >= _LEAST * worth * differ.sum(axis=1)) & (trusted | ~differ).all(axis=1)
            ok &= ~close[:, j] | (fine & far)
            # A reading that differs from a rival only in its end columns, by
            # ink there (a line where the rival is a dash), holds only where
            # the line runs on into the neighbours on both sides at those
            # rows: coding can make a dash's ends, and the next line's
            # start, as bright as a line's.
            ends = differ & index_ends
            only = (differ == ends).all(axis=1)
            rows_in = (ends & mine).reshape(k, ch, cw).any(axis=2)  # (k, ch)
            ok &= ~(only & (rows_in & ~(through[:, :, 0] & through[:, :, -1])).any(axis=1))
        ok &= ~close[:, -1]
    else:
        ok &= margin[:, 0] >= _EVIDENCE * worth
    return np.where(ok, codes[best], REPLACEMENT).astype(np.int32)


def _solid(bits: Any, cell: tuple[int, int]) -> Any:
    """(n, pixels) bool: the pixels of each glyph inside the cell's border
    that one of their four neighbours shares. Coding blurs a lone dot into
    its surroundings and the next cell's ink into the border, so a reading
    never rests on such a pixel."""
    import numpy as np

    cw, ch = cell
    b = bits.reshape(len(bits), ch, cw)
    same = np.zeros(b.shape, dtype=np.int8)
    same[:, 1:, :] += b[:, 1:, :] == b[:, :-1, :]
    same[:, :-1, :] += b[:, :-1, :] == b[:, 1:, :]
    same[:, :, 1:] += b[:, :, 1:] == b[:, :, :-1]
    same[:, :, :-1] += b[:, :, :-1] == b[:, :, 1:]
    return (same >= 1).reshape(len(bits), -1) & _inner(cell)


def _ends(cell: tuple[int, int]) -> Any:
    """(pixels,) bool: the pixels of a cell's first and last columns."""
    import numpy as np

    cw, ch = cell
    ends = np.zeros((ch, cw), dtype=bool)
    ends[:, [0, -1]] = True
    return ends.reshape(-1)


def _inner(cell: tuple[int, int]) -> Any:
    """(pixels,) bool: the pixels of a cell off its border."""
    import numpy as np

    cw, ch = cell
    inner = np.zeros((ch, cw), dtype=bool)
    inner[1:-1, 1:-1] = True
    return inner.reshape(-1)


def _cells_options(font: ConsoleFont, cell: Any) -> list[tuple[int, int]]:
    if cell is not None:
        return [cell]
    options = [(font.width, font.height)]
    if font.width == 8:
        options.append((9, font.height))
    return options


def _windows(arr: Any, ch: int) -> list[tuple[int, int]]:
    """Up to three bands of rows (y0, y1) around rows with more than one colour."""
    import numpy as np

    packed = _pixels(arr)
    busy = np.flatnonzero((packed != packed[:, :1]).any(axis=1))
    if not len(busy):
        return []
    picks = sorted({int(busy[0]), int(busy[len(busy) // 2]), int(busy[-1])})
    h = arr.shape[0]
    bands: list[tuple[int, int]] = []
    for y in picks:
        y0 = max(0, y - 2 * ch)
        y1 = min(h, y0 + 5 * ch)
        if not bands or y0 >= bands[-1][1]:
            bands.append((y0, y1))
    return bands


def _score(
    arr: Any, index: _Index, cell: tuple[int, int], ox: int, oy: int, bands: list[tuple[int, int]]
) -> int:

    cw, ch = cell
    total = 0
    h, w = arr.shape[:2]
    cols = (w - ox) // cw
    for y0, y1 in bands:
        r0 = max(0, -(-(y0 - oy) // ch))
        r1 = min((h - oy) // ch, (y1 - oy) // ch)
        if r1 <= r0 or cols <= 0:
            continue
        cells = _cells(arr, ox, oy + r0 * ch, r1 - r0, cols, cell)
        busy = ~(cells == cells[:, :1]).all(axis=1)
        if not busy.any():
            continue
        codes = _classify(cells[busy], index, noisy=False)
        total += int((codes >= 0).sum()) - 2 * int((codes < 0).sum())
    return total


def _search_placement(
    arr: Any, font: ConsoleFont, cell: Any, origin: Any
) -> tuple[tuple[tuple[int, int], tuple[int, int]], int]:
    options = _cells_options(font, cell)
    bands = _windows(arr, font.height)
    best = ((options[0], origin or (0, 0)), 0)
    if not bands:
        return best
    best_score: int | None = None
    for c in options:
        index = font._index(c)
        origins = [origin] if origin is not None else [(x, y) for y in range(c[1]) for x in range(c[0])]
        for ox, oy in origins:
            s = _score(arr, index, c, ox, oy, bands)
            if best_score is None or s > best_score:
                best_score, best = s, ((c, (ox, oy)), s)
    return best
