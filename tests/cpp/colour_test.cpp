/*
 * Checks the path from YCbCr samples to RGB pixels from the bottom up: first the clamp table and
 * the per-channel tables, then convert_pixel, which combines them, then convert_and_place, which
 * writes a whole macroblock into a picture. The last test uses convert_pixel to compute its
 * expected pixels, so it proves placement and chroma sharing, while the colour values themselves
 * rest on the fixed numbers in the tests before it.
 */
#include "decode/place.hpp"
#include "format/colour_tables.hpp"
#include "format/samples.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvane {
namespace {

TEST(RangeLimit, Regions) {
    const auto& t = RANGE_LIMIT;
    // The loop below starts at index 384, so these first entries are what covers the low end of
    // the table.
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 0);
    EXPECT_EQ(t[256], 0);
    EXPECT_EQ(t[511], 255);
    EXPECT_EQ(t[512], 255);
    EXPECT_EQ(t[895], 255);
    EXPECT_EQ(t[896], 0);
    EXPECT_EQ(t[1279], 0);
    EXPECT_EQ(t[1280], 0);
    EXPECT_EQ(t[1407], 127);
    // Seen from 384 with a 10-bit index: s in -512..511 gives s + 128 clamped.
    for (int s = -512; s < 512; ++s) {
        const int want = s + 128 < 0 ? 0 : (s + 128 > 255 ? 255 : s + 128);
        // The mask sends negative s to the upper half of the index: s = -1 reads 384 + 1023 =
        // 1407, which holds 127, and s = -512 reads 896, which holds 0.
        EXPECT_EQ(t[384 + (s & 0x3FF)], want) << s;
    }
}

TEST(ColorTables, Endpoints) {
    const auto& c = COLOR_TABLES;
    EXPECT_EQ(c.cr_to_r[0], -204);
    EXPECT_EQ(c.cr_to_r[255], 203);
    EXPECT_EQ(c.cb_to_b[0], -258);
    EXPECT_EQ(c.cb_to_b[255], 256);
    // The green terms fall as chroma rises because they are added like the others: y, cb and cr
    // all 0 give -19 + 104 + 50 = 135.
    EXPECT_EQ(c.cr_to_g[0], 104);
    EXPECT_EQ(c.cr_to_g[255], -103);
    EXPECT_EQ(c.cb_to_g[0], 50);
    EXPECT_EQ(c.cb_to_g[255], -50);
    EXPECT_EQ(c.y_to_rgb[0], -19);
    EXPECT_EQ(c.y_to_rgb[16], 0);
    EXPECT_EQ(c.y_to_rgb[128], 130);
    EXPECT_EQ(c.y_to_rgb[235], 255);
    // Entries may lie outside 0..255, since clamping comes after the sum: y 255 with cr 0 gives
    // red 278 - 204 = 74, where clamping luma first would give 51.
    EXPECT_EQ(c.y_to_rgb[255], 278);
}

TEST(ConvertPixel, KnownColours) {
    struct Case {
        int y, cb, cr, r, g, b;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {255, 128, 128, 255, 255, 255},
        {0, 128, 128, 0, 0, 0},      {128, 128, 128, 130, 130, 130}, {76, 84, 255, 255, 0, 0},
        {255, 128, 0, 74, 255, 255}, {192, 128, 0, 1, 255, 205},     {0, 0, 128, 0, 31, 0},
        {0, 0, 0, 0, 135, 0},
    };
    for (const auto& c : cases) {
        std::uint8_t rgb[3];
        convert_pixel(static_cast<std::uint8_t>(c.y), static_cast<std::uint8_t>(c.cb),
                      static_cast<std::uint8_t>(c.cr), COLOR_TABLES, RANGE_LIMIT, rgb);
        EXPECT_EQ(rgb[0], c.r) << c.y << "," << c.cb << "," << c.cr;
        EXPECT_EQ(rgb[1], c.g) << c.y << "," << c.cb << "," << c.cr;
        EXPECT_EQ(rgb[2], c.b) << c.y << "," << c.cb << "," << c.cr;
    }
}

// A block is written only where its pixels lie inside the picture: no wrap into the next
// row at the right edge, nothing below the bottom, nothing for a position beyond the grid.
TEST(ConvertAndPlace, ClipsToThePicture) {
    MacroblockSampleBuffer samples{};
    for (int i = 0; i < 192; ++i) samples[i] = 235;  // Y white; Cb, Cr at 235 too
    // Neutral chroma leaves grey, so luma 235 must come out as 255 in all three channels.
    for (int i = 64; i < 192; ++i) samples[i] = 128;
    struct Case {
        std::uint64_t width, height, x, y;
        SubsamplingMode mode;
        std::uint64_t cols0, cols1, rows0,
            rows1;  // written rectangle [cols0, cols1) x [rows0, rows1)
    } cases[] = {
        {12, 8, 1, 0, SubsamplingMode::Yuv444, 8, 12, 0, 8},
        {12, 5, 0, 0, SubsamplingMode::Yuv444, 0, 8, 0, 5},
        {16, 16, 2, 0, SubsamplingMode::Yuv444, 0, 0, 0, 0},  // beyond the grid
        {16, 16, 0, 2, SubsamplingMode::Yuv444, 0, 0, 0, 0},
        {3, 3, 0, 0, SubsamplingMode::Yuv444, 0, 3, 0, 3},
    };
    for (const auto& c : cases) {
        // The filler 7 differs from the written 255, so any stray write shows up.
        std::vector<std::uint8_t> pic(3 * c.width * c.height, 7);
        convert_and_place(c.mode, *dsp::kernel_set("reference"), samples, c.x, c.y,
                          Picture{pic, c.width, c.height});
        for (std::uint64_t r = 0; r < c.height; ++r)
            for (std::uint64_t k = 0; k < c.width; ++k) {
                const bool inside = k >= c.cols0 && k < c.cols1 && r >= c.rows0 && r < c.rows1;
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(pic[3 * (r * c.width + k) + ch], inside ? 255 : 7)
                        << c.width << "x" << c.height << " block " << c.x << "," << c.y << " pixel "
                        << k << "," << r;
            }
    }
}

TEST(ConvertAndPlace, Yuv420SamplesChromaPerTwoByTwo) {
    MacroblockSampleBuffer samples{};
    for (int i = 0; i < 256; ++i) samples[i] = static_cast<std::uint8_t>(16 + i % 64);
    for (int i = 256; i < 384; ++i) samples[i] = 128;
    // One odd sample among neutral ones: exactly four pixels may take its colour, and blending
    // with neighbours would fail.
    samples[256 + 8 * 3 + 5] = 255;  // Cb of pixels (10..11, 6..7)
    std::vector<std::uint8_t> pic(3 * 16 * 16);
    convert_and_place(SubsamplingMode::Yuv420, *dsp::kernel_set("reference"), samples, 0, 0,
                      Picture{pic, 16, 16});
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 16; ++k) {
            // Luma blocks lie in the order top left, top right, bottom left, bottom right: r = 9,
            // k = 3 reads 64 * 2 + 8 + 3 = 139.
            const std::uint8_t y = samples[64 * ((r / 8) * 2 + k / 8) + (r % 8) * 8 + k % 8];
            const std::uint8_t cb = samples[256 + (r / 2) * 8 + k / 2];
            std::uint8_t want[3];
            convert_pixel(y, cb, 128, COLOR_TABLES, RANGE_LIMIT, want);
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(pic[3 * (r * 16 + k) + ch], want[ch]) << r << "," << k;
        }
}

}  // namespace
}  // namespace corvane
