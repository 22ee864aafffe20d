"""Needles: a picture and the areas of it that must be seen on the screen.

`Needle` holds a reference picture and rectangles of it: "match" areas that
must be found (each within +-margin pixels of its place) and "exclude" areas
whose pixels never count. Files are the usual needle pair: a JSON of
``{"tags", "area": [{"xpos", "ypos", "width", "height", "type", "match",
"margin"}], "properties"}`` and a PNG of the same stem.

The score of an area at a place is 1 minus the mean absolute difference of
the worst 16x16 tile of it (over its counted pixels and the three channels,
as a share of 255). Identical pixels score exactly 1.0 and any changed pixel
scores less; nothing is rounded. Taking the worst tile and not the mean over
the area keeps a changed word from hiding in a large area of equal pixels,
while the noise of lossy coding, spread thinly over every tile, stays above
the default threshold of 0.96.

A search within a margin first drops every place that cannot reach the
threshold: the differences of the sums of a tile's 4x4 blocks (in one
channel) bound the sum of its absolute differences from below, and those
sums come from an integral image at every place at once. The remaining places are scored exactly.

`Text` is a needle made of a regular expression, matched where the console
text read from the picture (or a region of it) holds it.
"""

from __future__ import annotations

import json
import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .._codec import tile_score

if TYPE_CHECKING:
    from .font import ConsoleFont

__all__ = ["Match", "Needle", "NeedleError", "Text"]

TILE = 16
_TYPES = ("match", "exclude", "ocr")
_PREFILTER_TILES = 12
_BLOCK = 4  # side of the blocks whose sums bound a tile's difference
_COARSE_FROM = 65536  # places from which the first pass uses 8x8 blocks


class NeedleError(ValueError):
    """A needle file that cannot be read: the message names the file and the problem."""


@dataclass(frozen=True, slots=True)
class Match:
    """Where a needle matched: (x, y) is the top-left of its first match area
    on the picture, `score` the lowest of its areas' scores (1.0 exactly for
    identical pixels), `areas` the (x, y, score) of each match area; for a
    `Text`, `text` is what matched and (x, y) its first cell."""

    x: int
    y: int
    score: float
    needle: Any = field(repr=False, compare=False)
    areas: tuple[tuple[int, int, float], ...] = ()
    text: str | None = None


@dataclass(frozen=True, slots=True)
class _Area:
    x: int
    y: int
    w: int
    h: int
    kind: str
    threshold: float
    margin: int
    extra: dict[str, Any]


def _picture(picture: Any, user: str) -> Any:
    from .picture import as_array as _as_array

    return _as_array(picture, user)


def _rect(value: Any, what: str) -> tuple[int, int, int, int]:
    try:
        x, y, w, h = value
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be (x, y, w, h), not {value!r}") from None
    out = []
    for v in (x, y, w, h):
        if isinstance(v, bool) or not isinstance(v, int | float) or int(v) != v:
            raise TypeError(f"{what} must be whole numbers (x, y, w, h), not {value!r}")
        out.append(int(v))
    x, y, w, h = out
    if x < 0 or y < 0 or w <= 0 or h <= 0:
        raise ValueError(f"{what} {tuple(out)} has a negative place or an empty size")
    return x, y, w, h


def check_region(region: Any, width: int, height: int, what: str = "region") -> tuple[int, int, int, int]:
    """`region` as (x, y, w, h), or ValueError when it leaves the picture."""
    x, y, w, h = _rect(region, what)
    if x + w > width or y + h > height:
        raise ValueError(f"{what} {(x, y, w, h)} reaches past the {width}x{height} picture")
    return x, y, w, h


