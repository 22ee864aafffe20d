// The fast paths against the reference code they replace: same inputs to both, every output
// compared, random and extreme inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "bit_reader.hpp"
#include "huffman.hpp"
#include "idct.hpp"

namespace corvane {
namespace {

// Streams that reach the odd corners of the tables: runs of 1 bits give the longest codes,
// the DC prefixes that begin with no code and the all-ones prefix; runs of 0 bits give
// long chains of -1 coefficients.
std::vector<std::uint8_t> biased_stream(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::uniform_int_distribution<int> pick(0, 9), byte(0, 255);
    for (auto& b : data) {
        const int p = pick(rng);
        b = static_cast<std::uint8_t>(p < 2 ? 0xFF : p < 3 ? 0x00 : p < 4 ? 0xFE : byte(rng));
    }
    return data;
}

struct EntropyCase {
    bool chroma;
    std::int32_t pred;
};

// Block after block through both readers: same coefficients, predictor and reader state.
TEST(FastEntropy, MatchesReferenceBlockForBlock) {
    const auto& tables = builtin_huffman_tables();
    const auto& lookups = builtin_huffman_lookups();
    std::mt19937 rng(1234);
    const EntropyCase cases[] = {{false, 0}, {true, 0}, {false, 2147483000}, {true, -2147483000}};
    for (int round = 0; round < 200; ++round) {
        auto data = biased_stream(rng, 4096);
        if (round == 0) std::fill(data.begin(), data.end(), 0xFF);
        if (round == 1) std::fill(data.begin(), data.end(), 0x00);
        for (const auto& c : cases) {
            const auto& dc = tables[c.chroma ? DC_CHROMA : DC_LUMA];
            const auto& ac = tables[c.chroma ? AC_CHROMA : AC_LUMA];
            const auto& dcl = lookups[c.chroma ? DC_CHROMA : DC_LUMA];
            const auto& acl = lookups[c.chroma ? AC_CHROMA : AC_LUMA];
            BitReader ref = BitReader::open(data, 4);
            BitReader fast = ref;
            std::int32_t ref_pred = c.pred, fast_pred = c.pred;
            // 1660 bits a block at most: 12 blocks stay well inside 4096 bytes.
            for (int block = 0; block < 12; ++block) {
                std::array<std::int32_t, 384> want{}, got{};
                ref_pred = decode_block(ref, dc, ac, ref_pred, want, 64);
                BitBuffer64 bits = BitBuffer64::take(fast);
                bool has_ac = false;
                fast_pred = decode_block_fast(bits, dc, dcl, ac, acl, fast_pred, got.data() + 64,
                                              has_ac);
                bits.give_back(fast);
                ASSERT_EQ(fast_pred, ref_pred) << "round " << round << " block " << block;
                ASSERT_EQ(got, want) << "round " << round << " block " << block;
                bool want_ac = false;
                for (int i = 65; i < 128; ++i) want_ac |= want[i] != 0;
                ASSERT_EQ(has_ac, want_ac);
                ASSERT_EQ(fast.window, ref.window);
                ASSERT_EQ(fast.lookahead, ref.lookahead);
                ASSERT_EQ(fast.lookahead_bits, ref.lookahead_bits);
                ASSERT_EQ(fast.position, ref.position);
            }
        }
    }
}

TEST(FastEntropy, LookupAgreesWithFullTables) {
    // Every window of the lookup decodes like the 16-bit tables, for both table kinds.
    const auto& tables = builtin_huffman_tables();
    const auto& lookups = builtin_huffman_lookups();
    for (unsigned t = 0; t < 4; ++t) {
        for (std::uint32_t p = 0; p < (1u << kLookupBits); ++p) {
            const std::uint32_t e = lookups[t][p];
            if (!(e & 15)) continue;
            for (std::uint32_t tail : {0u, 0x3Fu, 0x15u}) {
                std::vector<std::uint8_t> data(12, 0);
                const std::uint32_t w = (p << 22) | (tail << 16);
                for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(w >> (8 * i));
                BitReader r = BitReader::open(data, 4);
                const std::uint32_t sym = decode_symbol(r, tables[t]);
                ASSERT_EQ((e >> 8) & 0xFF, sym) << t << " " << p;
                ASSERT_EQ(32u - static_cast<std::uint32_t>(r.lookahead_bits), e & 15);
            }
        }
    }
}

}  // namespace
}  // namespace corvane
