#include "decode/targets/damage.hpp"

#include <algorithm>

namespace corvane {
namespace {

// A rectangle in cells, bounds inclusive; `y1` is the last band it reached.
struct CellRect {
    std::uint64_t x0, x1, y0, y1;
};

}  // namespace

std::vector<Rect> damage_rectangles(std::span<const std::uint64_t> cells, std::uint64_t cells_wide,
                                    std::uint64_t cell_size, std::uint64_t width,
                                    std::uint64_t height) {
    std::vector<CellRect> done, open, next;
    std::size_t i = 0;
    while (i < cells.size()) {
        const std::uint64_t band = cells[i] / cells_wide;
        // The band's cells are those below band_end: one division per band, not per cell
        // (a whole frame has thousands of cells in a few dozen bands).
        const std::uint64_t band_start = band * cells_wide, band_end = band_start + cells_wide;
        // Rectangles of `open` are disjoint and in x order, as are this band's spans, so
        // one pass over both finds the rectangle each span may extend.
        std::size_t p = 0;
        next.clear();
        while (i < cells.size() && cells[i] < band_end) {
            const std::uint64_t first = cells[i] - band_start;
            std::uint64_t last = first;
            for (++i; i < cells.size() && cells[i] == cells[i - 1] + 1 && cells[i] < band_end; ++i)
                ++last;
            while (p < open.size() && open[p].x1 < first) done.push_back(open[p++]);
            if (p < open.size() && open[p].x0 == first && open[p].x1 == last &&
                open[p].y1 + 1 == band) {
                next.push_back({first, last, open[p].y0, band});
                ++p;
            } else {
                next.push_back({first, last, band, band});
            }
        }
        for (; p < open.size(); ++p) done.push_back(open[p]);
        open.swap(next);
    }
    done.insert(done.end(), open.begin(), open.end());

    std::vector<Rect> out;
    out.reserve(done.size());
    for (const CellRect& r : done) {
        const std::uint64_t x = r.x0 * cell_size, y = r.y0 * cell_size;
        out.push_back({x, y, std::min((r.x1 + 1) * cell_size, width) - x,
                       std::min((r.y1 + 1) * cell_size, height) - y});
    }
    std::sort(out.begin(), out.end(),
              [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return out;
}

}  // namespace corvane
