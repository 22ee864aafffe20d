// Colour conversion, studio-range YCbCr to full-range RGB in fixed point: the tables that the
// decoder's placement and the encoder's colour search share, and one pixel's conversion.
//
// The conversion terms are rounded once, when the tables are built: each ColorTables entry
// is floor(((i - c) * M + 32768) / 65536) with M = 409, 516, -208, -100 times 256 for the
// chroma terms and 76284 (1.164 * 65536) for luma; every product fits in 32 bits.
// Per channel, 256 + y + chroma terms lies in -21..790; it is clamped to 0..1407 and then
// read through the RangeLimitTable, which maps v + 256 to v clamped to 0..255.
//
// The inverse DCT reads the same table at 384 + a 10-bit value: entries 384..1407 turn a
// signed value s in -512..511 (taken modulo 1024) into s + 128 clamped to 0..255.
#pragma once

#include <array>
#include <cstdint>

namespace corvane {

using RangeLimitTable = std::array<std::uint16_t, 1408>;

struct ColorTables {
    std::array<std::int32_t, 256> cr_to_r;
    std::array<std::int32_t, 256> cb_to_b;
    std::array<std::int32_t, 256> cr_to_g;
    std::array<std::int32_t, 256> cb_to_g;
    std::array<std::int32_t, 256> y_to_rgb;
};

constexpr RangeLimitTable build_range_limit_table() {
    RangeLimitTable t{};
    for (int i = 0; i < 256; ++i) t[256 + i] = static_cast<std::uint16_t>(i);
    for (int i = 512; i < 896; ++i) t[i] = 255;
    for (int i = 0; i < 128; ++i) t[1280 + i] = static_cast<std::uint16_t>(i);
    return t;
}

constexpr ColorTables build_color_tables() {
    ColorTables c{};
    // Arithmetic shift right by 16 of the signed value rounds toward minus infinity.
    for (std::int32_t i = 0; i < 256; ++i) {
        c.cr_to_r[i] = ((i - 128) * 104704 + 32768) >> 16;
        c.cb_to_b[i] = ((i - 128) * 132096 + 32768) >> 16;
        c.cr_to_g[i] = ((i - 128) * -53248 + 32768) >> 16;
        c.cb_to_g[i] = ((i - 128) * -25600 + 32768) >> 16;
        c.y_to_rgb[i] = ((i - 16) * 76284 + 32768) >> 16;
    }
    return c;
}

inline constexpr RangeLimitTable RANGE_LIMIT = build_range_limit_table();
inline constexpr ColorTables COLOR_TABLES = build_color_tables();

// The placement kernels compute a channel as y_to_rgb + its chroma terms clamped to
// 0..255. Through the clamp to 0..1407 and RANGE_LIMIT that is the same as long as the sum
// stays below 640 (256 + 639 = 895, the last entry that reads 255); every entry of a table
// is independent of the others, so the extremes of the sums are the sums of the extremes.
constexpr bool colour_sums_below(std::int32_t limit) {
    auto max_of = [](const std::array<std::int32_t, 256>& t) {
        std::int32_t m = t[0];
        for (std::int32_t v : t) m = v > m ? v : m;
        return m;
    };
    const ColorTables& c = COLOR_TABLES;
    const std::int32_t y = max_of(c.y_to_rgb);
    return y + max_of(c.cr_to_r) < limit && y + max_of(c.cb_to_b) < limit &&
           y + max_of(c.cb_to_g) + max_of(c.cr_to_g) < limit;
}
static_assert(colour_sums_below(640));

// One pixel: (Y, Cb, Cr) -> R, G, B written to rgb[0..2].
inline void convert_pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                          const ColorTables& colour, const RangeLimitTable& range_limit,
                          std::uint8_t* rgb) {
    const std::int32_t yy = colour.y_to_rgb[y] + 256;
    std::int32_t r = yy + colour.cr_to_r[cr];
    std::int32_t g = yy + colour.cb_to_g[cb] + colour.cr_to_g[cr];
    std::int32_t b = yy + colour.cb_to_b[cb];
    r = r <= 0 ? 0 : (r >= 1407 ? 1407 : r);
    g = g <= 0 ? 0 : (g >= 1407 ? 1407 : g);
    b = b <= 0 ? 0 : (b >= 1407 ? 1407 : b);
    rgb[0] = static_cast<std::uint8_t>(range_limit[static_cast<std::size_t>(r)]);
    rgb[1] = static_cast<std::uint8_t>(range_limit[static_cast<std::size_t>(g)]);
    rgb[2] = static_cast<std::uint8_t>(range_limit[static_cast<std::size_t>(b)]);
}

}  // namespace corvane
