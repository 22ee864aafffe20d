// The bytes of a frame around its bit stream: the 4-byte header with the mode word before it,
// FRAME_END after the last block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "bits/bit_writer.hpp"
#include "format/blocks.hpp"
#include "format/mode.hpp"

namespace corvane {

// Ends the stream of `w` with FRAME_END and returns the whole frame: bytes 0 and 1 zero, the
// big-endian mode word, the stream, zero bytes up to the 12 that the decoder requires (it reads
// two whole words before the first code).
inline std::vector<std::uint8_t> write_frame(SubsamplingMode mode, BitWriter& w) {
    w.reserve(8);
    w.put(FRAME_END, 4);
    const std::span<const std::uint8_t> stream = w.finish();
    const std::uint32_t word =
        mode == SubsamplingMode::Yuv420 ? MODE_WORD_YUV420 : MODE_WORD_YUV444;
    std::vector<std::uint8_t> out;
    out.reserve(4 + std::max<std::size_t>(stream.size(), 8));
    out = {0, 0, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    out.insert(out.end(), stream.begin(), stream.end());
    if (out.size() < 12) out.resize(12, 0);
    return out;
}

}  // namespace corvane
