"""Console fonts: PSF1 and PSF2 files (gzip or not) with their Unicode tables,
the bundled 8x16 font, and fonts learned from a picture whose text is known.

A glyph is a bitmap of `height` rows of `width` pixels (True = foreground).
Reading text needs the reverse: from a cell's bitmap to its character. That
index is built once per cell size (`_index`): each glyph drawn into the cell
(the ninth column of 9-dot VGA cells repeats the eighth for the box-drawing
characters of code page 437 0xC0-0xDF and is background for the rest), packed
into 64-bit words, and a hash of the words sorted for a vectorised lookup
that then compares the words themselves, so a lookup is exact.
"""

from __future__ import annotations

import gzip
import os
import struct
import zlib
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["ConsoleFont", "FontError"]

_PSF1_MAGIC = b"\x36\x04"
_PSF2_MAGIC = b"\x72\xb5\x4a\x86"
_PSF2_HEAD = struct.Struct("<4sIIIIIII")
_PSF1_512, _PSF1_TABLE = 0x01, 0x02
_PSF2_TABLE = 0x01
_MAX_GLYPHS = 1 << 16  # PSF1 holds 512; no console font comes near this
_MAX_SIDE = 64

REPLACEMENT = 0xFFFD  # what a cell that is no glyph of the font reads as
_DEFAULT_NAME = "Uni2-VGA16.psf.gz"
_default: ConsoleFont | None = None


class FontError(ValueError):
    """A font file that cannot be read: the message names the file and the problem."""


def _box_drawing(ch: str) -> bool:
    """Whether VGA text mode repeats the eighth column of `ch` into the ninth."""
    try:
        code = ch.encode("cp437")
    except UnicodeEncodeError:
        return False
    return len(code) == 1 and 0xC0 <= code[0] <= 0xDF


@dataclass(frozen=True, slots=True)
class _Index:
    """Reverse lookup of one cell size: glyph bitmaps packed into `words`
    (n, k) uint64, sorted by `hashes`, and the character each one reads as."""

    cell: tuple[int, int]
    multipliers: Any  # (k,) uint64
    hashes: Any  # (n,) uint64, sorted
    words: Any  # (n, k) uint64, in the order of hashes
    codes: Any  # (n,) int32 code points
    blank: int  # code point of the all-background bitmap, or -1
    bits: Any  # (n, cell h * cell w) float64 bitmaps, for the noisy match
    fitting: Any  # (n,) bool: the glyphs the noisy match tries (not the complement of a lighter glyph)
    full_words: Any  # (k,) uint64: every pixel of the cell set, to flip a packed bitmap
    edged: Any  # sorted int32 code points of glyphs that another draws alike but for the end columns
    edged_rows: Any  # (len(edged), cell h) bool: the rows where such a glyph has that ink


