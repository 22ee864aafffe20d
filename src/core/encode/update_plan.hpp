// The plan of an update: which macroblocks a frame against a previous picture writes, and how
// it reaches them.
//
// Only the macroblocks that differ, in raster order. An explicit position reaches x and y
// below 256; a changed block beyond that is reached by writing the unchanged blocks before it
// (they decode to what the receiver already shows), starting from the current position or
// from the last addressable cell before the target, whichever writes fewer. Every cell is
// written at most once, so a frame never holds more blocks than the grid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane {

// Flags per macroblock: 1 where any source pixel differs from `previous`.
std::vector<std::uint8_t> changed_macroblocks(const std::uint8_t* rgb, const std::uint8_t* previous,
                                              std::uint64_t width, std::uint64_t height,
                                              std::uint64_t size, std::uint64_t blocks_wide);

// Calls write(x, y, positioned, unchanged) for the blocks that bring the receiver from the
// previous picture to the new one, in stream order: the changed ones, and the unchanged ones
// the walk past 255 writes.
template <typename Write>
void plan_update(const std::vector<std::uint8_t>& changed, std::uint64_t blocks_wide,
                 Write&& write) {
    const std::uint64_t bw = blocks_wide;
    // The grid index where a block without position would go.
    std::uint64_t current = 0;
    for (std::uint64_t t = 0; t < changed.size(); ++t) {
        if (!changed[t]) continue;
        const std::uint64_t tx = t % bw, ty = t / bw;
        if (t != current && tx < 256 && ty < 256) {
            write(tx, ty, true, false);
        } else if (t != current) {
            // The last cell before t that an explicit position reaches.
            const std::uint64_t jy = std::min<std::uint64_t>(ty, 255);
            const std::uint64_t jx = jy == ty ? 255 : std::min<std::uint64_t>(bw - 1, 255);
            std::uint64_t from = current;
            if (jy * bw + jx > current) {
                from = jy * bw + jx;
                write(jx, jy, true, true);
                ++from;
            }
            for (; from < t; ++from) write(from % bw, from / bw, false, true);
            write(tx, ty, false, false);
        } else {
            write(tx, ty, false, false);
        }
        current = t + 1 == changed.size() ? 0 : t + 1;
    }
}

}  // namespace corvane
