// Chroma subsampling mode of a frame, chosen by its header word.
#pragma once

#include <cstdint>

namespace corvane {

// Yuv420: 16x16 macroblocks of four luma blocks and one block each of Cb and Cr.
// Yuv444: 8x8 macroblocks of one block per component.
enum class SubsamplingMode : std::uint8_t { Yuv420, Yuv444 };

constexpr std::uint32_t MODE_WORD_YUV420 = 0x01A6;
constexpr std::uint32_t MODE_WORD_YUV444 = 0x01BC;

// The mode's name in the Python API: "4:2:0" or "4:4:4".
constexpr const char* mode_name(SubsamplingMode mode) {
    return mode == SubsamplingMode::Yuv420 ? "4:2:0" : "4:4:4";
}

// Side of a macroblock in pixels.
constexpr std::uint64_t macroblock_size(SubsamplingMode mode) {
    return mode == SubsamplingMode::Yuv420 ? 16 : 8;
}

}  // namespace corvane
