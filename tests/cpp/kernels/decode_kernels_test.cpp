// The decoder's kernel sets against the reference code they replace: same inputs to both,
// every output compared, random and extreme inputs, sentinels past the outputs.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bits/bit_reader.hpp"
#include "decode/context.hpp"
#include "decode/entropy.hpp"
#include "decode/frame.hpp"
#include "decode/idct.hpp"
#include "decode/kernels/kernels.hpp"
#include "decode/place.hpp"
#include "format/colour_tables.hpp"
#include "format/samples.hpp"
#include "kernels/harness.hpp"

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
    const auto& lookups = builtin_entropy_lookups();
    std::mt19937 rng(1234);
    const EntropyCase cases[] = {{false, 0}, {true, 0}, {false, 2147483000}, {true, -2147483000}};
    for (int round = 0; round < 200; ++round) {
        auto data = biased_stream(rng, 4096);
        if (round == 0) std::fill(data.begin(), data.end(), 0xFF);
        if (round == 1) std::fill(data.begin(), data.end(), 0x00);
        for (const auto& c : cases) {
            const auto& dc = tables[c.chroma ? DC_CHROMA : DC_LUMA];
            const auto& ac = tables[c.chroma ? AC_CHROMA : AC_LUMA];
            const auto& dcl = lookups.dc[c.chroma];
            const auto& acl = lookups.ac[c.chroma];
            BitReader ref = BitReader::open(data, 4);
            BitReader fast = ref;
            std::int32_t ref_pred = c.pred, fast_pred = c.pred;
            // 1660 bits a block at most: 12 blocks stay well inside 4096 bytes.
            for (int block = 0; block < 12; ++block) {
                std::array<std::int32_t, 384> want{}, got{};
                ref_pred = decode_block(ref, dc, ac, ref_pred, want, 64);
                bool has_ac = false;
                fast_pred =
                    decode_block_fast(fast, dc, dcl, ac, acl, fast_pred, got.data() + 64, has_ac);
                ASSERT_EQ(fast_pred, ref_pred) << "round " << round << " block " << block;
                ASSERT_EQ(got, want) << "round " << round << " block " << block;
                // has_ac may be set for a block without AC coefficients (a ZRL stores a
                // zero), never the other way round.
                bool want_ac = false;
                for (int i = 65; i < 128; ++i) want_ac |= want[i] != 0;
                ASSERT_TRUE(has_ac || !want_ac);
                ASSERT_EQ(fast.window, ref.window);
                ASSERT_EQ(fast.lookahead, ref.lookahead);
                ASSERT_EQ(fast.lookahead_bits, ref.lookahead_bits);
                ASSERT_EQ(fast.position, ref.position);
            }
        }
    }
}

