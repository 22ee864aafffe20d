"""Reading lossy cells by coding each reading the way the picture was coded.

A cell that the text reader leaves U+FFFD in a lossy picture is one whose
pixels fit several glyphs about equally well once coding has blurred them.
The coding itself is known: every macroblock is coded from its own pixels
alone, so the picture a console drew, put through `encode_frame` and
`decode_frame` with the settings it was coded with, gives back exactly the
observed pixels. This module draws each candidate reading of such a cell,
with the readings of its neighbours and their colours, over the macroblocks
the cell touches, codes that, and keeps the candidate whose coded pixels
match the picture's far better than any other's and close to them.

The steps, all on a strip of the macroblocks around the unknown cells:

- every cell gets a bitmap (its reading, or its best fit) and two colours;
  the colours of the picture are clustered, since a console draws with few;
- the coding settings are those of `SETTINGS` whose coding of the strip
  best reproduces the picture;
- each colour is fitted so that its coded pixels match the picture: first
  by moving it by the difference of the means (coding keeps means nearly),
  then by trying steps of each channel (coding rounds, so means alone stop
  short);
- every candidate is coded in place of the cell, all in one strip, and
  the best ones again, each in colours fitted to it alone.

A reading is kept only where its coded pixels lie within `_RMS` of the
picture's and every other candidate's misfit is over `_RATIO` times as large
(plus `_APART`), so a picture coded some other way, cropped off its
macroblock grid, or drawn in colours the fit cannot reach keeps its U+FFFD.
Lossy cells that the fit read in colours close in luma are checked the
same way (see `resolve`).
"""

from __future__ import annotations

from typing import Any

from .._codec import encode_frame
from .._tessel import decode_frame
from .font import REPLACEMENT
from .picture import cells as _cells
from .picture import span as _span

# Coding settings a picture may have been coded with, tried in this order.
SETTINGS: tuple[dict[str, Any], ...] = (
    {"subsampling": "4:2:0", "table_set": 0},
    {"subsampling": "4:2:0", "table_set": 2},
    {"subsampling": "4:4:4", "table_set": 0, "vq": False},
    {"subsampling": "4:4:4", "table_set": 2, "vq": False},
    {"subsampling": "4:4:4", "table_set": 0, "vq": True},
    {"subsampling": "4:4:4", "table_set": 2, "vq": True},
)
_LUMA = (0.299, 0.587, 0.114)
_FAR = 100.0  # lossy cells whose luma spans less than this are checked by coding too
_MACROBLOCK = 16  # a region of whole 16x16 macroblocks is whole 8x8 ones too
_CANDIDATES = 8  # fitted readings tried per cell, besides the blank
_KIN = 3  # ... and the glyphs alike but on the border of this many best ones
_MOST = 256  # unknown cells looked at per read
_SAMPLE = 12  # regions of sure cells the colours are fitted on
_RMS = 4.0  # the kept reading's coded pixels lie within this (root mean square per value)
_RATIO = 3.0  # ... and every other candidate misfits by over this many times as much
_APART = 1000.0  # ... plus this
_CROWDED = 2.0  # ... and this many times more beside a cell still unknown
_EXACT = 1.5  # ... unless the kept reading's coded pixels lie within this
_SAME = 64.0  # colours of cells this close (largest channel difference) start as one
_HEAVY = 16  # colours of at least this many pixels of a cell start clusters
_MERGE = 40.0  # fitted colours this close are one
_MARGIN = 255.0  # pixels off the grid this close to a colour are drawn in it
_GAIN = 1.5  # step of the fit by means, per unit of difference
_STEPS = (4, 2, 1)  # channel steps of the fit by trial
_ROUNDS = 40  # at most this many rounds of trials
# ... each stepping a colour along a channel or along luma, blue or red
# difference alone (the coder's own axes)
_WAYS = (
    (1.0, 0.0, 0.0),
    (0.0, 1.0, 0.0),
    (0.0, 0.0, 1.0),
    (1.0, 1.0, 1.0),
    (0.0, -0.344, 1.772),
    (1.402, -0.714, 0.0),
)
_CHANCES = 4  # rounds of random steps of every colour at once after the trials
_TRIES = 48  # ... of this many steps each
_SPREAD = 6  # ... of at most this much a channel
_RIVALS = 2  # the best candidates of a cell coded again in colours fitted to each
_FINE = (8, 4, 2, 1)  # ... stepping each channel of each colour by these
_FINE_ROUNDS = 6  # ... at most this many times per step
_TILES = 1024  # tiles coded in one strip at most, which bounds the memory a read takes
_PASSES = 4  # cells read in one pass are drawn as read in the next
_LEVELS = (0, 85, 170, 255)  # the levels of a channel in the palettes consoles mostly draw in
_LEVEL_RADIUS = 32.0  # fitted colours this close to a colour of those levels may be it


