#include "decode/entropy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "test_support.hpp"

namespace corvane {
namespace {

using test::pack_bits;

const HuffmanTables& tables() { return builtin_huffman_tables(); }

TEST(HuffmanTable, CompileTimeTablesMatchTheBuildFunction) {
    const HuffmanTables built = build_huffman_tables();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(built[i].code_length, tables()[i].code_length) << i;
        EXPECT_EQ(built[i].symbol, tables()[i].symbol) << i;
        EXPECT_EQ(built[i].first_code, tables()[i].first_code) << i;
    }
}

TEST(HuffmanTable, FirstCodes) {
    const auto& dc = tables()[DC_LUMA].first_code;
    EXPECT_EQ(dc[2], 0);
    EXPECT_EQ(dc[3], 2);
    EXPECT_EQ(dc[9], 510);
    for (int len : {1, 10, 11, 12, 13, 14, 15, 16}) EXPECT_EQ(dc[len], 0xFFFF) << len;
    EXPECT_EQ(tables()[AC_LUMA].first_code[15], 0x7FC0);
    EXPECT_EQ(tables()[AC_LUMA].first_code[16], 0xFF82);
    EXPECT_EQ(tables()[AC_CHROMA].first_code[14], 0x3FE0);
    EXPECT_EQ(tables()[AC_CHROMA].first_code[15], 0x7FC2);
    EXPECT_EQ(tables()[AC_CHROMA].first_code[16], 0xFF88);
}

// Code ranges at their edges, including the quirks at the top of the DC tables.
TEST(HuffmanTable, CodeLengthsAtRangeEdges) {
    struct Case {
        unsigned table;
        std::uint32_t prefix;
        int length;
    } cases[] = {
        {DC_LUMA, 0x0000, 2},    {DC_LUMA, 0x3FFF, 2},    {DC_LUMA, 0x4000, 3},
        {DC_LUMA, 0xFE00, 8},    {DC_LUMA, 0xFEFF, 8},    {DC_LUMA, 0xFF00, 9},
        {DC_LUMA, 0xFF80, 9},    {DC_LUMA, 0xFFFE, 9},    {DC_LUMA, 0xFFFF, 0},
        {DC_CHROMA, 0xFFC0, 11}, {DC_CHROMA, 0xFFE0, 11}, {DC_CHROMA, 0xFFFE, 11},
        {DC_CHROMA, 0xFFFF, 0},  {AC_LUMA, 0xA000, 4},    {AC_LUMA, 0xFF80, 15},
        {AC_LUMA, 0xFF82, 16},   {AC_LUMA, 0xFFFE, 16},   {AC_LUMA, 0xFFFF, 0},
        {AC_CHROMA, 0x0000, 2},  {AC_CHROMA, 0xFF84, 15}, {AC_CHROMA, 0xFF88, 16},
        {AC_CHROMA, 0xFFFF, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tables()[c.table].code_length[c.prefix], c.length)
            << c.table << " " << std::hex << c.prefix;
}

// Every code of the canonical assignment (rebuilt here from the code counts alone) has its
// own length in code_length, decodes to the symbol stored for it and consumes exactly its
// length.
TEST(HuffmanTable, EveryCodeDecodesToItsSymbolInOrder) {
    struct Info {
        unsigned table;
        std::vector<int> counts;
    } infos[] = {
        {DC_LUMA, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {AC_LUMA, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}},
        {DC_CHROMA, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {AC_CHROMA, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
    };
    for (const auto& info : infos) {
        const HuffmanTable& t = tables()[info.table];
        std::uint32_t code = 0;
        for (std::uint32_t len = 1; len <= 16; ++len) {
            for (int r = 0; r < info.counts[len - 1]; ++r, ++code) {
                // The code left-aligned, followed by zero bits.
                std::array<std::uint8_t, 12> data{};
                const std::uint32_t w = code << (32 - len);
                for (int b = 0; b < 4; ++b) data[4 + b] = static_cast<std::uint8_t>(w >> (8 * b));
                auto reader = BitReader::open(data, 4);
                const auto sym = decode_symbol(reader, t);
                EXPECT_EQ(sym, t.symbol[256 * r + len]) << info.table << " len " << len;
                EXPECT_EQ(t.code_length[w >> 16], len) << info.table << " code " << code;
                EXPECT_EQ(32 - reader.lookahead_bits, static_cast<std::int32_t>(len));
            }
            code <<= 1;
        }
    }
}

struct BlockResult {
    std::int32_t pred;
    std::array<std::int32_t, 384> coef;
    std::uint64_t bits_consumed;
};

BlockResult run_block(std::string_view bits, bool chroma, std::int32_t pred = 0,
                      std::size_t base = 0) {
    auto data = pack_bits(bits, {0, 0, 0, 0});
    data.resize(data.size() + 64, 0);  // real zero bytes, so position keeps counting
    auto reader = BitReader::open(data, 4);
    BlockResult out{};
    const auto& t = tables();
    out.pred = decode_block(reader, t[chroma ? DC_CHROMA : DC_LUMA],
                            t[chroma ? AC_CHROMA : AC_LUMA], pred, out.coef, base);
    // Bits consumed: bytes loaded minus the bits still held in window and look-ahead.
    out.bits_consumed =
        (reader.position - 4) * 8 - 32 - static_cast<std::uint64_t>(reader.lookahead_bits);
    return out;
}

TEST(DecodeBlock, DcOnlyBlocks) {
    struct Case {
        const char* bits;
        bool chroma;
        std::int32_t pred_in, pred_out;
        std::uint64_t bits_consumed;
    } cases[] = {
        {"011 11 1010", false, 10, 13, 9},     // category 2, value 3, end of block
        {"010 0 1010", false, 0, -1, 8},       // category 1, bit 0: -1
        {"010 1 1010", false, 0, 1, 8},        // category 1, bit 1: +1
        {"00 1010", false, 7, 7, 6},           // category 0 reads no value bits
        {"111111111 1010", false, 4, 4, 13},   // DC luma prefix with no code
        {"11111111111 00", true, -4, -4, 13},  // DC chroma prefix with no code
        {"00 00", true, 0, 0, 4},              // chroma block from zero bits
    };
    for (const auto& c : cases) {
        auto r = run_block(c.bits, c.chroma, c.pred_in, 64);
        EXPECT_EQ(r.pred, c.pred_out) << c.bits;
        EXPECT_EQ(r.coef[64], c.pred_out) << c.bits;
        EXPECT_EQ(r.bits_consumed, c.bits_consumed) << c.bits;
        for (std::size_t i = 0; i < 384; ++i)
            if (i != 64) EXPECT_EQ(r.coef[i], 0) << c.bits << " at " << i;
    }
}

TEST(DecodeBlock, PredictorWrapsAround) {
    // Category 11, value 2047 (all ones): 2147483547 + 2047 wraps.
    auto r = run_block("111111110 11111111111 1010", false, 2147483547);
    EXPECT_EQ(r.pred, -2147481702);
}

TEST(DecodeBlock, AllOnesConsumesNothing) {
    auto r = run_block("11111111111111111111111111111111", false, 42);
    EXPECT_EQ(r.pred, 42);
    EXPECT_EQ(r.coef[0], 42);
    EXPECT_EQ(r.bits_consumed, 0u);
}

TEST(DecodeBlock, RunsAndZeroRuns) {
    // ZRL (11111111001), then run 0 / size 1 (00) with value bit 1: +1 at zig-zag 17.
    auto r = run_block("00 11111111001 00 1 1010", false);
    EXPECT_EQ(r.coef[19], 1);  // row-major position of zig-zag 17

    // Three 0xF1 symbols (1111111111110101) with one value bit each fill zig-zag 16, 32
    // and 48; a fourth ends the block after its code, leaving its value bit unread.
    const char* f1 = "1111111111110101";
    std::string bits = "00";
    for (int i = 0; i < 3; ++i) bits += std::string(f1) + "1";
    bits += f1;
    bits += "1";
    r = run_block(bits, false);
    EXPECT_EQ(r.coef[12], 1);
    EXPECT_EQ(r.coef[35], 1);
    EXPECT_EQ(r.coef[58], 1);
    EXPECT_EQ(r.bits_consumed, 69u);

    // Four ZRLs from k = 1 end the block without an end-of-block code.
    r = run_block("00 11111111001 11111111001 11111111001 11111111001 1010", false);
    EXPECT_EQ(r.bits_consumed, 46u);
}

TEST(DecodeBlock, CoefficientAtPosition63EndsTheBlock) {
    // Run 15 size 1 three times reaches 48; then run 14 size 1 (0xE1, 16-bit code
    // 1111111111101011) lands on 63 and ends the block with no end-of-block code after it.
    std::string bits = "00";
    for (int i = 0; i < 3; ++i) bits += "1111111111110101 0";
    bits += "1111111111101011 1";
    bits += "1010";  // would be an end-of-block, must stay unread
    auto r = run_block(bits, false);
    EXPECT_EQ(r.coef[63], 1);
    EXPECT_EQ(r.coef[12], -1);
    EXPECT_EQ(r.bits_consumed, 2u + 3 * 17 + 17);
}

TEST(DecodeBlock, LumaFromZeroBitsIsAllMinusOne) {
    auto r = run_block("", false);
    EXPECT_EQ(r.coef[0], 0);
    for (std::size_t i = 1; i < 64; ++i) EXPECT_EQ(r.coef[i], -1) << i;
    EXPECT_EQ(r.bits_consumed, 191u);
}

}  // namespace
}  // namespace corvane