// Every set's macroblock decoder against the reference on biased streams, macroblock after
// macroblock to the end of the data, so that the last ones go through the hand-over to the
// reference reader: same coefficients, predictors and reader state.
TEST(FastEntropy, EverySetMatchesReferenceMacroblockForMacroblock) {
    std::mt19937 rng(4321);
    test::each_decode_set([&](const dsp::Kernels& k) {
        for (int round = 0; round < 60; ++round) {
            const auto data = biased_stream(rng, 600 + 997 * static_cast<std::size_t>(round));
            for (const SubsamplingMode mode : {SubsamplingMode::Yuv420, SubsamplingMode::Yuv444}) {
                const FrameContext ctx = make_context(mode, k);
                const std::size_t blocks = luma_blocks(mode) + 2;
                BitReader ref = BitReader::open(data, 4);
                BitReader got = ref;
                DcPredictors ref_pred, got_pred;
                // A macroblock of sixteen 1 bits a block consumes nothing (the all-ones
                // prefix): the walk ends there too.
                std::uint64_t before = ~std::uint64_t{0};
                for (int mb = 0; ref.bits_consumed(4) < 8 * data.size() + 64; ++mb) {
                    if (ref.bits_consumed(4) == before) break;
                    before = ref.bits_consumed(4);
                    std::array<std::int32_t, 384> want{}, have{};
                    bool want_ac[6] = {}, have_ac[6] = {};
                    entropy_decode_reference(ref, ctx, ref_pred, want.data(), want_ac);
                    k.entropy(got, ctx, got_pred, have.data(), have_ac);
                    const std::string at = std::string(k.name) + " round " + std::to_string(round) +
                                           " mb " + std::to_string(mb);
                    ASSERT_EQ(have, want) << at;
                    for (std::size_t b = 0; b < blocks; ++b) {
                        bool any = false;
                        for (std::size_t i = 1; i < 64; ++i) any |= want[64 * b + i] != 0;
                        ASSERT_TRUE(have_ac[b] || !any) << at;
                    }
                    ASSERT_EQ(got_pred.y, ref_pred.y) << at;
                    ASSERT_EQ(got_pred.cb, ref_pred.cb) << at;
                    ASSERT_EQ(got_pred.cr, ref_pred.cr) << at;
                    ASSERT_EQ(got.window, ref.window) << at;
                    ASSERT_EQ(got.lookahead_bits, ref.lookahead_bits) << at;
                    ASSERT_EQ(got.position, ref.position) << at;
                    ASSERT_EQ(got.zero_bytes, ref.zero_bytes) << at;
                }
            }
        }
    });
}

// A 12-byte stream whose first 32 bits are `w`, then zeros.
std::vector<std::uint8_t> stream_of(std::uint32_t w) {
    std::vector<std::uint8_t> data(12, 0);
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(w >> (8 * i));
    return data;
}

TEST(FastEntropy, DcLookupAgreesWithFullTables) {
    // Every window of the lookup decodes like the 16-bit tables followed by the value bits,
    // and the end-of-block code of the AC table where the entry says one follows, whatever
    // bits follow the window.
    const auto& tables = builtin_huffman_tables();
    const auto& lookups = builtin_entropy_lookups();
    std::size_t ends = 0;
    for (unsigned chroma = 0; chroma < 2; ++chroma) {
        const HuffmanTable& table = tables[chroma ? DC_CHROMA : DC_LUMA];
        const HuffmanTable& ac_table = tables[chroma ? AC_CHROMA : AC_LUMA];
        for (std::uint32_t p = 0; p < (1u << kLookupBits); ++p) {
            const std::uint32_t e = lookups.dc[chroma][p];
            const std::uint32_t len = (e >> 6) & 15;
            if (len == 0) {
                ASSERT_EQ(e, 0u);
                continue;
            }
            for (std::uint32_t tail : {0u, 0x3Fu, 0x15u}) {
                BitReader r = BitReader::open(stream_of((p << 22) | (tail << 16)), 4);
                const std::uint32_t size = decode_symbol(r, table);
                ASSERT_EQ(32u - static_cast<std::uint32_t>(r.lookahead_bits), len)
                    << chroma << " " << p;
                if (!(e & 31)) {
                    ASSERT_EQ((e >> 16) & 0xFF, size) << chroma << " " << p;
                    ASSERT_GT(len + size, kLookupBits) << chroma << " " << p;
                    continue;
                }
                const std::int32_t value = size ? extend(r.window >> (32 - size), size) : 0;
                ASSERT_EQ(static_cast<std::int32_t>(e) >> 16, value) << chroma << " " << p;
                if (!(e & 32)) {
                    ASSERT_EQ(e & 31, len + size) << chroma << " " << p;
                    continue;
                }
                // An end of block follows: the AC table's symbol 0 right after the value.
                ++ends;
                r.skip(size);
                ASSERT_EQ(decode_symbol(r, ac_table), 0u) << chroma << " " << p;
                ASSERT_EQ(e & 31, 32u - static_cast<std::uint32_t>(r.lookahead_bits))
                    << chroma << " " << p;
            }
        }
    }
    ASSERT_GT(ends, 0u);
}