def resolve(
    arr: Any, codes: Any, origin: tuple[int, int], cell: tuple[int, int], index: Any, where: Any = None
) -> Any:
    """`codes` (rows, cols) with the U+FFFD cells (only those in `where`,
    a bool mask, when given) read where coding their candidates decides.

    Lossy cells read in colours less than `_FAR` apart in luma are checked
    the same way: coding can move their pixels across, so their reading is
    only a best fit. Such a cell keeps its reading where coding decides for
    it or is undecided but ranks it first, takes another where coding
    decides for that, and is U+FFFD otherwise."""
    import numpy as np

    if len(index.codes) < 2:
        return codes
    rows, cols = codes.shape
    flat_codes = codes.reshape(-1)
    looked = np.ones(flat_codes.shape, dtype=bool) if where is None else where.reshape(-1)
    cells = _cells(arr, origin[0], origin[1], rows, cols, cell)
    # Cells of more than one colour that no glyph read, and cells read in
    # colours close in luma (only cells of more than two colours are).
    some = np.flatnonzero(looked & (flat_codes != index.blank))
    pixels = cells[some]
    shades = (pixels != pixels[:, :1]).any(axis=1)
    channels = np.stack([pixels & 0xFF, (pixels >> 8) & 0xFF, pixels >> 16], axis=2).astype(np.float32)
    luma = channels @ np.array(_LUMA, dtype=np.float32)
    faint = luma.max(axis=1) - luma.min(axis=1) < _FAR
    unknown = some[shades & ((flat_codes[some] == REPLACEMENT) | faint)]
    suspect = np.zeros(flat_codes.shape, dtype=bool)
    suspect[some[shades & faint & (flat_codes[some] != REPLACEMENT)]] = True
    if not len(unknown):
        return codes
    rgb = np.stack([cells & 0xFF, (cells >> 8) & 0xFF, cells >> 16], axis=2).astype(np.float64)
    strip = _Strip.around(arr, unknown[:_MOST], origin, cell, rows, cols)
    if strip is None:
        return codes
    out = flat_codes.copy()
    read = {int(u): int(out[u]) for u in strip.unknown if suspect[u]}
    out[list(read)] = REPLACEMENT
    bits, candidates = _readings(rgb, out, strip.unknown, index, read)
    # Colours are fitted where every cell is read; where none is, on the
    # unknown cells' regions drawn as their best fits.
    sure = _Strip.beside(arr, strip, out == REPLACEMENT)
    state = _Colours(rgb, bits)
    settings = state.fit(sure or strip, sure is not None)
    for _ in range(_PASSES):
        before = {int(u): int(candidates[int(u)][1][0]) for u in strip.unknown}
        found = _judge(state, strip, settings, candidates)
        # Each unknown cell is drawn as its best candidate in the next pass,
        # so that neighbours that are unknown together settle together.
        for u in strip.unknown:
            bits[u] = candidates[int(u)][0][0]
            if int(u) in found:
                out[u] = candidates[int(u)][1][0]
        relabelled = state.relabel(strip.unknown)
        # The next pass looks again only at the cells still unknown that are
        # drawn beside a cell that changed: one read now, or one whose best
        # candidate or colours changed.
        changed = {u for u in before if u in found or int(candidates[u][1][0]) != before[u]} | relabelled
        left = [
            int(u) for k, u in enumerate(strip.unknown) if int(u) not in found and strip.touches(k, changed)
        ]
        if not left:
            break
        strip = _Strip.around(arr, np.array(left, dtype=np.int64), origin, cell, rows, cols)  # type: ignore[assignment]
        if strip is None:
            break
    for u, code in read.items():
        if out[u] == REPLACEMENT and int(candidates[u][1][0]) == code:
            out[u] = code
    return out.reshape(codes.shape)


def _readings(
    rgb: Any, codes: Any, unknown: Any, index: Any, read: dict[int, int]
) -> tuple[Any, dict[int, tuple[Any, Any]]]:
    """Each cell's bitmap (its reading; the best fit for unknown cells) and the
    candidates of each unknown cell as (bitmaps, code points), best fit first
    (a reading of `read`, cell -> code point, first of all)."""
    import numpy as np

    n, p = rgb.shape[:2]
    bits = np.zeros((n, p), dtype=bool)
    row_of = {int(c): i for i, c in enumerate(index.codes)}
    known = np.flatnonzero(codes != REPLACEMENT)
    rows = np.array([row_of.get(int(c), -1) for c in codes[known]], dtype=np.int64)
    bits[known[rows >= 0]] = index.bits[rows[rows >= 0]] > 0.5
    g = index.bits[index.fitting]
    points = index.codes[index.fitting]
    x = rgb[unknown] @ np.array(_LUMA)
    x -= x.mean(axis=1, keepdims=True)
    n1 = g.sum(axis=1)
    n0 = p - n1
    inv = np.where(n1 > 0, 1 / np.maximum(n1, 1), 0) + np.where(n0 > 0, 1 / np.maximum(n0, 1), 0)
    s1 = x @ g.T
    misfit = (x * x).sum(axis=1)[:, None] - s1 * s1 * inv
    order = np.argsort(misfit, axis=1)[:, :_CANDIDATES]
    group = _inner_groups(index)
    candidates: dict[int, tuple[Any, Any]] = {}
    for i, u in enumerate(unknown):
        # Glyphs that differ from the best fits only on the cell's border (a
        # line and a dash) are told apart by their neighbours: all are tried.
        kin = np.flatnonzero(np.isin(group, group[order[i][:_KIN]]))
        pick = np.concatenate([order[i], kin[~np.isin(kin, order[i])]])
        gb, gc = g[pick] > 0.5, points[pick]
        if int(u) in read:
            row = row_of.get(read[int(u)], -1)
            if row >= 0:
                keep = gc != read[int(u)]
                gb = np.concatenate([index.bits[row][None] > 0.5, gb[keep]])
                gc = np.concatenate([[read[int(u)]], gc[keep]])
        if index.blank >= 0:
            gb = np.concatenate([gb, np.zeros((1, p), dtype=bool)])
            gc = np.concatenate([gc, [index.blank]])
        candidates[int(u)] = (gb, gc)
        bits[u] = gb[0]
    return bits, candidates


