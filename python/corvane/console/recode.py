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
- every candidate is coded in place of the cell, all in one strip.

A reading is kept only where its coded pixels lie within `_RMS` of the
picture's and every other candidate's misfit is over `_RATIO` times as large (plus
`_APART`), so a picture coded some other way, cropped off its macroblock
grid, or drawn in colours the fit cannot reach keeps its U+FFFD.
"""

from __future__ import annotations

from typing import Any

from .._codec import encode_frame
from .._tessel import decode_frame
from .font import REPLACEMENT
from .picture import cells as _cells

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
_MACROBLOCK = 16  # a region of whole 16x16 macroblocks is whole 8x8 ones too
_CANDIDATES = 8  # fitted readings tried per cell, besides the blank
_MOST = 64  # unknown cells looked at per read
_RMS = 7.0  # the kept reading's coded pixels lie within this (root mean square per value)
_RATIO = 3.0  # ... and every other candidate misfits by over this many times as much
_APART = 1000.0  # ... plus this
_CROWDED = 2.0  # ... and this many times more beside a cell still unknown
_SAME = 24.0  # colours of cells this close (largest channel difference) start as one
_MERGE = 12.0  # fitted colours this close are one
_MARGIN = 80.0  # pixels off the grid this close to a colour are drawn in it
_GAIN = 1.5  # step of the fit by means, per unit of difference
_STEPS = (8, 4, 2, 1)  # channel steps of the fit by trial
_ROUNDS = 200  # at most this many rounds of trials
_PASSES = 4  # cells read in one pass are drawn as read in the next


def resolve(
    arr: Any, codes: Any, origin: tuple[int, int], cell: tuple[int, int], index: Any, where: Any = None
) -> Any:
    """`codes` (rows, cols) with the U+FFFD cells (only those in `where`,
    a bool mask, when given) read where coding their candidates decides."""
    import numpy as np

    unknown = np.flatnonzero((codes == REPLACEMENT) if where is None else (codes == REPLACEMENT) & where)
    if not len(unknown) or len(index.codes) < 2:
        return codes
    rows, cols = codes.shape
    cells = _cells(arr, origin[0], origin[1], rows, cols, cell)
    rgb = np.stack([cells & 0xFF, (cells >> 8) & 0xFF, cells >> 16], axis=2).astype(np.float64)
    flat = rgb.reshape(len(rgb), -1, 3)
    lossy = unknown[(flat[unknown] != flat[unknown, :1]).any(axis=(1, 2))]
    strip = _Strip.around(arr, lossy[:_MOST], origin, cell, rows, cols)
    if strip is None:
        return codes
    out = codes.reshape(-1).copy()
    bits, candidates = _readings(rgb, out, strip.unknown, index)
    sample = _Strip.beside(arr, strip, out == REPLACEMENT)
    if sample is None:
        return codes
    state = _Colours(rgb, bits)
    settings = state.fit(sample)
    for _ in range(_PASSES):
        found = _judge(state, strip, settings, candidates)
        for u in strip.unknown:
            j = found.get(int(u), 0)
            bits[u] = candidates[int(u)][0][j]
            if int(u) in found:
                out[u] = candidates[int(u)][1][j]
        left = np.array([u for u in strip.unknown if int(u) not in found], dtype=np.int64)
        if not found or not len(left):
            break
        strip = _Strip.around(arr, left, origin, cell, rows, cols)  # type: ignore[assignment]
        if strip is None:
            break
    return out.reshape(codes.shape)


def _readings(rgb: Any, codes: Any, unknown: Any, index: Any) -> tuple[Any, dict[int, tuple[Any, Any]]]:
    """Each cell's bitmap (its reading; the best fit for unknown cells) and the
    candidates of each unknown cell as (bitmaps, code points), best fit first."""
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
    candidates: dict[int, tuple[Any, Any]] = {}
    for i, u in enumerate(unknown):
        gb, gc = g[order[i]] > 0.5, points[order[i]]
        if index.blank >= 0:
            gb = np.concatenate([gb, np.zeros((1, p), dtype=bool)])
            gc = np.concatenate([gc, [index.blank]])
        candidates[int(u)] = (gb, gc)
        bits[u] = gb[0]
    return bits, candidates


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
        rw, rh = 2 * m, 2 * m
        found = []
        for y0 in range(oy // m * m, min(h, oy + rows * ch) - rh + 1, rh):
            for x0 in range(ox // m * m, min(w, ox + cols * cw) - rw + 1, rw):
                c0, c1 = max(0, (x0 - ox) // cw), min(cols, -(-(x0 + rw - ox) // cw))
                r0, r1 = max(0, (y0 - oy) // ch), min(rows, -(-(y0 + rh - oy) // ch))
                if c0 < c1 and r0 < r1 and not bad[r0:r1, c0:c1].any():
                    d = np.abs(centres - (x0 + rw / 2, y0 + rh / 2)).sum(axis=1).min()
                    found.append((float(d), (x0, y0, x0 + rw, y0 + rh)))
        if not found:
            return None
        found.sort(key=lambda f: f[0])
        regions = [r for _, r in found[:_MOST]]
        return cls(regions, np.zeros(0, dtype=np.int64), arr, (strip.origin, strip.cell, rows, cols))

    def pixel_cells(self) -> Any:
        """(h, w * k) int64: the cell under each strip pixel, -1 off the grid."""
        import numpy as np

        (ox, oy), (cw, ch) = self.origin, self.cell
        out = np.full(self.valid.shape, -1, dtype=np.int64)
        for k, (x0, y0, x1, y1) in enumerate(self.regions):
            ys = np.arange(y0, y1)[:, None] - oy
            xs = np.arange(x0, x1)[None, :] - ox
            r, c = np.floor_divide(ys, ch), np.floor_divide(xs, cw)
            inside = (ys >= 0) & (xs >= 0) & (r < self.rows) & (c < self.cols)
            out[: y1 - y0, k * self.tw : k * self.tw + x1 - x0] = np.where(inside, r * self.cols + c, -1)
        return out

    def pixel_places(self) -> Any:
        """(h, w * k) int64: each strip pixel's place inside its cell."""
        import numpy as np

        (ox, oy), (cw, ch) = self.origin, self.cell
        out = np.zeros(self.valid.shape, dtype=np.int64)
        for k, (x0, y0, x1, y1) in enumerate(self.regions):
            ys = (np.arange(y0, y1)[:, None] - oy) % ch
            xs = (np.arange(x0, x1)[None, :] - ox) % cw
            out[: y1 - y0, k * self.tw : k * self.tw + x1 - x0] = ys * cw + xs
        return out


