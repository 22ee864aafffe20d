/*
 * Checks the bit reader's visible state after opening at a byte offset and after skips, then
 * checks the sign extension of coded values. Each reader case builds a small byte buffer, opens it
 * at an offset and compares the 32-bit window, and in some cases the look-ahead count and byte
 * position, with values worked out by hand or by a separate word loader. Bits are taken from the
 * top of the window, while the words themselves are little-endian, so the last byte of each word
 * is consumed first. Several cases run past the end of the data, where the window must read as
 * zeros.
 */
#include "bits/bit_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(BitReader, OpenLoadsWindowFromLittleEndianWord) {
    auto data = bytes({0, 0, 1, 0xBC, 0x00, 0x00, 0x00, 0x90, 0, 0, 0, 0});
    auto r = BitReader::open(data, 4);
    EXPECT_EQ(r.window, 0x90000000u);
    EXPECT_EQ(r.window >> 28, 9u);
    // The window already holds the old word, so the reader is opened again to pick up the changed
    // byte.
    data[7] = 0x9A;
    r = BitReader::open(data, 4);
    r.skip(4);
    EXPECT_EQ(r.window >> 28, 0xAu);  // low four bits of byte 7
}

TEST(BitReader, SkipZeroChangesNothing) {
    auto data = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    auto r = BitReader::open(data, 4);
    const auto before = r;
    r.skip(0);
    EXPECT_EQ(r.window, before.window);
    EXPECT_EQ(r.lookahead, before.lookahead);
    EXPECT_EQ(r.lookahead_bits, before.lookahead_bits);
    EXPECT_EQ(r.position, before.position);
}

// Skips that add up to whole words leave exactly the little-endian word at offset + 4k in
// the window, whatever the split of the skips.
TEST(BitReader, WholeWordSkipsLandOnWords) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 41; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    auto word_at = [&](std::size_t off) {
        std::uint32_t w = 0;
        // Bytes past the end count as zero: with 41 bytes, the word at 40 has only its low byte
        // set and the word at 44 is 0.
        for (std::size_t i = 0; i < 4; ++i)
            if (off + i < data.size()) w |= std::uint32_t{data[off + i]} << (8 * i);
        return w;
    };
    for (std::uint32_t step : {1u, 3u, 4u, 7u, 8u, 16u, 31u}) {
        auto r = BitReader::open(data, 4);
        std::uint64_t consumed = 0;
        for (int k = 1; k <= 12; ++k) {
            while (consumed < 32u * k) {
                // The last skip is cut to land on the word boundary: step 7 makes four skips of 7,
                // then one of 4.
                const auto n =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(step, 32u * k - consumed));
                r.skip(n);
                consumed += n;
            }
            EXPECT_EQ(r.window, word_at(4 + 4 * k)) << "step " << step << " word " << k;
        }
        EXPECT_LE(r.position, data.size());
    }
}

TEST(BitReader, SkipEqualToLookaheadLoadsOneWord) {
    auto data = bytes({0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    auto r = BitReader::open(data, 4);
    r.skip(20);
    EXPECT_EQ(r.lookahead_bits, 12);
    const auto pos = r.position;
    r.skip(11);  // one less than the look-ahead: nothing loaded
    EXPECT_EQ(r.lookahead_bits, 1);
    EXPECT_EQ(r.position, pos);
    r.skip(1);  // equal: one word loaded, look-ahead full again
    EXPECT_EQ(r.lookahead_bits, 32);
    EXPECT_EQ(r.position, pos + 4);
}

TEST(BitReader, PartialLastWordPutsZeroBytesFirst) {
    auto data = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB});  // 13 bytes
    auto r = BitReader::open(data, 4);
    r.skip(31);
    r.skip(31);
    r.skip(2);                         // 64 bits consumed
    EXPECT_EQ(r.window, 0x000000ABu);  // 24 zero bits, then byte 12
    // The position stops at the data size, 13, not at 16 where a full word would end.
    EXPECT_EQ(r.position, 13u);
    for (int i = 0; i < 10; ++i) r.skip(31);
    EXPECT_EQ(r.window, 0u);
    EXPECT_EQ(r.position, 13u);
}

TEST(BitReader, OpenAtOrPastEndIsAllZero) {
    auto data = bytes({0xFF, 0xFF, 0xFF, 0xFF});
    for (std::uint64_t off : {4u, 9u}) {
        auto r = BitReader::open(data, off);
        EXPECT_EQ(r.window, 0u);
        // Here the position keeps the requested offset, even 9 in a 4-byte buffer.
        EXPECT_EQ(r.position, off);
        r.skip(31);
        EXPECT_EQ(r.window, 0u);
    }
}

// A value below 2^(s-1) stands for v - 2^s + 1, others for themselves: with s = 2, 1 gives -2 and
// 2 stays 2.
TEST(Extend, SignExtendsBySize) {
    struct Case {
        std::uint32_t v, s;
        std::int32_t want;
    } cases[] = {{0, 1, -1}, {1, 1, 1},      {0, 2, -3},       {1, 2, -2},       {2, 2, 2},
                 {3, 2, 3},  {0, 11, -2047}, {1024, 11, 1024}, {2047, 11, 2047}, {0, 15, -32767}};
    for (const auto& c : cases) EXPECT_EQ(extend(c.v, c.s), c.want) << c.v << "/" << c.s;
}

}  // namespace
}  // namespace corvane
