// The difference of an area of a packed-RGB picture from a reference picture of the area's
// size, tile by tile: the sum of absolute differences of each square tile (over its counted
// pixels and the three channels) as a share of the most it could be (765 per counted pixel).
//
// Tiles start at the area's top-left, `tile` pixels a side; those of the last column and row
// are cut by the area. Every sum is exact: a tile of at most 2^16 x 2^16 pixels sums at most
// 2^32 * 765 < 2^42, and a row of one tile at most 2^16 * 765 < 2^26, so the row sums are
// 32-bit and the tile sums 64-bit. The share is one double division of the exact sum by the
// exact double count * 765.0, so it is the same bits however the sum was reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

// An area of a picture and the reference it is compared with. `picture` is `stride` bytes a
// row, with the area's width * 3 bytes from (x, y) on each of its height rows in it;
// `reference` is the area's pixels packed (width * 3 bytes a row); `mask` is empty (every
// pixel counts) or one byte per reference pixel, nonzero where it counts.
struct TileArea {
    std::span<const std::uint8_t> picture;
    std::size_t stride = 0;
    std::size_t x = 0;
    std::size_t y = 0;
    std::span<const std::uint8_t> reference;
    std::span<const std::uint8_t> mask;
    std::size_t width = 0;
    std::size_t height = 0;
};

// The greatest share of any tile that counts a pixel; 0.0 when no tile does. `tile` is 1 to
// 65536 and the area lies within the picture (the caller checks both).
double worst_tile_share(const TileArea& area, std::size_t tile);

}  // namespace corvane