def _code(source: Any, settings: dict[str, Any]) -> Any:
    import numpy as np

    h, w = source.shape[:2]
    pixels = np.ascontiguousarray(np.clip(np.rint(source), 0, 255).astype(np.uint8))
    frame = encode_frame(pixels, w, h, **settings)
    return np.frombuffer(decode_frame(frame, w, h), dtype=np.uint8).reshape(h, w, 3).astype(np.float64)


def _cluster(samples: Any, weights: Any, radius: float) -> tuple[Any, int]:
    """Greedy clusters of colours, heaviest first: each joins the first centre
    within `radius` (largest channel difference) or starts one."""
    import numpy as np

    label = np.full(len(samples), -1, dtype=np.int64)
    centres: list[Any] = []
    for i in np.argsort(-weights, kind="stable"):
        if weights[i] <= 0:
            continue
        for k, c in enumerate(centres):
            if np.abs(samples[i] - c).max() <= radius:
                label[i] = k
                break
        else:
            centres.append(samples[i])
            label[i] = len(centres) - 1
    return label, len(centres)


class _Labels:
    """A strip's pixels as clusters of colour: `label` (-1: drawn as observed),
    the cell under each pixel and its place in the cell."""

    def __init__(self, colours: _Colours, strip: _Strip) -> None:
        import numpy as np

        self.strip = strip
        cell_of = strip.pixel_cells()
        place = strip.pixel_places()
        on = cell_of >= 0
        ink = np.zeros(cell_of.shape, dtype=bool)
        ink[on] = colours.bits[cell_of[on], place[on]]
        label = np.full(cell_of.shape, -1, dtype=np.int64)
        label[on] = np.where(ink[on], colours.fg[cell_of[on]], colours.bg[cell_of[on]])
        off = ~on & strip.valid
        if off.any() and len(colours.colour):
            d = np.abs(strip.observed[off][:, None, :] - colours.colour[None]).max(axis=2)
            nearest = d.argmin(axis=1)
            label[off] = np.where(d[np.arange(len(d)), nearest] <= _MARGIN, nearest, -1)
        self.label, self.cell_of, self.place = label, cell_of, place
        self.weight = np.zeros(len(colours.colour))
        np.add.at(self.weight, label[label >= 0], 1.0)

    def source(self, colour: Any) -> Any:
        import numpy as np

        return np.where((self.label >= 0)[:, :, None], colour[np.maximum(self.label, 0)], self.strip.observed)

    def misfit(self, colour: Any, settings: dict[str, Any]) -> float:
        return float(((_code(self.source(colour), settings) - self.strip.observed) ** 2).sum())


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
        label, k = _cluster(samples, counts, _SAME)
        self.fg, self.bg = label[:n], label[n:]
        used = label >= 0
        centres = np.zeros((k, 3))
        weight = np.zeros(k)
        np.add.at(centres, label[used], samples[used] * counts[used, None])
        np.add.at(weight, label[used], counts[used])
        self.colour = centres / np.maximum(weight, 1)[:, None]

    def fit(self, sample: _Strip) -> dict[str, Any]:
        """Fit the colours on `sample`; the coding settings that reproduce it best."""
        labels = _Labels(self, sample)
        start = self.colour.copy()
        best: tuple[float, dict[str, Any], Any] | None = None
        for settings in SETTINGS:
            colour = _by_means(labels, start.copy(), settings, 2)
            m = labels.misfit(colour, settings)
            if best is None or m < best[0]:
                best = (m, settings, colour)
        assert best is not None
        _, settings, self.colour = best
        self.colour = _by_means(labels, self.colour, settings, 2)
        self._merge(labels)
        labels = _Labels(self, sample)
        self.colour = _by_trials(labels, _by_means(labels, self.colour, settings, 2), settings)
        return settings

    def _merge(self, labels: _Labels) -> None:
        import numpy as np

        label, k = _cluster(self.colour, labels.weight, _MERGE)
        if k == len(self.colour):
            return
        merged = np.zeros((k, 3))
        weight = np.zeros(k)
        np.add.at(merged, label, self.colour * labels.weight[:, None])
        np.add.at(weight, label, labels.weight)
        self.colour = merged / np.maximum(weight, 1)[:, None]
        self.fg = np.where(self.fg >= 0, label[np.maximum(self.fg, 0)], -1)
        self.bg = np.where(self.bg >= 0, label[np.maximum(self.bg, 0)], -1)


