// The blocks of a frame's stream: their 4-bit codes, names, and the block limit.
//
// Each block starts with a 4-bit code. Codes with bit 3 set carry an explicit 8-bit x and
// 8-bit y cell position right behind the code; the others go to the cell after the previous
// block (raster order, wrapping to the top). Codes 1, 2, 3, 10 and 11 name no block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace corvane {

enum BlockCode : std::uint32_t {
    DCT = 0,
    DCT_SECONDARY = 4,
    VQ_ONE = 5,
    VQ_TWO = 6,
    VQ_FOUR = 7,
    DCT_AT = 8,
    FRAME_END = 9,
    DCT_SECONDARY_AT = 12,
    VQ_ONE_AT = 13,
    VQ_TWO_AT = 14,
    VQ_FOUR_AT = 15,
};

// The bit that marks a code with an explicit position (DCT_AT = DCT | kPositioned, ...).
inline constexpr std::uint32_t kPositioned = 8;

// The names of the block codes by value; empty for FRAME_END and the codes that name no
// block.
inline constexpr std::array<std::string_view, 16> BLOCK_NAMES = {
    "DCT",    "", "", "", "DCT_SECONDARY",    "VQ_ONE",    "VQ_TWO",    "VQ_FOUR",
    "DCT_AT", "", "", "", "DCT_SECONDARY_AT", "VQ_ONE_AT", "VQ_TWO_AT", "VQ_FOUR_AT",
};
static_assert(BLOCK_NAMES[DCT_SECONDARY_AT] == "DCT_SECONDARY_AT" &&
              BLOCK_NAMES[VQ_FOUR] == "VQ_FOUR" && BLOCK_NAMES[FRAME_END].empty());

// The four palette slots of VQ blocks at the start of every frame, packed YCbCr colours
// (Y << 16 | Cb << 8 | Cr).
inline constexpr std::array<std::uint32_t, 4> VQ_START_COLOURS = {0x008080, 0xFF8000, 0x808080,
                                                                  0xC08000};

// The block limit of a frame is max(kMinBlockLimit, width * height / 64): the decoder stops
// a stream that has not ended by then, and the encoder refuses a picture of more macroblocks.
// A fuzzing build lowers the floor (CORVANE_FUZZ_MIN_BLOCK_LIMIT, set by CORVANE_FUZZ=ON
// only): an input whose stream never ends runs to the limit, and 4096 blocks read from zero
// bits cost the sanitizers' build far more than an input that ends (docs/reliability.md has
// the times), so fewer inputs a second would be tried. Only the count changes; every path of
// the block loop is the same.
#ifdef CORVANE_FUZZ_MIN_BLOCK_LIMIT
inline constexpr std::uint64_t kMinBlockLimit = CORVANE_FUZZ_MIN_BLOCK_LIMIT;
#else
inline constexpr std::uint64_t kMinBlockLimit = 4096;
#endif

// The most blocks a frame of width x height pixels may hold before FRAME_END. The caller has
// checked that width * height does not wrap (a picture whose byte count fits in 63 bits).
constexpr std::uint64_t block_limit(std::uint64_t width, std::uint64_t height) {
    return std::max(kMinBlockLimit, (width * height) >> 6);
}

}  // namespace corvane
