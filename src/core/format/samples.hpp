// The samples of one macroblock, as a block is decoded into them and placed from them.
//
// A buffer of 768 bytes whose first part the mode uses, 8x8 blocks of 64 samples row-major:
//  - 4:2:0: four luma blocks (top left, top right, bottom left, bottom right of the 16x16
//    macroblock), then Cb and Cr (8x8 each, one sample per 2x2 pixels): 384 bytes;
//  - 4:4:4: Y, Cb, Cr (8x8 each): 192 bytes.
// Nothing reads or writes past the mode's part, so in-place decoding can keep slots of just
// that size back to back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/mode.hpp"

namespace corvane {

inline constexpr std::size_t kMacroblockSampleBytes = 768;

using MacroblockSamples = std::span<std::uint8_t, kMacroblockSampleBytes>;
using ConstMacroblockSamples = std::span<const std::uint8_t, kMacroblockSampleBytes>;
using MacroblockSampleBuffer = std::array<std::uint8_t, kMacroblockSampleBytes>;

// Blocks of the layout: luma blocks, then one each of Cb and Cr.
constexpr std::size_t luma_blocks(SubsamplingMode mode) {
    return mode == SubsamplingMode::Yuv420 ? 4 : 1;
}
// Offsets of the Cb and Cr blocks, and the bytes the mode uses.
constexpr std::size_t cb_offset(SubsamplingMode mode) { return 64 * luma_blocks(mode); }
constexpr std::size_t cr_offset(SubsamplingMode mode) { return cb_offset(mode) + 64; }
constexpr std::size_t sample_bytes(SubsamplingMode mode) { return cr_offset(mode) + 64; }

static_assert(sample_bytes(SubsamplingMode::Yuv420) == 384 &&
              sample_bytes(SubsamplingMode::Yuv444) == 192 &&
              sample_bytes(SubsamplingMode::Yuv420) <= kMacroblockSampleBytes);

}  // namespace corvane