def _by_means(labels: _Labels, colour: Any, settings: dict[str, Any], rounds: int) -> Any:
    """Move each colour by the difference between the picture's mean over its
    pixels and the coded mean: coding keeps means nearly."""
    import numpy as np

    s = labels.strip
    k = len(colour)
    on = labels.label >= 0
    target = np.zeros((k, 3))
    np.add.at(target, labels.label[on], s.observed[on])
    target /= np.maximum(labels.weight, 1)[:, None]
    for _ in range(rounds):
        coded = _code(labels.source(colour), settings)
        got = np.zeros((k, 3))
        np.add.at(got, labels.label[on], coded[on])
        got /= np.maximum(labels.weight, 1)[:, None]
        colour = np.clip(colour + _GAIN * (target - got), 0, 255)
    return colour


def _by_trials(labels: _Labels, colour: Any, settings: dict[str, Any]) -> Any:
    """Steps of one channel of one colour, all tried in one coded stack; each
    step that lowers the misfit is taken (steps of different channels or
    colours together, then checked), until none does."""
    import numpy as np

    k = len(colour)
    s = labels.strip
    if not k:
        return colour
    best = labels.misfit(colour, settings)
    rounds = 0
    for step in _STEPS:
        while rounds < _ROUNDS:
            rounds += 1
            trials, moves = [], []
            for c in range(k):
                for channel in range(3):
                    for sign in (step, -step):
                        t = colour.copy()
                        t[c, channel] = np.clip(t[c, channel] + sign, 0, 255)
                        if t[c, channel] != colour[c, channel]:
                            trials.append(t)
                            moves.append((c, channel, t[c, channel]))
            if not trials:
                break
            stack = np.concatenate([labels.source(t) for t in trials])
            coded = _code(stack, settings).reshape(len(trials), *s.observed.shape)
            misfit = ((coded - s.observed[None]) ** 2).sum(axis=(1, 2, 3))
            better = [i for i in np.argsort(misfit, kind="stable") if misfit[i] < best]
            if not better:
                break
            together = colour.copy()
            taken: set[tuple[int, int]] = set()
            for i in better:
                c, channel, value = moves[i]
                if (c, channel) not in taken:
                    taken.add((c, channel))
                    together[c, channel] = value
            m = labels.misfit(together, settings) if len(taken) > 1 else float(misfit[better[0]])
            if m < misfit[better[0]]:
                best, colour = m, together
            else:
                best, colour = float(misfit[better[0]]), trials[better[0]]
    return colour