class Needle:
    """A reference picture and the areas of it to find on a screen.

    `image` is a Screen, a Pillow image or an (h, w, 3) uint8 array (copied).
    `areas` are (x, y, w, h) rectangles (match areas at `threshold` within
    +-`margin`) or dicts of the needle file form: ``xpos``, ``ypos``,
    ``width``, ``height``, ``type`` ("match", "exclude"; "ocr" counts as
    "match"), ``match`` (percent) and ``margin``. `threshold` is 0..1.
    """

    def __init__(
        self,
        image: Any,
        areas: Any,
        *,
        threshold: float = 0.96,
        margin: int = 0,
        tags: Any = (),
        properties: Any = (),
        name: str | None = None,
    ) -> None:
        import numpy as np

        from .._extras import require

        require("numpy", "Needle", "console")
        arr = np.array(_picture(image, "Needle"), dtype=np.uint8, copy=True)
        if not 0.0 <= float(threshold) <= 1.0:
            raise ValueError(f"threshold must be from 0 to 1, not {threshold!r}")
        if isinstance(margin, bool) or not isinstance(margin, int) or margin < 0:
            raise ValueError(f"margin must be a whole number of pixels from 0 up, not {margin!r}")
        self.image = arr
        self.height, self.width = arr.shape[:2]
        self.threshold = float(threshold)
        self.margin = margin
        self.tags = (tags,) if isinstance(tags, str) else tuple(str(t) for t in tags)
        self.properties = list(properties)
        self.name = name
        self._extra: dict[str, Any] = {}
        self.areas = tuple(self._area(i, a) for i, a in enumerate(areas))
        if not any(a.kind == "match" for a in self.areas):
            raise ValueError("a needle needs at least one match area")
        self._prepare()

    def _area(self, i: int, a: Any) -> _Area:
        what = f"area {i}"
        if isinstance(a, dict):
            missing = [k for k in ("xpos", "ypos", "width", "height") if k not in a]
            if missing:
                raise ValueError(f"{what} lacks {', '.join(missing)}")
            x, y, w, h = _rect((a["xpos"], a["ypos"], a["width"], a["height"]), what)
            kind = a.get("type", "match")
            if kind not in _TYPES:
                raise ValueError(f"{what} has type {kind!r}; the types are {', '.join(_TYPES)}")
            level = a.get("match", self.threshold * 100)
            if isinstance(level, bool) or not isinstance(level, int | float) or not 0 <= level <= 100:
                raise ValueError(f"{what} has match {level!r}; it is a percentage from 0 to 100")
            margin = a.get("margin", self.margin)
            if isinstance(margin, bool) or not isinstance(margin, int) or margin < 0:
                raise ValueError(f"{what} has margin {margin!r}; it is a whole number of pixels from 0 up")
            extra = {
                k: v
                for k, v in a.items()
                if k not in ("xpos", "ypos", "width", "height", "type", "match", "margin")
            }
            area = _Area(
                x, y, w, h, "exclude" if kind == "exclude" else "match", float(level) / 100, margin, extra
            )
        else:
            x, y, w, h = _rect(a, what)
            area = _Area(x, y, w, h, "match", self.threshold, self.margin, {})
        if area.x + area.w > self.width or area.y + area.h > self.height:
            raise ValueError(
                f"{what} {(area.x, area.y, area.w, area.h)} does not fit the needle's {self.width}x{self.height} picture"
            )
        return area

    def _prepare(self) -> None:
        import numpy as np

        keep = np.ones((self.height, self.width), dtype=bool)
        for a in self.areas:
            if a.kind == "exclude":
                keep[a.y : a.y + a.h, a.x : a.x + a.w] = False
        self._parts = []
        for a in self.areas:
            if a.kind != "match":
                continue
            ref = self.image[a.y : a.y + a.h, a.x : a.x + a.w].copy()
            mask = keep[a.y : a.y + a.h, a.x : a.x + a.w]
            ys, xs = np.arange(0, a.h, TILE), np.arange(0, a.w, TILE)
            counts = np.add.reduceat(np.add.reduceat(mask.astype(np.int32), ys, axis=0), xs, axis=1)
            # A tile may hold at most this sum of absolute differences and still reach the threshold.
            allowed = (1.0 - a.threshold) * 765.0 * counts
            self._parts.append(_Part(a, ref, mask, ys, xs, allowed))

    def __repr__(self) -> str:
        tags = ",".join(self.tags) or "untagged"
        return f"<corvane.Needle {tags} {self.width}x{self.height}, {len(self._parts)} match areas>"

    def describe(self) -> str:
        if self.name:
            return f"needle {self.name} [{', '.join(self.tags)}]" if self.tags else f"needle {self.name}"
        return f"needle [{', '.join(self.tags)}]" if self.tags else "needle (untagged)"

    # -- files -----------------------------------------------------------------

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Needle:
        """Read a needle JSON and the PNG of the same stem. Raises NeedleError
        (a ValueError) naming the file and the problem."""
        from .._extras import require

        require("PIL", "Needle.load", "console")
        from PIL import Image

        path = Path(path)
        png = path.with_suffix(".png")
        try:
            doc = json.loads(path.read_text(encoding="utf-8"))
        except OSError as e:
            raise NeedleError(f"{path}: cannot read it ({e.strerror or e})") from None
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise NeedleError(f"{path}: not JSON ({e})") from None
        if not isinstance(doc, dict):
            raise NeedleError(f"{path}: a needle is a JSON object, not {type(doc).__name__}")
        if "area" not in doc:
            raise NeedleError(f"{path}: no 'area' list")
        if not isinstance(doc["area"], list) or not all(isinstance(a, dict) for a in doc["area"]):
            raise NeedleError(f"{path}: 'area' must be a list of objects")
        try:
            with Image.open(png) as im:
                im.load()
                image = im.convert("RGB")
        except FileNotFoundError:
            raise NeedleError(f"{path}: its picture {png} does not exist") from None
        except OSError as e:
            raise NeedleError(f"{png}: not a readable PNG ({e})") from None
        try:
            needle = cls(
                image,
                doc["area"],
                tags=doc.get("tags", ()),
                properties=doc.get("properties", ()),
                name=path.stem,
            )
        except (TypeError, ValueError) as e:
            if "does not fit" in str(e):
                raise NeedleError(f"{path}: {e} ({png.name} is {image.width}x{image.height})") from None
            raise NeedleError(f"{path}: {e}") from None
        needle._extra = {k: v for k, v in doc.items() if k not in ("tags", "area", "properties")}
        return needle

    def to_json(self) -> dict[str, Any]:
        areas = []
        for a in self.areas:
            d = {"xpos": a.x, "ypos": a.y, "width": a.w, "height": a.h, "type": a.kind}
            if a.kind == "match":
                level = a.threshold * 100
                d["match"] = int(level) if level == int(level) else level
                d["margin"] = a.margin
            d.update(a.extra)
            areas.append(d)
        return {"tags": list(self.tags), "area": areas, "properties": self.properties, **self._extra}

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the needle as `path` (JSON) and the PNG of the same stem, each
        through a temporary file beside it renamed into place."""
        from .._extras import require

        require("PIL", "Needle.save", "console")
        from PIL import Image

        path = Path(path)
        png = path.with_suffix(".png")
        if path == png:
            raise ValueError(f"{path}: a needle's JSON needs a name other than its PNG")
        text = json.dumps(self.to_json(), indent=2) + "\n"
        tmp_png = png.with_name(f".{png.name}.tmp{os.getpid()}")
        tmp_json = path.with_name(f".{path.name}.tmp{os.getpid()}")
        try:
            Image.fromarray(self.image, "RGB").save(tmp_png, format="PNG")
            tmp_json.write_text(text, encoding="utf-8")
            os.replace(tmp_png, png)
            os.replace(tmp_json, path)
        finally:
            for t in (tmp_png, tmp_json):
                t.unlink(missing_ok=True)

    # -- matching ----------------------------------------------------------------

    def looks_at(self) -> list[tuple[int, int, int, int]]:
        """The rectangles of the picture a match reads: each match area with its margin."""
        out = []
        for p in self._parts:
            a = p.area
            x0, y0 = max(0, a.x - a.margin), max(0, a.y - a.margin)
            x1, y1 = min(self.width, a.x + a.w + a.margin), min(self.height, a.y + a.h + a.margin)
            out.append((x0, y0, x1 - x0, y1 - y0))
        return out

    def match(self, picture: Any) -> Match | None:
        """The Match of this needle on `picture` (of the needle's size), or None."""
        best = self.best(picture)
        return best if self._passes(best) else None

    def _passes(self, m: Match) -> bool:
        return all(s >= p.area.threshold for (_, _, s), p in zip(m.areas, self._parts, strict=True))

    def best(self, picture: Any) -> Match:
        """The best place of every match area (whether or not it reaches its
        threshold); the Match's score is the lowest of theirs."""
        arr = _picture(picture, "Needle.match")
        h, w = arr.shape[:2]
        if (w, h) != (self.width, self.height):
            raise ValueError(f"a {w}x{h} picture, but the {self.describe()} is {self.width}x{self.height}")
        if not arr.flags.c_contiguous:
            import numpy as np

            arr = np.ascontiguousarray(arr)
        found = tuple([p.search(arr) for p in self._parts])
        score = min([s for _, _, s in found])
        return Match(found[0][0], found[0][1], score, self, found)


class _Part:
    """One match area, ready to be scored at any place."""

    def __init__(self, area: _Area, ref: Any, mask: Any, ys: Any, xs: Any, allowed: Any) -> None:
        import numpy as np

        self.area = area
        self.ref = ref
        self.mask = mask
        # What the native score reads: the area's pixels packed, and None when every
        # pixel counts or one byte per pixel, 1 where it counts.
        self.counted = None if mask.all() else np.ascontiguousarray(mask).view(np.uint8)
        self.allowed = allowed
        # Tiles for the bound: whole tiles without excluded pixels, most varied
        # first, each as its 4x4 blocks (offset in the area, sum of one channel:
        # the one that varies most over the area; one channel's difference
        # alone bounds the sum over all three from below).
        self.channel = int(np.argmax(ref.reshape(-1, 3).std(axis=0)))
        s = ref[:, :, self.channel].astype(np.int32)
        tiles = []
        for ti, ty in enumerate(ys):
            for tj, tx in enumerate(xs):
                th, tw = min(TILE, area.h - ty), min(TILE, area.w - tx)
                if th < _BLOCK or tw < _BLOCK or not mask[ty : ty + th, tx : tx + tw].all():
                    continue
                blocks = [
                    (
                        int(ty + by),
                        int(tx + bx),
                        int(s[ty + by : ty + by + _BLOCK, tx + bx : tx + bx + _BLOCK].sum()),
                    )
                    for by in range(0, th - _BLOCK + 1, _BLOCK)
                    for bx in range(0, tw - _BLOCK + 1, _BLOCK)
                ]
                spread = float(s[ty : ty + th, tx : tx + tw].std())
                tiles.append((spread, blocks, float(allowed[ti, tj])))
        tiles.sort(key=lambda t: -t[0])
        self.bound_tiles = [(b, allowed_sum) for _, b, allowed_sum in tiles[:_PREFILTER_TILES]]
        # The first pass over every place uses the 2x2 groups of those blocks
        # (a weaker bound at a quarter of the cost); the finer blocks then
        # check the places left.
        self.coarse: list[tuple[int, int, int]] = []
        if self.bound_tiles:
            blocks = self.bound_tiles[0][0]
            sums = {(by, bx): v for by, bx, v in blocks}
            for by, bx, _ in blocks:
                group = [(by + dy, bx + dx) for dy in (0, _BLOCK) for dx in (0, _BLOCK)]
                if (
                    (by - self.bound_tiles[0][0][0][0]) % (2 * _BLOCK) == 0
                    and (bx - self.bound_tiles[0][0][0][1]) % (2 * _BLOCK) == 0
                    and all(g in sums for g in group)
                ):
                    self.coarse.append((by, bx, sum(sums[g] for g in group)))

    def score_at(self, arr: Any, x: int, y: int) -> float:
        """The score of the area at (x, y) of `arr`, a C-contiguous (h, w, 3) uint8 picture."""
        a = self.area
        h, w = arr.shape[:2]
        return tile_score(arr, w, h, x, y, self.ref, a.w, a.h, self.counted, TILE)

    def search(self, arr: Any) -> tuple[int, int, float]:
        """(x, y, score) of the best place within the margin."""

        a = self.area
        h, w = arr.shape[:2]
        if not a.margin:
            return a.x, a.y, self.score_at(arr, a.x, a.y)
        x0, y0 = max(0, a.x - a.margin), max(0, a.y - a.margin)
        x1, y1 = min(w - a.w, a.x + a.margin), min(h - a.h, a.y + a.margin)
        places = self._candidates(arr, x0, y0, x1, y1)
        best = (a.x, a.y, self.score_at(arr, a.x, a.y))
        for py, px in zip(*places, strict=True):
            x, y = x0 + int(px), y0 + int(py)
            s = self.score_at(arr, x, y)
            if s > best[2] or (s == best[2] and _nearer((x, y), best[:2], (a.x, a.y))):
                best = (x, y, s)
        return best

    def _candidates(self, arr: Any, x0: int, y0: int, x1: int, y1: int) -> tuple[Any, Any]:
        """Offsets (dy, dx) from (x0, y0) of the places that can reach the threshold.

        For a tile of the area, the sum of absolute differences is at least
        the sum over its 4x4 blocks of the difference of their sums in one channel
        (the triangle inequality, block by block); a place whose bound exceeds
        what the threshold allows the tile cannot match. The block sums at
        every place come from one box filter of the searched window."""
        import numpy as np

        a = self.area
        ny, nx = y1 - y0 + 1, x1 - x0 + 1
        if not self.bound_tiles:
            return tuple(np.indices((ny, nx)).reshape(2, -1))  # type: ignore[return-value]
        window = arr[y0 : y1 + a.h, x0 : x1 + a.w, self.channel]
        ii = np.zeros((window.shape[0] + 1, window.shape[1] + 1), dtype=np.int32)
        np.cumsum(np.cumsum(window, axis=0, dtype=np.int32), axis=1, dtype=np.int32, out=ii[1:, 1:])
        # One channel's block sums fit 16 bits (at most 64 * 255), and so does a
        # bound of four of them.
        b = _BLOCK
        boxes = (ii[b:, b:] - ii[:-b, b:] - ii[b:, :-b] + ii[:-b, :-b]).astype(np.int16)
        stride = boxes.shape[1]
        flat = boxes.ravel()
        alive: Any = None  # flat indices into boxes of the places left
        if self.coarse and ny * nx > _COARSE_FROM:
            c = 2 * b
            big = (ii[c:, c:] - ii[:-c, c:] - ii[c:, :-c] + ii[:-c, :-c]).astype(np.int16)
            bound = np.zeros((ny, nx), dtype=np.uint16)
            for by, bx, ref_sum in self.coarse:
                bound += np.abs(big[by : by + ny, bx : bx + nx] - np.int16(ref_sum)).view(np.uint16)
            left = np.flatnonzero(bound <= self.bound_tiles[0][1])
            alive = (left // nx) * stride + left % nx
        for blocks, allowed in self.bound_tiles:
            if alive is None:
                total = np.zeros((ny, nx), dtype=np.int32)
                for by, bx, ref_sum in blocks:
                    total += np.abs(boxes[by : by + ny, bx : bx + nx].astype(np.int32) - ref_sum)
                left = np.flatnonzero(total <= allowed)
                alive = (left // nx) * stride + left % nx
            else:
                kept = np.zeros(len(alive), dtype=np.int32)
                for by, bx, ref_sum in blocks:
                    kept += np.abs(flat[alive + (by * stride + bx)].astype(np.int32) - ref_sum)
                alive = alive[kept <= allowed]
            if not len(alive):
                break
        return alive // stride, alive % stride


def _nearer(p: tuple[int, int], q: tuple[int, int], home: tuple[int, int]) -> bool:
    return math.dist(p, home) < math.dist(q, home)


class Text:
    """A needle that matches where the regular expression `pattern` is found in
    the console text of `region` (x, y, w, h; default: the whole picture),
    read with `font` (default: the bundled font). Its Match is the first hit:
    (x, y) of its first cell in pixels, score 1.0, `text` the hit. It does not
    depend on the picture's size; a region off the picture is a ValueError."""

    def __init__(
        self,
        pattern: str | re.Pattern[str],
        *,
        font: ConsoleFont | None = None,
        region: tuple[int, int, int, int] | None = None,
        cell: tuple[int, int] | None = None,
        tags: Any = (),
    ) -> None:
        self.pattern = re.compile(pattern) if isinstance(pattern, str) else pattern
        self.font = font
        self.region = None if region is None else _rect(region, "region")
        self.cell = cell
        self.tags = (tags,) if isinstance(tags, str) else tuple(str(t) for t in tags)

    def __repr__(self) -> str:
        return f"<corvane.Text {self.pattern.pattern!r}{'' if self.region is None else f' in {self.region}'}>"

    def describe(self) -> str:
        where = "" if self.region is None else f" in {self.region}"
        tags = f" [{', '.join(self.tags)}]" if self.tags else ""
        return f"text /{self.pattern.pattern}/{where}{tags}"

    def looks_at_picture(self, width: int, height: int) -> list[tuple[int, int, int, int]]:
        if self.region is None:
            return [(0, 0, width, height)]
        return [check_region(self.region, width, height)]

    def best(self, picture: Any) -> Match | None:
        return self.match(picture)

    def match(self, picture: Any) -> Match | None:
        from .text import read_text

        arr = _picture(picture, "Text.match")
        h, w = arr.shape[:2]
        x, y = 0, 0
        if self.region is not None:
            x, y, rw, rh = check_region(self.region, w, h)
            arr = arr[y : y + rh, x : x + rw]
        grid = read_text(arr, self.font, cell=self.cell)
        for row, col, text in grid.find(self.pattern):
            bx, by, _, _ = grid.box(row, col)
            return Match(x + bx, y + by, 1.0, self, ((x + bx, y + by, 1.0),), text)
        return None