class ConsoleFont:
    """A fixed-size console font: `width` x `height` glyph bitmaps and the
    characters each one draws.

    `glyphs` is a NumPy array of shape (count, height, width), dtype bool;
    `chars[i]` is the tuple of characters glyph i draws (from the font's
    Unicode table; code page 437 for a 256-glyph font without one).
    """

    __slots__ = ("_glyph_of", "_indexes", "chars", "glyphs", "height", "name", "width")

    def __init__(
        self, glyphs: npt.NDArray[np.bool_], chars: list[tuple[str, ...]], *, name: str = ""
    ) -> None:
        import numpy as np

        glyphs = np.ascontiguousarray(glyphs, dtype=bool)
        if glyphs.ndim != 3 or not glyphs.shape[0] or not glyphs.shape[1] or not glyphs.shape[2]:
            raise ValueError(f"glyphs must have shape (count, height, width), not {glyphs.shape}")
        if len(chars) != glyphs.shape[0]:
            raise ValueError(f"{len(chars)} character lists for {glyphs.shape[0]} glyphs")
        self.glyphs = glyphs
        self.chars = tuple(tuple(c) for c in chars)
        self.height = int(glyphs.shape[1])
        self.width = int(glyphs.shape[2])
        self.name = name
        self._glyph_of: dict[str, int] = {}
        for i, cs in enumerate(self.chars):
            for c in cs:
                self._glyph_of.setdefault(c, i)
        self._indexes: dict[tuple[int, int], _Index] = {}

    def __repr__(self) -> str:
        return f"<corvane.ConsoleFont {self.name or 'unnamed'} {self.width}x{self.height}, {len(self.glyphs)} glyphs>"

    def __contains__(self, ch: object) -> bool:
        return ch in self._glyph_of

    def glyph(self, ch: str) -> npt.NDArray[np.bool_] | None:
        """The bitmap that draws `ch`, (height, width) bool, or None."""
        i = self._glyph_of.get(ch)
        return None if i is None else self.glyphs[i]

    # -- making one ----------------------------------------------------------

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> ConsoleFont:
        """Read a PSF1 or PSF2 font file, gzip-compressed or not. Raises FontError
        (a ValueError) naming the file and the problem for anything else."""
        from .._extras import require

        require("numpy", "ConsoleFont.load", "console")
        path = Path(path)
        raw = path.read_bytes()
        return cls._parse(raw, str(path))

    @classmethod
    def default(cls) -> ConsoleFont:
        """The bundled 8x16 VGA-style font (Debian console-setup's Uni2-VGA16,
        under the notice in corvane/console/fonts/NOTICE)."""
        global _default
        if _default is None:
            from .._extras import require

            require("numpy", "ConsoleFont.default", "console")
            raw = resources.files(__package__).joinpath("fonts", _DEFAULT_NAME).read_bytes()
            _default = cls._parse(raw, _DEFAULT_NAME)
        return _default

    @classmethod
    def _parse(cls, raw: bytes, name: str) -> ConsoleFont:
        if raw[:2] == b"\x1f\x8b":
            try:
                raw = gzip.decompress(raw)
            except (OSError, EOFError, zlib.error) as e:
                raise FontError(f"{name}: corrupt gzip data ({e})") from None
        if raw[:4] == _PSF2_MAGIC:
            return cls._parse_psf2(raw, name)
        if raw[:2] == _PSF1_MAGIC:
            return cls._parse_psf1(raw, name)
        raise FontError(f"{name}: not a PSF font (starts with {raw[:4].hex(' ') or 'nothing'})")

    @classmethod
    def _parse_psf1(cls, raw: bytes, name: str) -> ConsoleFont:
        if len(raw) < 4:
            raise FontError(f"{name}: truncated PSF1 header ({len(raw)} of 4 bytes)")
        mode, height = raw[2], raw[3]
        count = 512 if mode & _PSF1_512 else 256
        if not height:
            raise FontError(f"{name}: PSF1 glyph height 0")
        end = 4 + count * height
        if len(raw) < end:
            raise FontError(
                f"{name}: truncated: {count} glyphs of {height} bytes need {end} bytes, the file has {len(raw)}"
            )
        glyphs = _bitmaps(raw[4:end], count, height, 8)
        if mode & _PSF1_TABLE:
            chars = _psf1_table(raw[end:], count, name)
        else:
            chars = _cp437(count)
        return cls(glyphs, chars, name=Path(name).name)

    @classmethod
    def _parse_psf2(cls, raw: bytes, name: str) -> ConsoleFont:
        if len(raw) < _PSF2_HEAD.size:
            raise FontError(f"{name}: truncated PSF2 header ({len(raw)} of {_PSF2_HEAD.size} bytes)")
        _, version, headersize, flags, count, charsize, height, width = _PSF2_HEAD.unpack_from(raw)
        if version != 0:
            raise FontError(f"{name}: PSF2 version {version}; only version 0 exists")
        if not 0 < count <= _MAX_GLYPHS:
            raise FontError(f"{name}: PSF2 glyph count {count}")
        if not (0 < width <= _MAX_SIDE and 0 < height <= _MAX_SIDE):
            raise FontError(f"{name}: PSF2 glyph size {width}x{height}")
        if charsize != height * ((width + 7) // 8):
            raise FontError(
                f"{name}: PSF2 glyphs of {charsize} bytes, but {width}x{height} needs {height * ((width + 7) // 8)}"
            )
        if headersize < _PSF2_HEAD.size:
            raise FontError(f"{name}: PSF2 header size {headersize}, less than {_PSF2_HEAD.size}")
        end = headersize + count * charsize
        if len(raw) < end:
            raise FontError(
                f"{name}: truncated: {count} glyphs of {charsize} bytes need {end} bytes, the file has {len(raw)}"
            )
        glyphs = _bitmaps(raw[headersize:end], count, height, width)
        if flags & _PSF2_TABLE:
            chars = _psf2_table(raw[end:], count, name)
        else:
            chars = _cp437(count)
        return cls(glyphs, chars, name=Path(name).name)

    @classmethod
    def learn(
        cls,
        picture: Any,
        lines: list[str] | str,
        *,
        cell: tuple[int, int],
        origin: tuple[int, int] = (0, 0),
    ) -> ConsoleFont:
        """A font taken from a picture whose text is known (a firmware's font that
        is in no file): `lines` (a list, or one string of lines joined by "\\n") is
        the text at `origin`, one character per `cell` (width, height). Each
        cell's background is the colour the whole text's spaces show (or, with
        no space, the colour most cells have most of); its other pixels are the
        glyph. A character seen twice with different bitmaps is a ValueError."""
        import numpy as np

        from .picture import as_array as _as_array

        arr = _as_array(picture, "ConsoleFont.learn")
        if isinstance(lines, str):
            lines = lines.split("\n")
        cw, ch = _pair("cell", cell, 1)
        ox, oy = _pair("origin", origin, 0)
        h, w = arr.shape[:2]
        places = [(r, c, t) for r, line in enumerate(lines) for c, t in enumerate(line)]
        if not places:
            raise ValueError("ConsoleFont.learn needs at least one character")
        rows = len(lines)
        cols = max(len(line) for line in lines)
        if ox + cols * cw > w or oy + rows * ch > h:
            raise ValueError(f"{cols}x{rows} cells of {cw}x{ch} at {(ox, oy)} reach past the {w}x{h} picture")
        cells = {
            (r, c): arr[oy + r * ch : oy + (r + 1) * ch, ox + c * cw : ox + (c + 1) * cw]
            for r, c, _ in places
        }
        spaces = [cells[r, c] for r, c, t in places if t == " "]
        if spaces:
            bg = _most_common(np.concatenate([s.reshape(-1, 3) for s in spaces]))
        else:
            bg = _most_common(np.stack([_most_common(v.reshape(-1, 3)) for v in cells.values()]))
        seen: dict[str, tuple[Any, tuple[int, int]]] = {}
        for r, c, t in places:
            bitmap = np.any(cells[r, c] != bg, axis=2)
            if t in seen:
                if not np.array_equal(seen[t][0], bitmap):
                    raise ValueError(
                        f"{t!r} at row {r}, column {c} draws other pixels than at row {seen[t][1][0]}, column {seen[t][1][1]}"
                    )
                continue
            seen[t] = (bitmap, (r, c))
        glyphs = np.stack([b for b, _ in seen.values()])
        return cls(glyphs, [(t,) for t in seen], name="learned")

    # -- drawing and reading -----------------------------------------------------

    def cell_bitmap(self, index: int, cell: tuple[int, int]) -> npt.NDArray[np.bool_]:
        """Glyph `index` as drawn into a cell of (width, height) pixels."""
        return self._cell_bitmaps(cell)[index]

    def _cell_bitmaps(self, cell: tuple[int, int]) -> npt.NDArray[np.bool_]:
        import numpy as np

        cw, ch = cell
        if cw < self.width or ch < self.height:
            raise ValueError(f"a {cw}x{ch} cell is smaller than the {self.width}x{self.height} font")
        out = np.zeros((len(self.glyphs), ch, cw), dtype=bool)
        out[:, : self.height, : self.width] = self.glyphs
        if cw == self.width + 1 and self.width == 8:
            for i, cs in enumerate(self.chars):
                if any(_box_drawing(c) for c in cs):
                    out[i, : self.height, 8] = self.glyphs[i, :, 7]
        return out

    def draw(
        self,
        lines: list[str] | str,
        *,
        fg: tuple[int, int, int] = (170, 170, 170),
        bg: tuple[int, int, int] = (0, 0, 0),
        cell: tuple[int, int] | None = None,
        size: tuple[int, int] | None = None,
        origin: tuple[int, int] = (0, 0),
    ) -> npt.NDArray[np.uint8]:
        """A picture of `lines` in this font, (height, width, 3) uint8: `size`
        (width, height) defaults to just the text; characters the font lacks
        raise ValueError. The picture a console would show, for tests and
        for making needles."""
        import numpy as np

        if isinstance(lines, str):
            lines = lines.split("\n")
        cw, ch = cell or (self.width, self.height)
        ox, oy = origin
        cols = max((len(line) for line in lines), default=0)
        w, h = size or (ox + cols * cw, oy + len(lines) * ch)
        bitmaps = self._cell_bitmaps((cw, ch))
        mask = np.zeros((h, w), dtype=bool)
        for r, line in enumerate(lines):
            for c, t in enumerate(line):
                i = self._glyph_of.get(t)
                if i is None:
                    raise ValueError(f"the font {self.name or ''} has no glyph for {t!r}".replace("  ", " "))
                y, x = oy + r * ch, ox + c * cw
                if y + ch > h or x + cw > w:
                    raise ValueError(f"{t!r} at row {r}, column {c} falls outside the {w}x{h} picture")
                mask[y : y + ch, x : x + cw] = bitmaps[i]
        out = np.empty((h, w, 3), dtype=np.uint8)
        out[...] = np.asarray(bg, dtype=np.uint8)
        out[mask] = np.asarray(fg, dtype=np.uint8)
        return out

    def _index(self, cell: tuple[int, int]) -> _Index:
        index = self._indexes.get(cell)
        if index is None:
            index = self._indexes[cell] = self._build_index(cell)
        return index

    def _build_index(self, cell: tuple[int, int]) -> _Index:
        import numpy as np

        bitmaps = self._cell_bitmaps(cell)
        n = len(bitmaps)
        flat = bitmaps.reshape(n, -1)
        # Several glyphs may draw the same bitmap (a Latin and a Greek capital
        # O); the lowest code point reads for all of them.
        best: dict[bytes, int] = {}
        for i in range(n):
            points = [ord(c) for c in self.chars[i] if len(c) == 1 and ord(c) >= 0x20]
            if not points:
                continue
            key = np.packbits(flat[i]).tobytes()
            code = min(points)
            if key not in best or code < best[key]:
                best[key] = code
        keys = list(best)
        words = _pack(
            np.stack([np.unpackbits(np.frombuffer(k, dtype=np.uint8))[: flat.shape[1]] for k in keys]).astype(
                bool
            )
        )
        multipliers = _multipliers(words.shape[1])
        hashes = _hash(words, multipliers)
        order = np.argsort(hashes, kind="stable")
        hashes, words = hashes[order], words[order]
        code_points = np.array([best[keys[i]] for i in order], dtype=np.int32)
        if len(np.unique(hashes)) != len(hashes):
            raise ValueError(f"two glyphs of {self.name} share a hash; cannot index them")
        blank_key = bytes(len(keys[0]))
        blank = best.get(blank_key, -1)
        bits = np.stack(
            [np.unpackbits(np.frombuffer(keys[i], dtype=np.uint8))[: flat.shape[1]] for i in order]
        ).astype(bool)
        # A fit with two free colours cannot tell a bitmap from its complement;
        # the one with less foreground stands for both, as in reading by majority.
        present = {b.tobytes() for b in bits}
        npix = bits.shape[1]
        fitting = np.array([b.sum() * 2 <= npix or (~b).tobytes() not in present for b in bits])
        full = _pack(np.ones((1, npix), dtype=bool))[0]
        # A line and a dash (`─` and `-`) differ only where they meet the
        # neighbours: the text reader weighs a line's ends with the neighbours'
        # pixels. `edged` holds the glyphs with ink in an end column where
        # another glyph, alike elsewhere, has none.
        grid = bits.reshape(len(bits), cell[1], cell[0])
        middle = np.packbits(grid[:, :, 1:-1].reshape(len(bits), -1), axis=1)
        _, group, size = np.unique(middle, axis=0, return_inverse=True, return_counts=True)
        group = group.reshape(-1)
        ends = grid[:, :, [0, -1]].reshape(len(bits), -1)
        rows_of: dict[int, Any] = {}
        for gi in np.flatnonzero(size[group] > 1):
            for gj in np.flatnonzero(group == group[gi]):
                extra = (ends[gi] & ~ends[gj]).reshape(cell[1], 2).any(axis=1)
                if extra.any():
                    point = int(code_points[gi])
                    rows_of[point] = rows_of.get(point, extra) | extra
        lines = sorted(rows_of)
        edged = np.array(lines, dtype=np.int32)
        edged_rows = np.zeros((len(lines), cell[1]), dtype=bool)
        for row, point in enumerate(lines):
            edged_rows[row] = rows_of[point]
        return _Index(
            cell,
            multipliers,
            hashes,
            words,
            code_points,
            blank,
            bits.astype(np.float64),
            fitting,
            full,
            edged,
            edged_rows,
        )


def _pair(name: str, value: Any, least: int) -> tuple[int, int]:
    try:
        a, b = (int(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair of integers, not {value!r}") from None
    if a < least or b < least:
        raise ValueError(f"{name} must be at least ({least}, {least}), not {value!r}")
    return a, b


def _most_common(pixels: Any) -> Any:
    import numpy as np

    values, counts = np.unique(pixels.reshape(-1, 3), axis=0, return_counts=True)
    return values[int(np.argmax(counts))]


def _bitmaps(data: bytes, count: int, height: int, width: int) -> Any:
    import numpy as np

    stride = (width + 7) // 8
    raw = np.frombuffer(data, dtype=np.uint8).reshape(count, height, stride)
    return np.unpackbits(raw, axis=2)[:, :, :width].astype(bool)


def _cp437(count: int) -> list[tuple[str, ...]]:
    return [(bytes([i]).decode("cp437"),) if i < 256 else () for i in range(count)]


def _psf1_table(data: bytes, count: int, name: str) -> list[tuple[str, ...]]:
    chars: list[tuple[str, ...]] = []
    pos = 0
    for glyph in range(count):
        these: list[str] = []
        in_sequence = False
        while True:
            if pos + 2 > len(data):
                raise FontError(f"{name}: truncated Unicode table at glyph {glyph} of {count}")
            (u,) = struct.unpack_from("<H", data, pos)
            pos += 2
            if u == 0xFFFF:
                break
            if u == 0xFFFE:
                in_sequence = True
            elif not in_sequence and not 0xD800 <= u <= 0xDFFF:
                these.append(chr(u))
        chars.append(tuple(these))
    return chars


def _psf2_table(data: bytes, count: int, name: str) -> list[tuple[str, ...]]:
    chars: list[tuple[str, ...]] = []
    pos = 0
    for glyph in range(count):
        end = data.find(b"\xff", pos)
        if end < 0:
            raise FontError(f"{name}: truncated Unicode table at glyph {glyph} of {count}")
        entry = data[pos:end]
        pos = end + 1
        single = entry.split(b"\xfe", 1)[0]  # combining sequences follow 0xFE
        try:
            chars.append(tuple(single.decode("utf-8")))
        except UnicodeDecodeError:
            raise FontError(f"{name}: Unicode table entry of glyph {glyph} is not UTF-8") from None
    return chars


def _pack(bits: Any) -> Any:
    """(n, p) bool -> (n, k) uint64, the bits packed MSB first and zero-padded."""
    import numpy as np

    n, _p = bits.shape
    packed = np.packbits(bits, axis=1)
    pad = (-packed.shape[1]) % 8
    if pad:
        packed = np.concatenate([packed, np.zeros((n, pad), dtype=np.uint8)], axis=1)
    return np.ascontiguousarray(packed).view(np.uint64)


def _multipliers(k: int) -> Any:
    import numpy as np

    rng = np.random.default_rng(0x51ED)
    return rng.integers(1, 2**63, size=k, dtype=np.uint64) * np.uint64(2) + np.uint64(1)


def _hash(words: Any, multipliers: Any) -> Any:
    import numpy as np

    with np.errstate(over="ignore"):
        h = (words * multipliers).sum(axis=1, dtype=np.uint64)
        return h ^ (h >> np.uint64(29))