TEST(FastEntropy, FullTableIndexStaysInTable) {
    // The fast decoder reads the 16-bit tables with the index masked to 16 bits instead of
    // checked: every prefix of the built-in tables must give an index inside the table.
    for (const HuffmanTable& t : builtin_huffman_tables()) {
        for (std::uint32_t p = 0; p < 65536; ++p) {
            const std::uint32_t len = t.code_length[p];
            const std::uint32_t code = len ? p >> (16 - len) : 0;
            const std::uint32_t rank = (code - t.first_code[len]) & 0xFFFF;
            ASSERT_LT(256 * rank + len, 65536u) << p;
        }
    }
}

TEST(FastEntropy, AcLookupAgreesWithFullTables) {
    // Every window decodes like the 16-bit tables: the first symbol with its value, read from
    // the bits as the decoder reads it, and the second where the entry has one, whatever bits
    // follow the window.
    const auto& tables = builtin_huffman_tables();
    const auto& lookups = builtin_entropy_lookups();
    const auto run_of = [](std::uint32_t sym) {
        return (sym & 15) == 0 && sym >> 4 != 15 ? 63u : sym >> 4;
    };
    const auto value_at = [](const BitReader& r, std::uint32_t size) {
        return size ? extend(r.window >> (32 - size), size) : 0;
    };
    std::size_t pairs = 0, past = 0, full = 0;
    for (unsigned chroma = 0; chroma < 2; ++chroma) {
        const HuffmanTable& table = tables[chroma ? AC_CHROMA : AC_LUMA];
        const AcLookup& lookup = lookups.ac[chroma];
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(lookup.natural[i], NATURAL_ORDER[i]);
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(lookup.offsets[i], EXTEND_OFFSETS[i % 16]);
        for (std::uint32_t p = 0; p < (1u << kPairBits); ++p) {
            const AcStep& e = lookup.steps[p];
            for (std::uint32_t tail : {0u, 0x1Fu, 0x15u, 0x1FFFFFu}) {
                const std::string at =
                    std::to_string(chroma) + " " + std::to_string(p) + " " + std::to_string(tail);
                const std::uint32_t word = (p << 21) | tail;
                const std::uint64_t bits = std::uint64_t{word} << 32;
                BitReader r = BitReader::open(stream_of(word), 4);
                const std::uint32_t sym1 = decode_symbol(r, table);
                const std::uint32_t len1 = 32u - static_cast<std::uint32_t>(r.lookahead_bits);
                const std::uint32_t size1 = sym1 & 15;
                if (e.consumed == 0) {
                    // Through the 16-bit table: a long code, an 11-bit code with value bits,
                    // or the all-ones prefix.
                    ASSERT_EQ(e.run, 64u) << at;
                    ASSERT_TRUE(len1 > kPairBits || (len1 == kPairBits && size1 > 0) ||
                                p == (1u << kPairBits) - 1)
                        << at;
                    ++full;
                    continue;
                }
                ASSERT_EQ(e.run, run_of(sym1)) << at;
                ASSERT_EQ(e.value_size, size1) << at;
                ASSERT_EQ(64u - e.value_start, len1 + size1) << at;
                const std::uint64_t raw =
                    (bits >> e.value_start) & ((std::uint64_t{1} << e.value_size) - 1);
                if (run_of(sym1) != 63) {
                    ASSERT_EQ(static_cast<std::int32_t>(raw) + lookup.offsets[e.sizes],
                              value_at(r, size1))
                        << at;
                }
                past += len1 + size1 > kPairBits;
                r.skip(size1);
                if (e.second == 0) {
                    ASSERT_EQ(e.consumed, len1 + size1) << at;
                    ASSERT_EQ(e.sizes >> 4, 0u) << at;
                    ASSERT_EQ(e.second_value, 0) << at;
                    continue;
                }
                ++pairs;
                const std::uint32_t sym2 = decode_symbol(r, table);
                // The bits consumed so far, less the first code and value.
                const std::uint32_t len2 =
                    32u - static_cast<std::uint32_t>(r.lookahead_bits) - len1 - size1;
                const std::uint32_t size2 = sym2 & 15;
                ASSERT_EQ(e.second, 1 + run_of(sym2)) << at;
                ASSERT_EQ(e.sizes >> 4, size2) << at;
                ASSERT_EQ(e.consumed, len1 + size1 + len2 + size2) << at;
                ASSERT_LE(e.consumed, kPairBits) << at;
                ASSERT_EQ(e.second_value, run_of(sym2) == 63 ? 0 : value_at(r, size2)) << at;
            }
        }
    }
    ASSERT_GT(pairs, 0u);
    ASSERT_GT(past, 0u);
    ASSERT_GT(full, 0u);
}

