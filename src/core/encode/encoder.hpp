// Frame encoder: packed RGB in, a frame that decode_to_rgb turns back into (nearly) that
// picture out.
//
// Per macroblock, in raster order: in 4:4:4 with VQ allowed, an 8x8 block of at most four
// distinct colours becomes a VQ block whose palette entries decode to exactly those colours
// where the decoder can show them; every other macroblock is converted to studio-range
// YCbCr, transformed, quantised with the table set's quantisers and Huffman coded with the
// standard tables, its DC coefficients predicted across the whole frame.
//
// A macroblock's decoded pixels depend only on its own source pixels, the mode and the table
// set (edge macroblocks are padded by repeating their last column and row), so a frame that
// carries only the macroblocks that differ from a previous picture, applied over that
// picture's decode, gives what the full frame gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "format/mode.hpp"

namespace corvane {

struct EncodeOptions {
    SubsamplingMode mode = SubsamplingMode::Yuv444;
    std::uint32_t table_set = 0;  // 0 (DCT) or 2 (DCT_SECONDARY)
    bool vq = true;               // 4:4:4 only: blocks of few colours become VQ blocks
};

// What a frame holds, by kind of block.
struct EncodeStats {
    std::uint64_t dct = 0;
    std::uint64_t vq_one = 0;
    std::uint64_t vq_two = 0;
    std::uint64_t vq_four = 0;
    std::uint64_t explicit_positions = 0;  // blocks written with an _AT code
    std::uint64_t unchanged = 0;        // blocks written only to walk the position past x or y 255
    std::uint64_t palette_hits = 0;     // VQ entries that reused a palette slot
    std::uint64_t exact_colours = 0;    // VQ colours the decoder shows exactly
    std::uint64_t inexact_colours = 0;  // VQ colours replaced by the nearest the decoder shows
};

struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    EncodeStats stats;
};

// What the encoder refuses; the binding raises it as ValueError with `message`.
enum class EncodeErrorKind : std::uint8_t {
    EmptySize,      // width or height 0
    TableSet,       // got: the table set
    RgbSize,        // got: the bytes of rgb
    PreviousSize,   // got: the bytes of previous, want: those of rgb
    TooManyBlocks,  // got: the macroblocks of the picture, want: the block limit
};

struct EncodeError {
    EncodeErrorKind kind;
    std::uint64_t width = 0, height = 0;
    std::uint64_t got = 0, want = 0;
};

// The rule that a table set breaks; the bindings say it too, of the objects they are given.
inline constexpr const char* kTableSetRule = "table_set must be 0 or 2";

// The text of an error, as the binding raises it.
std::string message(const EncodeError& error);

// `rgb` holds height rows of width packed RGB pixels; `previous`, when given, the picture
// the receiver already shows, of the same size (an empty one is a wrong size, not none).
// Fails for a size of 0, buffers of the wrong length, a table set other than 0 or 2, and
// sizes whose macroblocks do not fit under the decoder's block limit
// max(4096, (width * height) >> 6).
std::variant<EncodedFrame, EncodeError> encode_frame(
    std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
    const EncodeOptions& options, std::optional<std::span<const std::uint8_t>> previous = {});

}  // namespace corvane
