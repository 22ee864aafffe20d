// Inverse DCT of one 8x8 block: dequantisation, the AAN fast integer transform in two
// separable passes, and the level shift and clamp through the range-limit table.
//
// Number formats: dequantisation multipliers carry 16 fractional bits and the product is
// shifted right by 16, so workspace values are in whole units; the butterfly constants
// (decode/idct_butterfly.hpp) carry 8 fractional bits (kQ8Sqrt2 = 362 ...). All 32-bit
// arithmetic wraps (done in uint32_t), and right shifts are arithmetic. The output of the
// second pass is eight times the sample minus 128; bits 3..12 of it index the range-limit
// table at 384.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "format/colour_tables.hpp"
#include "format/quant.hpp"

namespace corvane {

// Reads coefficients[coef_offset .. +63], writes samples[sample_offset .. +63] and nothing
// else.
void idct_block_scalar(std::span<const std::int32_t> coefficients, std::uint64_t coef_offset,
                       std::span<const std::int32_t, 64> dequant, std::span<std::uint8_t> samples,
                       std::uint64_t sample_offset, const RangeLimitTable& range_limit);

// A block whose only non-zero coefficient is the DC: every column pass gives the dequantised
// DC (column 0) or 0, and the row butterfly of (d, 0, ..., 0) is d in all eight outputs, so
// all 64 samples are the range-limited d >> 3. Same result as idct_block_scalar.
inline void idct_block_dc_only(std::int32_t dc, const DequantTable& dequant, std::uint8_t* out,
                               const RangeLimitTable& range_limit) {
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(std::int64_t{dc} * dequant[0]) >> 16));
    std::memset(out, range_limit[((d >> 3) & 0x3FF) + 384] & 0xFF, 64);
}

}  // namespace corvane