TEST(FastEntropy, LongCodesAgreeWithFullTables) {
    // The copy of the top of each AC table decodes every 16-bit prefix there as the reference
    // reader does: the same symbol and the same bits consumed (none where no code begins).
    const auto& tables = builtin_huffman_tables();
    const auto& lookups = builtin_entropy_lookups();
    std::size_t codes = 0;
    for (unsigned chroma = 0; chroma < 2; ++chroma) {
        const HuffmanTable& table = tables[chroma ? AC_CHROMA : AC_LUMA];
        const AcLookup& lookup = lookups.ac[chroma];
        for (std::uint32_t i = 0; i < kLongCodes; ++i) {
            const std::uint32_t p = kLongBase + i;
            BitReader r = BitReader::open(stream_of(p << 16 | 0xA5A5), 4);
            const std::uint32_t symbol = decode_symbol(r, table);
            const std::uint32_t length = 32u - static_cast<std::uint32_t>(r.lookahead_bits);
            const std::uint32_t e = lookup.long_codes[i];
            ASSERT_EQ(e >> 8, length) << chroma << " " << p;
            if (length > 0) {
                ASSERT_EQ(e & 0xFF, symbol) << chroma << " " << p;
                ++codes;
            }
        }
    }
    ASSERT_GT(codes, 0u);
}

// Coefficient blocks that reach the corners of the arithmetic: zeros, DC alone, small values
// as decoding gives them, values that wrap the 32-bit products, and the extremes.
std::array<std::int32_t, 64> coefficient_block(std::mt19937& rng, int kind) {
    std::array<std::int32_t, 64> c{};
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX), small(-1023, 1023),
        pos(0, 63), count(0, 12);
    switch (kind % 6) {
        case 0:
            c[0] = any(rng);
            break;
        case 1:
            c[0] = small(rng);
            for (int n = count(rng); n > 0; --n) c[pos(rng)] = small(rng);
            break;
        case 2:
            for (auto& v : c) v = small(rng);
            break;
        case 3:
            for (auto& v : c) v = any(rng);
            break;
        case 4:
            for (auto& v : c) v = (rng() & 1) ? INT32_MAX : INT32_MIN;
            break;
        case 5:
            for (int n = count(rng); n > 0; --n) c[pos(rng)] = any(rng) >> (rng() % 31);
            break;
    }
    return c;
}

// Each kernel set against the scalar reference; 16 sentinel bytes after the output.
TEST(DspKernels, IdctMatchesScalarReference) {
    std::mt19937 rng(99);
    test::each_decode_set([&](const dsp::Kernels& k) {
        for (int round = 0; round < 3000; ++round) {
            const auto coef = coefficient_block(rng, round);
            for (const DequantTables* tables : {&DEQUANT_YUV420, &DEQUANT_YUV444}) {
                const DequantTable& dq = (*tables)[round % 4];
                std::array<std::uint8_t, 64> want;
                idct_block_scalar(coef, 0, dq, want, 0, RANGE_LIMIT);
                std::array<std::uint8_t, 80> got;
                got.fill(test::kSentinel);
                k.idct(coef.data(), dq.data(), got.data());
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), 64))
                    << k.name << " round " << round;
                for (std::size_t i = 64; i < got.size(); ++i)
                    ASSERT_EQ(got[i], test::kSentinel) << k.name;
            }
        }
    });
}

