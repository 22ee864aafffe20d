// Dequantisation tables.
//
// A DequantTable holds, per coefficient in natural order (8 * row + column), the quantiser
// times the AAN scale factors of its row and column, as a fixed-point number with 16
// fractional bits, in 32 bits. The build clamps every quantiser to 1..255 and each AAN
// factor is below 1.3871, so every multiplier lies in 4988..32151259 (< 2^25, checked below
// on the largest table there can be); its product with a 32-bit coefficient fits in 64 bits.
#pragma once

#include <array>
#include <cstdint>

#include "format/errors.hpp"
#include "format/mode.hpp"

namespace corvane {

using QuantTable = std::array<std::int32_t, 64>;
using DequantTable = std::array<std::int32_t, 64>;

// Every multiplier is below this bound; the kernels' 32x32-bit products rely on it.
inline constexpr std::int32_t kMultiplierBound = std::int32_t{1} << 25;

// sqrt(2) * cos(k * pi / 16) for k = 1..7 (1 for k = 0), rounded to nine decimals; these
// literals, not exact cosines, define the multipliers.
// clang-format off
inline constexpr double AAN_SCALE[8] = {
    1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.5411961, 0.275899379,
};
// clang-format on

// The example tables of the JPEG standard (luminance K.1, chrominance K.2) scaled by
// n / 16 with the remainder dropped: n = 9, 2 and 3 for table set 0, 20 and 30 for set 2.
// clang-format off
inline constexpr QuantTable LUMA_SET0_YUV420 = {
    9,  6,  5,  9,  13, 22, 28, 34, 6,  6,  7,  10, 14, 32, 33, 30,
    7,  7,  9,  13, 22, 32, 38, 31, 7,  9,  12, 16, 28, 48, 45, 34,
    10, 12, 20, 31, 38, 61, 57, 43, 13, 19, 30, 36, 45, 58, 63, 51,
    27, 36, 43, 48, 57, 68, 67, 56, 40, 51, 53, 55, 63, 56, 57, 55,
};
// clang-format on
// clang-format off
inline constexpr QuantTable LUMA_SET0_YUV444 = {
    2, 1, 1, 2, 3,  5,  6,  7,  1, 1, 1, 2, 3,  7,  7,  6,  1, 1, 2,  3,  5,  7,
    8, 7, 1, 2, 2,  3,  6,  10, 10, 7, 2, 2, 4,  7,  8,  13, 12, 9, 3,  4,  6,  8,
    10, 13, 14, 11, 6, 8, 9,  10, 12, 15, 15, 12, 9, 11, 11, 12, 14, 12, 12, 12,
};
// clang-format on
// clang-format off
inline constexpr QuantTable CHROMA_SET0 = {
    3,  3,  4,  8,  18, 18, 18, 18, 3,  3,  4,  12, 18, 18, 18, 18,
    4,  4,  10, 18, 18, 18, 18, 18, 8,  12, 18, 18, 18, 18, 18, 18,
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
};
// clang-format on
// clang-format off
inline constexpr QuantTable LUMA_SET2 = {
    20, 13,  12,  20,  30,  50,  63,  76,  15, 15,  17,  23,  32,  72,  75,  68,
    17, 16,  20,  30,  50,  71,  86,  70,  17, 21,  27,  36,  63,  108, 100, 77,
    22, 27,  46,  70,  85,  136, 128, 96,  30, 43,  68,  80,  101, 130, 141, 115,
    61, 80,  97,  108, 128, 151, 150, 126, 90, 115, 118, 122, 140, 125, 128, 123,
};
// clang-format on
// clang-format off
inline constexpr QuantTable CHROMA_SET2 = {
    31,  33,  45,  88,  185, 185, 185, 185, 33,  39,  48,  123, 185, 185, 185, 185,
    45,  48,  105, 185, 185, 185, 185, 185, 88,  123, 185, 185, 185, 185, 185, 185,
    185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185,
    185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185, 185,
};
// clang-format on

// `scale` counts sixteenths (16 keeps the quantisers, 8 doubles them); it must be positive.
constexpr DequantTable build_dequant_table(const QuantTable& quant, std::int32_t scale) {
    if (scale <= 0) fault("dequantisation scale must be positive");
    DequantTable out{};
    for (std::size_t v = 0; v < 8; ++v) {
        for (std::size_t u = 0; u < 8; ++u) {
            // 32-bit multiply (wrapping) and truncating division, then clamp to 1..255.
            const auto prod =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(quant[8 * v + u]) * 16u);
            std::int32_t t = prod / scale;
            t = t < 1 ? 1 : (t > 255 ? 255 : t);
            // Each product rounded to the nearest double, in this order.
            double p = static_cast<double>(t) * AAN_SCALE[v];
            p = p * AAN_SCALE[u];
            p = p * 65536.0;
            // 1 <= p < 2^25 (see above): the truncation toward zero is exact in 32 bits.
            out[8 * v + u] = static_cast<std::int32_t>(p);
        }
    }
    return out;
}

constexpr bool multipliers_in_bound(const DequantTable& t) {
    for (std::int32_t m : t)
        if (m < 1 || m >= kMultiplierBound) return false;
    return true;
}

constexpr QuantTable filled_quant_table(std::int32_t q) {
    QuantTable t{};
    for (auto& v : t) v = q;
    return t;
}

// Quantiser 255 everywhere gives the largest multipliers any table can have, 1 the smallest.
static_assert(multipliers_in_bound(build_dequant_table(filled_quant_table(255), 16)));
static_assert(multipliers_in_bound(build_dequant_table(filled_quant_table(1), 16)));

// The four tables of a frame: [0] luma and [1] chroma of table set 0 (the luma table
// depends on the mode), [2] luma and [3] chroma of table set 2.
using DequantTables = std::array<DequantTable, 4>;

constexpr DequantTables build_dequant_tables(SubsamplingMode mode) {
    return {build_dequant_table(
                mode == SubsamplingMode::Yuv420 ? LUMA_SET0_YUV420 : LUMA_SET0_YUV444, 16),
            build_dequant_table(CHROMA_SET0, 16), build_dequant_table(LUMA_SET2, 16),
            build_dequant_table(CHROMA_SET2, 16)};
}

// The tables of each mode, built at compile time by the same functions.
inline constexpr DequantTables DEQUANT_YUV420 = build_dequant_tables(SubsamplingMode::Yuv420);
inline constexpr DequantTables DEQUANT_YUV444 = build_dequant_tables(SubsamplingMode::Yuv444);

}  // namespace corvane
