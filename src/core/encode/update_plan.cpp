/*
 * Compares two RGB pictures of equal size row by row and gathers the differences into one flag per
 * macroblock, in the raster order that plan_update walks.
 */
#include "encode/update_plan.hpp"

#include "encode/kernels/kernels.hpp"

namespace corvane {

// Flags per macroblock: 1 where any source pixel differs from `previous`.
std::vector<std::uint8_t> changed_macroblocks(const std::uint8_t* rgb, const std::uint8_t* previous,
                                              std::uint64_t width, std::uint64_t height,
                                              std::uint64_t size, std::uint64_t blocks_wide) {
    // Rounds up so a partial bottom row gets flags: height 17 with size 16 gives 2 rows.
    std::vector<std::uint8_t> changed(blocks_wide * ((height + size - 1) / size), 0);
    const auto mark = dsp::encode_kernels().mark_changed;
    const std::uint64_t stride = 3 * width;
    // Rows of one macroblock share its flags, so `mark` must leave flags set by earlier rows
    // standing.
    for (std::uint64_t row = 0; row < height; ++row)
        mark(rgb + row * stride, previous + row * stride, stride, 3 * size,
             changed.data() + (row / size) * blocks_wide);
    return changed;
}

}  // namespace corvane