// Two blocks in one call, each with its own table, against two calls of the reference;
// 16 sentinel bytes after the output.
TEST(DspKernels, TwoBlockIdctMatchesScalarReference) {
    std::mt19937 rng(98);
    test::each_decode_set([&](const dsp::Kernels& k) {
        for (int round = 0; round < 3000; ++round) {
            std::array<std::int32_t, 128> coef;
            const auto first = coefficient_block(rng, round);
            const auto second = coefficient_block(rng, round / 7);
            std::copy(first.begin(), first.end(), coef.begin());
            std::copy(second.begin(), second.end(), coef.begin() + 64);
            const DequantTables& tables = round % 2 ? DEQUANT_YUV420 : DEQUANT_YUV444;
            const DequantTable& dq0 = tables[round % 4];
            const DequantTable& dq1 = tables[(round / 4) % 4];
            std::array<std::uint8_t, 128> want;
            idct_block_scalar(coef, 0, dq0, want, 0, RANGE_LIMIT);
            idct_block_scalar(coef, 64, dq1, want, 64, RANGE_LIMIT);
            std::array<std::uint8_t, 144> got;
            got.fill(test::kSentinel);
            k.idct2(coef.data(), dq0.data(), dq1.data(), got.data());
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), 128)) << k.name << " round " << round;
            for (std::size_t i = 128; i < got.size(); ++i)
                ASSERT_EQ(got[i], test::kSentinel) << k.name;
        }
    });
}

TEST(DspKernels, DcOnlyShortcutMatchesTransform) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    for (int round = 0; round < 20000; ++round) {
        std::array<std::int32_t, 64> coef{};
        coef[0] = round < 4 ? std::array<std::int32_t, 4>{INT32_MIN, INT32_MAX, -1, 0}[round]
                            : any(rng) >> (round % 32);
        const DequantTable& dq = DEQUANT_YUV420[round % 4];
        std::array<std::uint8_t, 64> want, got;
        idct_block_scalar(coef, 0, dq, want, 0, RANGE_LIMIT);
        idct_block_dc_only(coef[0], dq, got.data(), RANGE_LIMIT);
        ASSERT_EQ(got, want) << coef[0];
    }
}

// A macroblock wholly inside a picture through the placement kernels, against the reference
// placement into a picture of the same stride; the bytes around the block stay untouched, and
// samples past the mode's layout (other blocks' slots, in the in-place target) change nothing.
// The fused 4:4:4 kernel places the same and saves the square's old rows to its slot,
// gapless, writing nothing past its end.
TEST(DspKernels, PlacementMatchesReference) {
    std::mt19937 rng(7);
    test::each_decode_set([&](const dsp::Kernels& k) {
        for (SubsamplingMode mode : {SubsamplingMode::Yuv420, SubsamplingMode::Yuv444}) {
            const bool is420 = mode == SubsamplingMode::Yuv420;
            const std::uint64_t size = macroblock_size(mode);
            const std::uint64_t width = 3 * size + 5, height = 2 * size + 3;
            const std::size_t at = 3 * (size * width + size), layout = is420 ? 384 : 192;
            for (int round = 0; round < 400; ++round) {
                MacroblockSampleBuffer samples;
                for (auto& v : samples) v = static_cast<std::uint8_t>(rng());
                if (round < 4) samples.fill(std::array<std::uint8_t, 4>{0, 255, 16, 235}[round]);
                std::vector<std::uint8_t> old(3 * width * height);
                for (auto& v : old) v = static_cast<std::uint8_t>(rng());
                std::vector<std::uint8_t> want = old, got = old;
                convert_and_place(mode, *dsp::kernel_set("reference"), samples, 1, 1,
                                  {want, width, height});
                MacroblockSampleBuffer other = samples;
                for (std::size_t i = layout; i < other.size(); ++i) other[i] ^= 0xFF;
                (is420 ? k.place_420 : k.place_444)(other.data(), got.data() + at, 3 * width);
                ASSERT_EQ(got, want) << k.name << " mode " << int(mode) << " round " << round;

                if (is420) continue;
                std::vector<std::uint8_t> fused = old, slot(192 + 64, 0xA5), want_slot = slot;
                for (std::size_t r = 0; r < 8; ++r)
                    std::memcpy(want_slot.data() + 24 * r, old.data() + at + r * 3 * width, 24);
                k.place_save_444(other.data(), fused.data() + at, 3 * width, slot.data());
                ASSERT_EQ(fused, want) << k.name << " fused, round " << round;
                ASSERT_EQ(slot, want_slot) << k.name << " slot, round " << round;
            }
        }
    });
}