_groups: dict[int, tuple[Any, Any]] = {}


def _inner_groups(index: Any) -> Any:
    """(n,) for each glyph the noisy match tries, a number shared by the
    glyphs whose bitmaps are alike off the cell's border."""
    import numpy as np

    kept = _groups.get(id(index))
    if kept is not None and kept[0] is index:
        return kept[1]
    cw, ch = index.cell
    g = index.bits[index.fitting].reshape(-1, ch, cw)[:, 1:-1, 1:-1] > 0.5
    _, group = np.unique(np.packbits(g.reshape(len(g), -1), axis=1), axis=0, return_inverse=True)
    if len(_groups) > 16:
        _groups.clear()
    _groups[id(index)] = (index, group.reshape(-1))
    return group.reshape(-1)


class _Strip:
    """The macroblock-aligned regions around the unknown cells, side by side:
    `observed` (h, w * k, 3) float64, with each region's place in the picture."""

    def __init__(
        self, regions: list[tuple[int, int, int, int]], unknown: Any, arr: Any, geometry: Any
    ) -> None:
        import numpy as np

        self.regions = regions
        self.unknown = unknown
        self.origin, self.cell, self.rows, self.cols = geometry
        self.th = max(y1 - y0 for _, y0, _, y1 in regions)
        self.tw = max(x1 - x0 for x0, _, x1, _ in regions)
        self.observed = np.zeros((self.th, self.tw * len(regions), 3))
        self.valid = np.zeros((self.th, self.tw * len(regions)), dtype=bool)
        for k, (x0, y0, x1, y1) in enumerate(regions):
            self.observed[: y1 - y0, k * self.tw : k * self.tw + x1 - x0] = arr[y0:y1, x0:x1]
            self.valid[: y1 - y0, k * self.tw : k * self.tw + x1 - x0] = True

    @classmethod
    def around(
        cls, arr: Any, unknown: Any, origin: tuple[int, int], cell: tuple[int, int], rows: int, cols: int
    ) -> _Strip | None:
        import numpy as np

        h, w = arr.shape[:2]
        m = _MACROBLOCK
        cw, ch = cell
        regions, kept = [], []
        for u in unknown:
            r, c = divmod(int(u), cols)
            x, y = origin[0] + c * cw, origin[1] + r * ch
            x0, y0 = x // m * m, y // m * m
            x1, y1 = -(-(x + cw) // m) * m, -(-(y + ch) // m) * m
            if x1 <= w and y1 <= h:  # partial macroblocks at the edge are coded from padding
                regions.append((x0, y0, x1, y1))
                kept.append(int(u))
        if not regions:
            return None
        return cls(regions, np.array(kept, dtype=np.int64), arr, (origin, cell, rows, cols))

    @classmethod
    def beside(cls, arr: Any, strip: _Strip, unknown: Any) -> _Strip | None:
        """Regions of whole macroblocks over the grid that touch no unknown
        cell, nearest the unknown cells' regions first: the colours are fitted
        there, on cells whose readings are sure."""
        import numpy as np

        h, w = arr.shape[:2]
        m = _MACROBLOCK
        (ox, oy), (cw, ch) = strip.origin, strip.cell
        rows, cols = strip.rows, strip.cols
        bad = unknown.reshape(rows, cols)
        centres = np.array([((x0 + x1) / 2, (y0 + y1) / 2) for x0, y0, x1, y1 in strip.regions])
        found = []
        # Regions of 2x2 macroblocks, or of one where no such region is free.
        for side in (2 * m, m):
            for y0 in range(oy // m * m, min(h, oy + rows * ch) - side + 1, side):
                for x0 in range(ox // m * m, min(w, ox + cols * cw) - side + 1, side):
                    r0, r1, c0, c1 = strip.span((x0, y0, x0 + side, y0 + side))
                    if c0 < c1 and r0 < r1 and not bad[r0:r1, c0:c1].any():
                        d = np.abs(centres - (x0 + side / 2, y0 + side / 2)).sum(axis=1).min()
                        found.append((float(d), (x0, y0, x0 + side, y0 + side)))
            if found:
                break
        if not found:
            return None
        found.sort(key=lambda f: f[0])
        regions = [r for _, r in found[:_SAMPLE]]
        return cls(regions, np.zeros(0, dtype=np.int64), arr, (strip.origin, strip.cell, rows, cols))

    def span(self, region: tuple[int, int, int, int]) -> tuple[int, int, int, int]:
        """(r0, r1, c0, c1): the rows and columns of the grid's cells that
        pixels of `region` (x0, y0, x1, y1) fall in."""
        return _span(region, self.origin, self.cell, self.rows, self.cols)

    def touches(self, k: int, cells: set[int]) -> bool:
        """Whether region k holds a pixel of one of `cells`."""
        r0, r1, c0, c1 = self.span(self.regions[k])
        return any(r0 <= u // self.cols < r1 and c0 <= u % self.cols < c1 for u in cells)

    def pixel_map(self) -> tuple[Any, Any]:
        """(h, w * k) int64 each: the cell under each strip pixel (-1 off the
        grid) and the pixel's place inside its cell."""
        import numpy as np

        (ox, oy), (cw, ch) = self.origin, self.cell
        cell_of = np.full(self.valid.shape, -1, dtype=np.int64)
        place = np.zeros(self.valid.shape, dtype=np.int64)
        for k, (x0, y0, x1, y1) in enumerate(self.regions):
            r, dy = np.divmod(np.arange(y0, y1)[:, None] - oy, ch)
            c, dx = np.divmod(np.arange(x0, x1)[None, :] - ox, cw)
            inside = (r >= 0) & (c >= 0) & (r < self.rows) & (c < self.cols)
            where = (slice(0, y1 - y0), slice(k * self.tw, k * self.tw + x1 - x0))
            cell_of[where] = np.where(inside, r * self.cols + c, -1)
            place[where] = dy * cw + dx
        return cell_of, place


def _code(source: Any, settings: dict[str, Any], exact: bool = False) -> Any:
    """`source` coded with `settings` and decoded: uint8 with `exact`, else float64."""
    import numpy as np

    h, w = source.shape[:2]
    pixels = np.ascontiguousarray(source if exact else np.clip(np.rint(source), 0, 255).astype(np.uint8))
    frame = encode_frame(pixels, w, h, **settings)
    decoded = np.frombuffer(decode_frame(frame, w, h), dtype=np.uint8).reshape(h, w, 3)
    return decoded if exact else decoded.astype(np.float64)


def _cluster(samples: Any, weights: Any, radius: float) -> tuple[Any, int]:
    """Greedy clusters of colours: the heaviest colour not yet in a cluster
    starts one, which takes every such colour within `radius` (largest
    channel difference) of it; colours of no weight are in none (-1)."""
    import numpy as np

    label = np.full(len(samples), -1, dtype=np.int64)
    free = weights > 0
    k = 0
    while free.any():
        i = int(np.argmax(np.where(free, weights, -1.0)))
        near = free & (np.abs(samples - samples[i]).max(axis=1) <= radius)
        label[near] = k
        free &= ~near
        k += 1
    return label, k


class _Labels:
    """A strip's regions as tiles of colour clusters: `label` (t, h, w), -1
    where the observed pixel is drawn, the cell under each pixel and its
    place in the cell, the observed pixels and where the tiles hold some."""

    def __init__(self, colours: _Colours, strip: _Strip) -> None:
        import numpy as np

        self.strip = strip
        t, tw = len(strip.regions), strip.tw

        def tiles(a: Any) -> Any:
            return a.reshape(a.shape[0], t, tw, *a.shape[2:]).swapaxes(0, 1)

        cell_of, place = (tiles(a) for a in strip.pixel_map())
        self.seen = np.ascontiguousarray(tiles(strip.observed)).astype(np.uint8)
        self.valid = np.ascontiguousarray(tiles(strip.valid))
        on = cell_of >= 0
        ink = np.zeros(cell_of.shape, dtype=bool)
        ink[on] = colours.bits[cell_of[on], place[on]]
        label = np.full(cell_of.shape, -1, dtype=np.int16)
        label[on] = np.where(ink[on], colours.fg[cell_of[on]], colours.bg[cell_of[on]])
        off = ~on & self.valid
        if off.any() and len(colours.colour):
            d = np.abs(self.seen[off][:, None, :].astype(np.float64) - colours.colour[None]).max(axis=2)
            nearest = d.argmin(axis=1)
            label[off] = np.where(d[np.arange(len(d)), nearest] <= _MARGIN, nearest, -1)
        self.label, self.cell_of, self.place = label, cell_of, place
        self.weight = np.zeros(len(colours.colour))
        np.add.at(self.weight, label[label >= 0], 1.0)

    def misfits(self, colours: Any, settings: dict[str, Any]) -> Any:
        """(n,) misfit of the whole strip drawn in each of `colours` (n, k, 3)."""
        import numpy as np

        n, t = len(colours), len(self.label)
        return (
            _tile_misfits(
                np.tile(self.label, (n, 1, 1)), self.seen, self.valid, np.repeat(colours, t, axis=0), settings
            )
            .reshape(n, t)
            .sum(axis=1)
        )

    def misfit(self, colour: Any, settings: dict[str, Any]) -> float:
        return float(self.misfits(colour[None], settings)[0])


class _Colours:
    """The colours of the cells as a few clusters (a console draws with few),
    each cell's foreground and background cluster, and their fit."""

    def __init__(self, rgb: Any, bits: Any) -> None:
        import numpy as np

        self.rgb, self.bits = rgb, bits
        n = len(rgb)
        n1 = bits.sum(axis=1)
        n0 = bits.shape[1] - n1
        s1 = np.einsum("kp,kpc->kc", bits.astype(np.float64), rgb)
        s0 = rgb.sum(axis=1) - s1
        counts = np.concatenate([n1, n0]).astype(np.float64)
        samples = np.concatenate([s1, s0]) / np.maximum(counts, 1)[:, None]
        # Few pixels under a colour give a mean that coding has pulled towards
        # the other colour: only colours of many pixels start clusters, and
        # the others join the nearest one that is not their cell's other colour.
        heavy = counts >= _HEAVY
        label, k = _cluster(samples, np.where(heavy, counts, 0.0), _SAME)
        if not k:
            label, k = _cluster(samples, counts, _SAME)
        centres = np.array([samples[label == c][np.argmax(counts[label == c])] for c in range(k)])
        light = np.flatnonzero((counts > 0) & (label < 0))
        if len(light):
            d = np.abs(samples[light][:, None, :] - centres[None]).max(axis=2)
            other = label[(light + n) % (2 * n)]
            d[np.arange(len(light)), np.maximum(other, 0)] += np.where((other >= 0) & (k > 1), np.inf, 0.0)
            label[light] = d.argmin(axis=1)
        self.fg, self.bg = label[:n], label[n:]
        used = label >= 0
        centres = np.zeros((k, 3))
        weight = np.zeros(k)
        np.add.at(centres, label[used], samples[used] * counts[used, None])
        np.add.at(weight, label[used], counts[used])
        self.colour = centres / np.maximum(weight, 1)[:, None]

    def relabel(self, cells: Any) -> set[int]:
        """Give `cells`, whose bitmaps changed, the clusters nearest their
        colours under the new bitmaps (two different ones where they have
        ink); the cells whose clusters changed."""
        import numpy as np

        if not len(self.colour):
            return set()
        was = {int(u): (int(self.fg[u]), int(self.bg[u])) for u in cells}
        for u in cells:
            ink = self.bits[u]
            for side, mine, other in ((ink, self.fg, self.bg), (~ink, self.bg, self.fg)):
                if not side.any():
                    mine[u] = -1
                    continue
                d = np.abs(self.colour - self.rgb[u][side].mean(axis=0)).max(axis=1)
                if other[u] >= 0 and len(d) > 1 and ink.any() and (~ink).any():
                    d[other[u]] = np.inf
                mine[u] = int(d.argmin())
        return {u for u, labels in was.items() if labels != (int(self.fg[u]), int(self.bg[u]))}

    def fit(self, sample: _Strip, sure: bool) -> dict[str, Any]:
        """Fit the colours on `sample`; the coding settings that reproduce it
        best. Unless its cells' readings are `sure`, the fit goes no further
        than trials along channels: colours that fit guessed glyphs better
        than the true colours do are no nearer the truth."""
        search = _by_chance if sure else (lambda labels, colour, settings: colour)
        ways = _WAYS if sure else _WAYS[:3]
        labels = _Labels(self, sample)
        start = self.colour.copy()
        # The settings of each subsampling that the fit by means reproduces
        # best, then of those the one whose full fit does: subsampling moves
        # colours more than the fit by means can tell.
        rough: dict[str, tuple[float, dict[str, Any], Any]] = {}
        for settings in SETTINGS:
            colour = _by_means(labels, start.copy(), settings, 2)
            m = labels.misfit(colour, settings)
            kind = str(settings["subsampling"])
            if kind not in rough or m < rough[kind][0]:
                rough[kind] = (m, settings, colour)
        best: tuple[float, dict[str, Any], Any] | None = None
        for _, settings, colour in rough.values():
            colour = search(labels, _by_trials(labels, colour, settings, ways), settings)
            m = labels.misfit(colour, settings)
            if best is None or m < best[0]:
                best = (m, settings, colour)
        assert best is not None
        _, settings, self.colour = best
        self.colour = _by_means(labels, self.colour, settings, 2)
        self._merge(labels)
        labels = _Labels(self, sample)
        colour = _by_trials(labels, _by_means(labels, self.colour, settings, 2), settings, ways)
        self.colour = search(labels, colour, settings)
        if self._join(labels, settings):
            labels = _Labels(self, sample)
            self.colour = _by_trials(labels, self.colour, settings, ways)
        self.colour = _on_levels(labels, self.colour, settings)
        return settings

    def _join(self, labels: _Labels, settings: dict[str, Any]) -> bool:
        """Join each colour, lightest first, to a heavier one where drawing
        its pixels in that one reproduces the sample at least as well: thin
        glyphs' pixels, coded, may average to a colour far from their own
        that no fit by small steps leads back from. Whether any joined."""
        import numpy as np

        k = len(self.colour)
        if k < 2:
            return False
        into = np.arange(k)
        colour = self.colour.copy()
        best = labels.misfit(colour, settings)
        order = [int(c) for c in np.argsort(labels.weight, kind="stable")]
        for i, c in enumerate(order[:-1]):
            heavier = [d for d in order[i + 1 :] if into[d] == d]
            trials = np.repeat(colour[None], len(heavier), axis=0)
            for j, d in enumerate(heavier):
                trials[j, into == c] = colour[d]
            m = labels.misfits(trials, settings)
            j = int(np.argmin(m))
            if m[j] <= best:
                best, colour = float(m[j]), trials[j]
                into[into == c] = heavier[j]
        if (into == np.arange(k)).all():
            return False
        kept, into = np.unique(into, return_inverse=True)
        self._recolour(colour[kept], into)
        return True

    def _recolour(self, colour: Any, into: Any) -> None:
        """Take `colour` as the clusters, old cluster i becoming `into[i]`;
        cells whose two colours became one take the nearest two again."""
        import numpy as np

        self.colour = colour
        self.fg = np.where(self.fg >= 0, into[np.maximum(self.fg, 0)], -1)
        self.bg = np.where(self.bg >= 0, into[np.maximum(self.bg, 0)], -1)
        self.relabel(np.flatnonzero((self.fg == self.bg) & (self.fg >= 0)))

    def _merge(self, labels: _Labels) -> None:
        import numpy as np

        label, k = _cluster(self.colour, labels.weight, _MERGE)
        label, blended = _unblend(self.colour, labels.weight, label)
        k = int(label.max()) + 1 if len(label) and label.max() >= 0 else 0
        seen = label >= 0
        # A blend takes its cluster's colour and gives it none.
        share = np.where(blended, 0.0, labels.weight)
        merged = np.zeros((k, 3))
        weight = np.zeros(k)
        np.add.at(merged, label[seen], self.colour[seen] * share[seen, None])
        np.add.at(weight, label[seen], share[seen])
        centres = list(merged / np.maximum(weight, 1)[:, None])
        # A colour the sample does not show is a mean that coding pulled off
        # a colour it shows: it joins the nearest.
        for i in np.flatnonzero(~seen):
            d = [np.abs(self.colour[i] - c).max() for c in centres]
            if d:
                label[i] = int(np.argmin(d))
            else:
                label[i] = len(centres)
                centres.append(self.colour[i])
        if len(centres) == len(self.colour):
            return
        self._recolour(np.array(centres), label)


def _unblend(colour: Any, weight: Any, label: Any) -> tuple[Any, Any]:
    """`label` with each cluster whose colour lies between two heavier ones
    (within `_MERGE` of the line joining them, strictly inside it) joined to
    the nearer of the two: such a colour is a mean of thin glyphs' pixels
    that coding blended, not a colour of the console; and which colours
    were such blends."""
    import numpy as np

    out = label.copy()
    blended = np.zeros(len(colour), dtype=bool)
    heads = [int(i) for i in np.argsort(-weight, kind="stable") if label[i] >= 0 and weight[i] > 0]
    for c in range(len(colour)):
        if label[c] < 0:
            continue
        for a in heads:
            for b in heads:
                if a >= b or c in (a, b) or weight[a] <= weight[c] or weight[b] <= weight[c]:
                    continue
                ab = colour[b] - colour[a]
                t = float((colour[c] - colour[a]) @ ab) / max(float(ab @ ab), 1e-9)
                if 0.05 < t < 0.95 and np.abs(colour[a] + t * ab - colour[c]).max() <= _MERGE:
                    out[out == label[c]] = label[a] if t < 0.5 else label[b]
                    blended[c] = True
                    break
            else:
                continue
            break
    _, out[out >= 0] = np.unique(out[out >= 0], return_inverse=True)
    return out, blended


def _on_levels(labels: _Labels, colour: Any, settings: dict[str, Any]) -> Any:
    """`colour` with colours moved onto the nearest of `_LEVELS` in every
    channel where that reproduces the sample at least as well: all of them
    together, else each alone, heaviest first.

    Coarse coding reproduces a colour a few levels off about as well as the
    colour itself, and thin glyphs drawn a few levels off misfit however
    right they are; a console's colours are mostly those of the palettes
    of two bits a channel, so one that coding cannot tell from such a
    colour is taken to be it."""
    import numpy as np

    levels = np.array(_LEVELS, dtype=np.float64)
    on = levels[np.abs(colour[..., None] - levels).argmin(axis=-1)]
    near = np.abs(on - colour).max(axis=1) <= _LEVEL_RADIUS
    moved = near & (on != colour).any(axis=1)
    if not moved.any():
        return colour
    best = labels.misfit(colour, settings)
    together = np.where(moved[:, None], on, colour)
    if labels.misfit(together, settings) <= best:
        return together
    if moved.sum() == 1:
        return colour
    for c in np.argsort(-labels.weight, kind="stable"):
        if moved[c]:
            trial = colour.copy()
            trial[c] = on[c]
            m = labels.misfit(trial, settings)
            if m <= best:
                best, colour = m, trial
    return colour


def _by_means(labels: _Labels, colour: Any, settings: dict[str, Any], rounds: int) -> Any:
    """Move each colour by the difference between the picture's mean over its
    pixels and the coded mean: coding keeps means nearly."""
    import numpy as np

    k, t = len(colour), len(labels.label)
    on = labels.label >= 0
    weight = np.maximum(labels.weight, 1)[:, None]
    target = np.zeros((k, 3))
    np.add.at(target, labels.label[on], labels.seen[on].astype(np.float64))
    target /= weight
    for _ in range(rounds):
        source = _strip_source(labels.label, labels.seen, np.repeat(colour[None], t, axis=0))
        th, tw = labels.label.shape[1:]
        coded = _code(source, settings, exact=True).reshape(th, t, tw, 3).swapaxes(0, 1)
        got = np.zeros((k, 3))
        np.add.at(got, labels.label[on], coded[on].astype(np.float64))
        colour = np.clip(colour + _GAIN * (target - got / weight), 0, 255)
    return colour


def _by_trials(labels: _Labels, colour: Any, settings: dict[str, Any], ways: Any = _WAYS) -> Any:
    """Steps of one colour along one of `_WAYS`, all tried in one coded
    stack; the steps that lower the misfit are taken together (one a colour)
    where that is better still, else the best alone, until none does."""
    import numpy as np

    k = len(colour)
    if not k:
        return colour
    best = labels.misfit(colour, settings)
    rounds = 0
    for step in _STEPS:
        while rounds < _ROUNDS:
            rounds += 1
            trials, moves = [], []
            for c in range(k):
                for way in ways:
                    for sign in (step, -step):
                        t = colour.copy()
                        t[c] = np.clip(t[c] + np.rint(sign * np.array(way)), 0, 255)
                        if (t[c] != colour[c]).any():
                            trials.append(t)
                            moves.append((c, t[c]))
            if not trials:
                break
            misfit = labels.misfits(np.stack(trials), settings)
            better = [i for i in np.argsort(misfit, kind="stable") if misfit[i] < best]
            if not better:
                break
            together = colour.copy()
            taken: set[int] = set()
            for i in better:
                c, value = moves[i]
                if c not in taken:
                    taken.add(c)
                    together[c] = value
            m = labels.misfit(together, settings) if len(taken) > 1 else float(misfit[better[0]])
            if m < misfit[better[0]]:
                best, colour = m, together
            else:
                best, colour = float(misfit[better[0]]), trials[better[0]]
    return colour


def _by_chance(labels: _Labels, colour: Any, settings: dict[str, Any]) -> Any:
    """`colour` moved where the misfit is lower still: every colour's
    channels moved at once by random steps of up to `_SPREAD`, `_TRIES` of
    them in one coded stack, the best taken and fitted on by trials.

    Coding rounds every colour together, so the misfit has steps that no
    move of one colour leads down, and the colours that reproduce the
    sample exactly may lie across one. The steps are drawn the same way on
    every read."""
    import numpy as np

    if not len(colour):
        return colour
    draw = np.random.default_rng(0)
    best = labels.misfit(colour, settings)
    for _ in range(_CHANCES):
        if best == 0:
            break
        steps = draw.integers(-_SPREAD, _SPREAD + 1, size=(_TRIES, *colour.shape))
        trials = np.clip(colour[None] + steps, 0, 255)
        m = labels.misfits(trials, settings)
        i = int(np.argmin(m))
        if m[i] < best:
            colour = _by_trials(labels, trials[i], settings)
            best = labels.misfit(colour, settings)
    return colour


def _judge(
    colours: _Colours, strip: _Strip, settings: dict[str, Any], candidates: dict[int, tuple[Any, Any]]
) -> dict[int, int]:
    """The candidate kept for each unknown cell of the strip, by its place in
    the candidates; the candidates are reordered best first.

    Every candidate is coded with the fitted colours; the best `_RIVALS` of
    each cell are coded again with the colours fitted to each of them alone
    (coding rounds, so colours a level off misfit however right the glyph),
    and those misfits decide."""
    import numpy as np

    labels = _Labels(colours, strip)
    tiles, owners = [], []
    for k, u in enumerate(strip.unknown):
        u = int(u)
        where = labels.cell_of[k] == u
        place = labels.place[k][where]
        glyphs, _ = candidates[u]
        for j, glyph in enumerate(glyphs):
            fg = int(colours.fg[u]) if colours.fg[u] >= 0 else _nearest(colours, u, glyph, True)
            bg = int(colours.bg[u]) if colours.bg[u] >= 0 else _nearest(colours, u, glyph, False)
            tile = labels.label[k].copy()
            tile[where] = np.where(glyph[place], fg, bg)
            tiles.append(tile)
            owners.append((k, u, j))
    label = np.stack(tiles)
    which = np.array([k for k, _, _ in owners])
    seen, valid = labels.seen[which], labels.valid[which]
    colour = np.repeat(colours.colour[None], len(tiles), axis=0)
    m = _tile_misfits(label, seen, valid, colour, settings)
    first: dict[int, Any] = {}
    for i, (_, u, _) in enumerate(owners):
        first.setdefault(u, []).append(i)
    first = {u: np.array(idx) for u, idx in first.items()}
    pending = {int(u) for u in strip.unknown}
    rules = {}
    for k, u in enumerate(strip.unknown):
        u = int(u)
        # A neighbour still unknown is drawn as its best fit, which may be
        # wrong, and pixels off the grid are guessed: beside either, a cell
        # must be read by a wider margin.
        near = set(np.unique(labels.cell_of[k]).tolist())
        crowded = bool((near - {u, -1}) & pending)
        rules[u] = (crowded, 3.0 * float(labels.valid[k].sum()))
    # Cells not read yet have their best candidates coded again, each in
    # colours fitted to it alone.
    rivals = [
        int(i)
        for u, idx in first.items()
        if not _kept(m[idx], *rules[u])
        for i in idx[np.argsort(m[idx], kind="stable")[:_RIVALS]]
    ]
    if rivals:
        r = np.array(rivals)
        before = m.copy()
        m[r] = _refine(label[r], seen[r], valid[r], colour[r], settings)
        # A candidate not refined might gain as much as the refined ones did:
        # it is weighed at its misfit less that gain.
        refined = np.zeros(len(m), dtype=bool)
        refined[r] = True
        for idx in first.values():
            gain = float((before[idx] - m[idx])[refined[idx]].max(initial=0.0))
            rest = idx[~refined[idx]]
            if gain > 0 and refined[idx].any():
                m[rest] = np.maximum(m[rest] - gain, 0.0)
    found: dict[int, int] = {}
    for u, idx in first.items():
        order = np.argsort(m[idx], kind="stable")
        glyphs, points = candidates[u]
        candidates[u] = (glyphs[order], points[order])
        if _kept(m[idx], *rules[u]):
            found[u] = 0
    return found


def _kept(misfits: Any, crowded: bool, values: float) -> bool:
    """Whether the candidate of least misfit is read: close to the picture,
    and far better than every other."""
    import numpy as np

    if len(misfits) < 2:
        return False  # no rival to be far better than
    best, second = np.partition(misfits, 1)[:2]
    # A reading that reproduces its region almost exactly is no accident
    # of wrong neighbours.
    ratio = _RATIO * _CROWDED if crowded and best > values * _EXACT**2 else _RATIO
    return bool(best <= values * _RMS**2 and second > ratio * best + _APART)


def _strip_source(label: Any, seen: Any, colour: Any) -> Any:
    """(h, t * w, 3) uint8: tiles drawn from their labels (t, h, w) in their
    own colours (t, k, 3), side by side as one strip to code; where a label
    is -1, the pixel of `seen`, which holds b tiles (t a multiple of b: tile
    i is seen as tile i % b)."""
    import numpy as np

    t, k = colour.shape[:2]
    h, w = label.shape[1:]
    palette = np.clip(np.rint(colour), 0, 255).astype(np.uint8).reshape(t * k, 3)
    index = label.transpose(1, 0, 2).astype(np.intp)  # (h, t, w)
    drawn = index.min() >= 0
    if not drawn:
        np.maximum(index, 0, out=index)
    index += (np.arange(t, dtype=np.intp) * k)[None, :, None]
    out = np.take(palette, index, axis=0)
    if not drawn:
        tile, y, x = np.nonzero(label < 0)
        out[y, tile, x] = seen[tile % len(seen), y, x]
    return out.reshape(h, t * w, 3)


def _tile_misfits(label: Any, seen: Any, valid: Any, colour: Any, settings: dict[str, Any]) -> Any:
    """(t,) squared misfit of each tile of `label` (t, h, w) coded in its
    colours (t, k, 3) against `seen` (b, h, w, 3) where `valid` (b, h, w),
    with t a multiple of b (tile i is seen as tile i % b), in strips of at
    most `_TILES` tiles (or of b, where b is more)."""
    import numpy as np

    t, b = len(label), len(seen)
    if t > _TILES:
        if b == t:
            parts = [(slice(i, i + _TILES), slice(i, i + _TILES)) for i in range(0, t, _TILES)]
        else:
            step = max(1, _TILES // b) * b
            parts = [(slice(i, i + step), slice(None)) for i in range(0, t, step)]
        return np.concatenate(
            [_tile_misfits(label[a], seen[v], valid[v], colour[a], settings) for a, v in parts]
        )
    h, w = label.shape[1:]
    coded = _code(_strip_source(label, seen, colour), settings, exact=True)
    tiles = coded.reshape(h, t // b, b, w, 3).transpose(1, 2, 0, 3, 4)
    error = np.subtract(tiles, seen[None], dtype=np.int16)
    if not valid.all():
        error *= valid[None, ..., None]
    flat = error.reshape(t, -1).astype(np.float64)
    return np.einsum("ij,ij->i", flat, flat)


def _refine(label: Any, seen: Any, valid: Any, colour: Any, settings: dict[str, Any]) -> Any:
    """The misfits of tiles whose colours are each stepped a level or two
    at a time while that lowers the tile's misfit: every step of every
    tile still improving is coded in one strip."""
    import numpy as np

    t, k = colour.shape[:2]
    colour = colour.copy()
    best = _tile_misfits(label, seen, valid, colour, settings)
    moves = [(c, ch, sign) for c in range(k) for ch in range(3) for sign in (1, -1)]
    v = len(moves)
    for step in _FINE:
        active = np.arange(t)
        for _ in range(_FINE_ROUNDS):
            if not len(active):
                break
            tried = np.repeat(colour[active][None], v, axis=0)  # (v, a, k, 3)
            for i, (c, ch, sign) in enumerate(moves):
                tried[i, :, c, ch] = np.clip(tried[i, :, c, ch] + sign * step, 0, 255)
            a = len(active)
            m = np.empty((v, a))
            # In parts, so that the labels tiled for every step stay within
            # a strip's worth of tiles.
            part = max(1, _TILES // v)
            for i in range(0, a, part):
                some = active[i : i + part]
                n = len(some)
                m[:, i : i + n] = _tile_misfits(
                    np.tile(label[some], (v, 1, 1)),
                    seen[some],
                    valid[some],
                    tried[:, i : i + n].reshape(v * n, k, 3),
                    settings,
                ).reshape(v, n)
            pick = m.argmin(axis=0)
            got = m[pick, np.arange(a)]
            lower = got < best[active]
            colour[active[lower]] = tried[pick[lower], np.flatnonzero(lower)]
            best[active[lower]] = got[lower]
            active = active[lower]
    return best


def _nearest(colours: _Colours, u: int, glyph: Any, ink: bool) -> int:
    """The colour nearest the mean of cell u's pixels under (or off) glyph."""
    import numpy as np

    pixels = colours.rgb[u][glyph if ink else ~glyph]
    if not len(pixels) or not len(colours.colour):
        return 0
    return int(np.abs(colours.colour - pixels.mean(axis=0)).max(axis=1).argmin())
