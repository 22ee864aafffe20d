/*
 * Checks the scalar inverse transform one 64-value block at a time against expected samples. A
 * shared helper prefills the output with a marker and runs the transform, so the tests can check
 * both the samples written and the bytes left alone. The last test calls the transform directly,
 * to pass offsets that differ.
 */
#include "decode/idct.hpp"
#include "format/samples.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvane {
namespace {

MacroblockSampleBuffer run(const std::array<std::int32_t, 384>& coef, std::size_t offset = 0) {
    MacroblockSampleBuffer out;
    out.fill(0xEE);
    idct_block_scalar(coef, offset, DEQUANT_YUV420[0], out, offset, RANGE_LIMIT);
    return out;
}

TEST(Idct, DcOnlyBlocksAreFlat) {
    // The samples fit 128 + dc * 9/8 rounded down: -10 gives 116.75, hence 116. Large inputs wrap
    // instead of clamping: 1000 adds 1125, which is 101 modulo 1024, hence 229.
    struct Case {
        std::int32_t dc;
        int sample;
    } cases[] = {{0, 128},   {10, 139}, {-10, 116},  {57, 192},
                 {113, 255}, {-57, 63}, {1000, 229}, {-1000, 27}};
    for (const auto& c : cases) {
        std::array<std::int32_t, 384> coef{};
        coef[0] = c.dc;
        auto out = run(coef);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.sample) << "dc " << c.dc << " at " << i;
    }
}

TEST(Idct, SingleAcCoefficients) {
    std::array<std::int32_t, 384> coef{};
    coef[1] = 1;  // row 0, column 1: every row the same
    auto out = run(coef);
    // Rounding down makes the row lopsided: small negative fractions already give 127, small
    // positive ones stay at 128.
    const int row[8] = {129, 128, 128, 128, 127, 127, 127, 127};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(out[8 * y + x], row[x]) << y << "," << x;

    coef = {};
    coef[8] = 1;  // row 1, column 0: rows of equal samples
    out = run(coef);
    const int col[8] = {129, 128, 128, 128, 127, 127, 127, 127};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(out[8 * y + x], col[y]) << y << "," << x;

    coef = {};
    coef[2] = 1;
    out = run(coef);
    const int row2[8] = {128, 128, 127, 127, 127, 127, 128, 128};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(out[8 * y + x], row2[x]) << y << "," << x;
}

TEST(Idct, WritesOnlyItsSlot) {
    std::array<std::int32_t, 384> coef{};
    // 320 is the last offset that fits, since 320 + 64 = 384.
    coef[320] = 10;
    coef[0] = 99;  // outside the slot: must not be read
    auto out = run(coef, 320);
    for (std::size_t i = 0; i < 768; ++i)
        EXPECT_EQ(out[i], (i >= 320 && i < 384) ? 139 : 0xEE) << i;
}

TEST(Idct, SlotOutsideTheBuffersIsAFault) {
    std::array<std::int32_t, 384> coef{};
    MacroblockSampleBuffer out{};
    // One past the limit on each side: 321 + 64 = 385 exceeds 384 coefficients, and below 705 + 64
    // = 769 exceeds 768 samples.
    EXPECT_THROW(idct_block_scalar(coef, 321, DEQUANT_YUV420[0], out, 0, RANGE_LIMIT),
                 InternalFault);
    EXPECT_THROW(idct_block_scalar(coef, 0, DEQUANT_YUV420[0], out, 705, RANGE_LIMIT),
                 InternalFault);
}

}  // namespace
}  // namespace corvane