// Whole macroblocks through each kernel set and through the reference set: same pictures,
// predictors and reader state, down to the end of the data where the fast entropy decoding
// hands over to the reference reader.
TEST(FastPaths, MacroblocksMatchReference) {
    const dsp::Kernels& reference = *dsp::kernel_set("reference");
    std::mt19937 rng(31);
    test::each_decode_set([&](const dsp::Kernels& kernels) {
        for (SubsamplingMode mode : {SubsamplingMode::Yuv420, SubsamplingMode::Yuv444}) {
            const FrameContext ref_ctx = make_context(mode, reference);
            const FrameContext fast_ctx = make_context(mode, kernels);
            const bool is420 = mode == SubsamplingMode::Yuv420;
            const std::uint64_t width = is420 ? 72 : 36,
                                height = is420 ? 40 : 20;  // edge blocks too
            for (int round = 0; round < 40; ++round) {
                auto data = biased_stream(rng, 3000 + 50 * static_cast<std::size_t>(round));
                std::vector<std::uint8_t> want(3 * width * height, 0), got = want;
                BitReader ref = BitReader::open(data, 4), fast = ref;
                DcPredictors ref_pred, fast_pred;
                MacroblockSampleBuffer ref_samples, fast_samples;
                CoefficientBuffer ref_coefficients, fast_coefficients;
                for (int n = 0; n < 60; ++n) {
                    const std::uint64_t x = n % 6, y = (n / 6) % 4, table = (n % 3 == 0) ? 2 : 0;
                    decode_dct_macroblock(ref, ref_ctx, table, ref_pred, ref_coefficients,
                                          ref_samples);
                    convert_and_place(ref_ctx.mode, ref_ctx.kernels, ref_samples, x, y,
                                      {want, width, height});
                    decode_dct_macroblock(fast, fast_ctx, table, fast_pred, fast_coefficients,
                                          fast_samples);
                    convert_and_place(fast_ctx.mode, fast_ctx.kernels, fast_samples, x, y,
                                      {got, width, height});
                    ASSERT_EQ(fast.window, ref.window) << round << " " << n;
                    ASSERT_EQ(fast.lookahead, ref.lookahead);
                    ASSERT_EQ(fast.lookahead_bits, ref.lookahead_bits);
                    ASSERT_EQ(fast.position, ref.position);
                    ASSERT_EQ(fast_pred.y, ref_pred.y);
                    ASSERT_EQ(fast_pred.cb, ref_pred.cb);
                    ASSERT_EQ(fast_pred.cr, ref_pred.cr);
                    // Every macroblock, since later ones cover earlier ones.
                    ASSERT_EQ(got, want)
                        << kernels.name << " mode " << int(mode) << " round " << round << " " << n;
                }
            }
        }
    });
}

}  // namespace
}  // namespace corvane
