// Chroma subsampling mode of a frame, chosen by its header word.
#pragma once

#include <cstdint>

namespace corvane {

// Yuv420: 16x16 macroblocks of four luma blocks and one block each of Cb and Cr.
// Yuv444: 8x8 macroblocks of one block per component.
enum class SubsamplingMode : std::uint8_t { Yuv420, Yuv444 };

constexpr std::uint32_t MODE_WORD_YUV420 = 0x01A6;
constexpr std::uint32_t MODE_WORD_YUV444 = 0x01BC;

// The block limit of a frame is max(kMinBlockLimit, width * height / 64): the decoder stops
// a stream that has not ended by then, and the encoder refuses a picture of more macroblocks.
// A fuzzing build lowers the floor (CORVANE_FUZZ_MIN_BLOCK_LIMIT, set by CORVANE_FUZZ=ON
// only): an input whose stream never ends runs to the limit, and 4096 blocks read from zero
// bits cost about 150 ms under the sanitizers, where an input that ends costs well under a
// millisecond. Only the count changes; every path of the block loop is the same.
#ifdef CORVANE_FUZZ_MIN_BLOCK_LIMIT
inline constexpr std::uint64_t kMinBlockLimit = CORVANE_FUZZ_MIN_BLOCK_LIMIT;
#else
inline constexpr std::uint64_t kMinBlockLimit = 4096;
#endif

// Side of a macroblock in pixels.
constexpr std::uint64_t macroblock_size(SubsamplingMode mode) {
    return mode == SubsamplingMode::Yuv420 ? 16 : 8;
}

}  // namespace corvane
