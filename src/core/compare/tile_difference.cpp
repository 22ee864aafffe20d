#include "compare/tile_difference.hpp"

#include <algorithm>

namespace corvane {
namespace {

// The sum of absolute differences of n bytes: written as a plain loop so that the compiler
// turns it into sums of absolute differences of whole vectors.
std::uint32_t sum_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = int{a[i]} - int{b[i]};
        sum += static_cast<std::uint32_t>(d < 0 ? -d : d);
    }
    return sum;
}

// The number of nonzero bytes of n.
std::uint32_t count_nonzero(const std::uint8_t* mask, std::size_t n) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += mask[i] != 0 ? 1u : 0u;
    return count;
}

// The sum of absolute differences of the n pixels whose mask byte is nonzero.
std::uint32_t sum_masked_differences(const std::uint8_t* a, const std::uint8_t* b,
                                     const std::uint8_t* mask, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 0) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            const int e = int{a[3 * i + c]} - int{b[3 * i + c]};
            sum += static_cast<std::uint32_t>(e < 0 ? -e : e);
        }
    }
    return sum;
}

}  // namespace

double worst_tile_share(const TileArea& area, std::size_t tile) {
    const std::size_t row_bytes = area.width * 3;
    double worst = 0.0;
    // Tile by tile, each over its rows: a band of tiles is a few kilobytes of both pictures,
    // which stay in the first-level cache while its tiles are summed.
    for (std::size_t top = 0; top < area.height; top += tile) {
        const std::size_t bottom = std::min(area.height, top + tile);
        for (std::size_t left = 0; left < area.width; left += tile) {
            const std::size_t wide = std::min(tile, area.width - left);
            std::uint64_t sum = 0, count = 0;
            for (std::size_t r = top; r < bottom; ++r) {
                const std::uint8_t* shown =
                    area.picture.data() + (area.y + r) * area.stride + (area.x + left) * 3;
                const std::uint8_t* ref = area.reference.data() + r * row_bytes + left * 3;
                // Excluded areas are rectangles, so a row of a tile is mostly counted
                // wholly or not at all, and only rows they cut go pixel by pixel.
                const std::uint8_t* mask =
                    area.mask.empty() ? nullptr : area.mask.data() + r * area.width + left;
                const std::uint32_t counted =
                    mask ? count_nonzero(mask, wide) : static_cast<std::uint32_t>(wide);
                if (counted == wide)
                    sum += sum_differences(shown, ref, wide * 3);
                else if (counted != 0)
                    sum += sum_masked_differences(shown, ref, mask, wide);
                count += counted;
            }
            if (count != 0)
                worst = std::max(worst,
                                 static_cast<double>(sum) / (static_cast<double>(count) * 765.0));
        }
    }
    return worst;
}

}  // namespace corvane
