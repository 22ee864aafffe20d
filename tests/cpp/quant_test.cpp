/*
 * Checks the fixed-point dequantisation tables against literal values, then feeds hand-made input
 * to the function that builds them, and finally ties the two together by rebuilding the constants
 * at scale 16. Entries carry 16 fractional bits, so 65536 stands for 1.0.
 */
#include "format/quant.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

TEST(Dequant, Yuv420Set0Row0AndCorner) {
    const DequantTable& t = DEQUANT_YUV420[0];
    // Columns 0 and 4 are whole multiples of 65536 (9 and 13); the other columns also carry a
    // fractional scale factor.
    const std::int64_t row0[8] = {589824, 545406, 428134, 693559, 851968, 1132808, 993099, 614765};
    for (int u = 0; u < 8; ++u) EXPECT_EQ(t[u], row0[u]) << u;
    EXPECT_EQ(t[63], 274374);
}

TEST(Dequant, Yuv444AndSharedTables) {
    const std::int64_t begin[4] = {131072, 90901, 85626, 154124};
    for (int u = 0; u < 4; ++u) EXPECT_EQ(DEQUANT_YUV444[0][u], begin[u]);
    // Only set 0 differs between the two chroma formats.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(DEQUANT_YUV444[i], DEQUANT_YUV420[i]) << i;
    EXPECT_EQ(DEQUANT_YUV420[3][0], 31 * 65536);
    EXPECT_EQ(DEQUANT_YUV420[3][4], 185 * 65536);
    // Must match the table's element type, because std::max deduces a single type from both
    // arguments.
    std::int32_t largest = 0;
    for (const auto& t : DEQUANT_YUV420)
        largest = std::max(largest, *std::max_element(t.begin(), t.end()));
    EXPECT_EQ(largest, 18627020);
    // The overall peak lies in set 3. It exceeds 255 * 65536 because the scale factors multiply
    // the clamped value.
    EXPECT_EQ(*std::max_element(DEQUANT_YUV420[3].begin(), DEQUANT_YUV420[3].end()), 18627020);
}

// Entries whose scale factors are both 1.0 are exactly q' * 65536, at any scale.
TEST(Dequant, UnitScaleEntriesAndClamping) {
    QuantTable q{};
    q.fill(185);
    q[4] = 1;
    // Clamping follows scaling: at scale 32, 300 gives 300 * 16 / 32 = 150, whereas clamping first
    // would give 127.
    q[32] = 300;
    q[36] = -5;
    struct Case {
        std::int32_t scale;
        std::int64_t at0, at4, at32, at36;
    } cases[] = {
        {16, 185, 1, 255, 1},  // 300 clamps to 255, -5 to 1
        {8, 255, 2, 255, 1},   // 185 * 2 = 370 -> 255
        {32, 92, 1, 150, 1},   // 1 / 2 = 0 -> 1
    };
    for (const auto& c : cases) {
        const DequantTable t = build_dequant_table(q, c.scale);
        EXPECT_EQ(t[0], c.at0 * 65536) << c.scale;
        EXPECT_EQ(t[4], c.at4 * 65536) << c.scale;
        EXPECT_EQ(t[32], c.at32 * 65536) << c.scale;
        EXPECT_EQ(t[36], c.at36 * 65536) << c.scale;
    }
}

// The compile-time tables are what the build function computes at run time.
TEST(Dequant, CompileTimeTablesMatchRunTimeBuild) {
    // volatile forces a run-time read, so the calls below cannot be folded into constants.
    volatile std::int32_t scale = 16;
    EXPECT_EQ(build_dequant_table(LUMA_SET0_YUV420, scale), DEQUANT_YUV420[0]);
    EXPECT_EQ(build_dequant_table(LUMA_SET0_YUV444, scale), DEQUANT_YUV444[0]);
    EXPECT_EQ(build_dequant_table(CHROMA_SET0, scale), DEQUANT_YUV420[1]);
    EXPECT_EQ(build_dequant_table(LUMA_SET2, scale), DEQUANT_YUV420[2]);
    EXPECT_EQ(build_dequant_table(CHROMA_SET2, scale), DEQUANT_YUV420[3]);
}

TEST(Dequant, NonPositiveScaleIsAFault) {
    // The scale acts as a divisor, so zero must throw instead of yielding a table.
    EXPECT_THROW(build_dequant_table(LUMA_SET2, 0), InternalFault);
}

}  // namespace
}  // namespace corvane