def _judge(
    colours: _Colours, strip: _Strip, settings: dict[str, Any], candidates: dict[int, tuple[Any, Any]]
) -> dict[int, int]:
    """The candidate kept for each unknown cell of the strip, by its place in
    the candidates; the candidates are reordered best first."""
    import numpy as np

    labels = _Labels(colours, strip)
    base = labels.source(colours.colour)
    tw = strip.tw
    tiles, owners = [], []
    for k, u in enumerate(strip.unknown):
        u = int(u)
        region = slice(k * tw, (k + 1) * tw)
        where = labels.cell_of[:, region] == u
        place = labels.place[:, region][where]
        glyphs, _ = candidates[u]
        for j, glyph in enumerate(glyphs):
            fg = int(colours.fg[u]) if colours.fg[u] >= 0 else _nearest(colours, u, glyph, True)
            bg = int(colours.bg[u]) if colours.bg[u] >= 0 else _nearest(colours, u, glyph, False)
            tile = base[:, region].copy()
            tile[where] = np.where(glyph[place][:, None], colours.colour[fg], colours.colour[bg])
            tiles.append(tile)
            owners.append((k, u, j))
    coded = _code(np.concatenate(tiles, axis=1), settings)
    misfits: dict[int, list[float]] = {}
    for i, (k, u, _j) in enumerate(owners):
        region = slice(k * tw, (k + 1) * tw)
        valid = strip.valid[:, region]
        error = (coded[:, i * tw : (i + 1) * tw] - strip.observed[:, region]) ** 2
        misfits.setdefault(u, []).append(float(error[valid].sum()))
    found: dict[int, int] = {}
    pending = {int(u) for u in strip.unknown}
    for k, u in enumerate(strip.unknown):
        u = int(u)
        # A neighbour still unknown is drawn as its best fit, which may be
        # wrong, and pixels off the grid are guessed: beside either, a cell
        # must be read by a wider margin.
        near = set(np.unique(labels.cell_of[:, k * tw : (k + 1) * tw]).tolist())
        crowded = bool((near - {u, -1}) & pending) or -1 in near
        m = np.array(misfits[u])
        order = np.argsort(m, kind="stable")
        values = 3.0 * float(strip.valid[:, k * tw : (k + 1) * tw].sum())
        best, second = m[order[0]], m[order[1]]
        glyphs, points = candidates[u]
        candidates[u] = (glyphs[order], points[order])
        ratio = _RATIO * _CROWDED if crowded else _RATIO
        if best <= values * _RMS**2 and second > ratio * best + _APART:
            found[u] = 0
    return found


def _nearest(colours: _Colours, u: int, glyph: Any, ink: bool) -> int:
    """The colour nearest the mean of cell u's pixels under (or off) glyph."""
    import numpy as np

    pixels = colours.rgb[u][glyph if ink else ~glyph]
    if not len(pixels) or not len(colours.colour):
        return 0
    return int(np.abs(colours.colour - pixels.mean(axis=0)).max(axis=1).argmin())
