// The damage of an in-place decode: the area a frame's blocks wrote, as few rectangles in
// one canonical form.
//
// Cells are the block positions of the frame's grid (cell_size pixels a side) whose area
// meets the picture. Within each band (row) of cells, top down, maximal horizontal runs of
// cells form spans; a span whose first and last cell are those of a rectangle that reached
// the band above extends that rectangle downward, any other span starts a rectangle. The
// rectangles are given in pixels, clipped to the picture, sorted by (y, x).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

struct Rect {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// `cells`: distinct cell indices y * cells_wide + x, ascending; every cell meets the
// width x height picture.
std::vector<Rect> damage_rectangles(std::span<const std::uint64_t> cells, std::uint64_t cells_wide,
                                    std::uint64_t cell_size, std::uint64_t width,
                                    std::uint64_t height);

}  // namespace corvane
