// Inverse DCT of one 8x8 block: dequantisation, the AAN fast integer transform in two
// separable passes, and the level shift and clamp through the range-limit table.
//
// Number formats: dequantisation multipliers carry 16 fractional bits and the product is
// shifted right by 16, so workspace values are in whole units; the butterfly constants
// carry 8 fractional bits (kQ8Sqrt2 = 362 ...). All 32-bit arithmetic wraps (done in
// uint32_t), and right shifts are arithmetic. The output of the second pass is eight
// times the sample minus 128; bits 3..12 of it index the range-limit table at 384.
#pragma once

#include <cstdint>
#include <span>

#include "colour.hpp"
#include "quant.hpp"

namespace corvane {

inline constexpr std::int32_t kQ8Sqrt2 = 362;      // 1.414213562 * 256
inline constexpr std::int32_t kQ8C2PlusC6 = 473;   // 1.847759065 * 256
inline constexpr std::int32_t kQ8C2MinusC6 = 277;  // 1.082392200 * 256
inline constexpr std::int32_t kQ8NegC2C6 = -669;   // -2.613125930 * 256

// Reads coefficients[coef_offset .. +63], writes samples[sample_offset .. +63] and nothing
// else.
void idct_block_scalar(std::span<const std::int32_t> coefficients, std::uint64_t coef_offset,
                       const DequantTable& dequant, std::span<std::uint8_t> samples,
                       std::uint64_t sample_offset, const RangeLimitTable& range_limit);

// The transform used by the decoder.
inline void idct_block(std::span<const std::int32_t> coefficients, std::uint64_t coef_offset,
                       const DequantTable& dequant, std::span<std::uint8_t> samples,
                       std::uint64_t sample_offset, const RangeLimitTable& range_limit) {
    idct_block_scalar(coefficients, coef_offset, dequant, samples, sample_offset, range_limit);
}

}  // namespace corvane
