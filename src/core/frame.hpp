// Frame driver: header and length checks, output allocation, the block-code loop with
// block positions and the block limit, and DCT macroblock assembly.
//
// Frame layout: bytes 0..1 unused, bytes 2..3 the big-endian mode word (0x01A6 4:2:0,
// 0x01BC 4:4:4), then the bit stream from byte 4 (at least 8 bytes of it must be present).
// Each block starts with a 4-bit code; the explicit-position codes carry 8-bit x and y.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_reader.hpp"
#include "colour.hpp"
#include "errors.hpp"
#include "huffman.hpp"
#include "mode.hpp"
#include "quant.hpp"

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

// Supplies the output picture: `size` zero bytes that stay valid until the caller is done
// with them. Throws std::bad_alloc when they cannot be had. Called at most once per frame,
// and never for size 0.
class PictureAllocator {
public:
    virtual std::uint8_t* allocate(std::uint64_t size) = 0;

protected:
    ~PictureAllocator() = default;
};

// The DC predictors of the three components, carried from macroblock to macroblock.
struct DcPredictors {
    std::int32_t y = 0;
    std::int32_t cb = 0;
    std::int32_t cr = 0;
};

// Decodes one DCT macroblock with table set 0 or 2 and places it at (x, y).
void decode_dct_macroblock(BitReader& reader, std::uint64_t x, std::uint64_t y,
                           const Picture& picture, const DequantTables& dequant,
                           std::uint64_t table_set, const HuffmanTables& huffman,
                           DcPredictors& dc_pred, SubsamplingMode mode, const ColorTables& colour,
                           const RangeLimitTable& range_limit);

// Decodes one frame into the picture that `allocator` supplies. Returns nothing on success
// (the picture is complete), or the DecodeError that ended the frame.
std::optional<DecodeError> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                         std::uint64_t width, std::uint64_t height,
                                         PictureAllocator& allocator);

// The same into a vector; for tests and tools that do not need the picture elsewhere.
Expected<std::vector<std::uint8_t>> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                                  std::uint64_t width, std::uint64_t height);

}  // namespace corvane
