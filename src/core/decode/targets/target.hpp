// Picture targets: where the frame driver writes a frame's pixels.
//
// A target has
//   void open(const FrameContext& ctx, uint64 width, uint64 height, uint64 byte_count)
//       once, after the header checks, with the frame's context (whose tables and kernels
//       outlive the frame); byte_count = 3 * width * height, checked to fit in 63 bits;
//   MacroblockSamples samples()
//       before each block: where the block is to be decoded (in the layout of the mode),
//       valid until the next call;
//   void place(const FrameContext& ctx, uint64 x, uint64 y)
//       takes the block just decoded into samples() at grid position (x, y), to be placed
//       as convert_and_place places it; only for blocks whose area meets the picture, so
//       x * cell < width and y * cell < height;
// and may have
//   void positioned(uint64 x, uint64 y)
//       before samples(), for a block that gives its position explicitly (any position, also
//       one outside the picture): the target may start loading what taking it will touch.
// The targets:
//  - FreshPicture (fresh.hpp) writes into a new picture, zero where no block writes: a
//    bit per cell where the frame's data could cover it all, so the rest is cleared after;
//  - StagedPicture (staged.hpp, 4:2:0) and UndoPicture (undo.hpp, 4:4:4) change a caller's
//    picture all or nothing, recording the cells they write (cell_log.hpp); after the
//    driver, they are told whether the frame decoded (commit) or not (abandon).
#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// 3 * width * height, or nothing when it does not fit in a signed 64-bit number (no picture
// that large can exist). Checked by division, so no product wraps.
constexpr std::optional<std::uint64_t> picture_byte_count(std::uint64_t width,
                                                          std::uint64_t height) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (width == 0 || height == 0) return 0;
    if (width > kMax / 3 / height) return std::nullopt;
    return 3 * width * height;
}

}  // namespace corvane
