// The encoder's kernel sets against the scalar set, byte for byte: colour conversion, the
// forward transform with quantisation, the Huffman coding of macroblocks, change detection
// and colour counting, with sentinels past every output.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bits/bit_writer.hpp"
#include "encode/kernels/kernels.hpp"
#include "format/quant.hpp"
#include "kernels/harness.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::fill;
using test::kSentinel;

TEST(EncodeKernels, MatchScalar) {
    const dsp::EncodeKernels& ref = dsp::encode_kernel_sets()[0];
    const dsp::FdctDivisors tables[] = {dsp::build_fdct_divisors(LUMA_SET0_YUV420),
                                        dsp::build_fdct_divisors(LUMA_SET0_YUV444),
                                        dsp::build_fdct_divisors(CHROMA_SET0),
                                        dsp::build_fdct_divisors(LUMA_SET2),
                                        dsp::build_fdct_divisors(CHROMA_SET2),
                                        dsp::build_fdct_divisors(QuantTable{}),
                                        dsp::build_fdct_divisors([] {
                                            QuantTable q;
                                            q.fill(255);
                                            return q;
                                        }())};
    test::each_encode_set([&](const dsp::EncodeKernels& k) {
        // The largest coefficients the transform can give: each cosine basis pattern (u, v)
        // as 255 where it is positive and 0 elsewhere, and inverted, which drives coefficient
        // (u, v) to its extreme and the 16-bit sums of the vector transform to theirs.
        for (int uv = 0; uv < 64; ++uv) {
            std::array<std::uint8_t, 128> blocks;
            const int u = uv / 8, v = uv % 8;
            for (int i = 0; i < 64; ++i) {
                const int row = i / 8, col = i % 8;
                const double c = std::cos((2 * row + 1) * u * M_PI / 16) *
                                 std::cos((2 * col + 1) * v * M_PI / 16);
                blocks[i] = c >= 0 ? 255 : 0;
                blocks[64 + i] = c >= 0 ? 0 : 255;
            }
            for (const auto& d : tables) {
                std::array<std::int16_t, 128> want, got;
                std::uint64_t mw[2], mg[2];
                ref.fdct_quant(blocks.data(), blocks.data() + 64, d, d, want.data(), mw);
                k.fdct_quant(blocks.data(), blocks.data() + 64, d, d, got.data(), mg);
                ASSERT_EQ(got, want) << k.name << " pattern " << uv;
                ASSERT_EQ(mg[0], mw[0]);
                ASSERT_EQ(mg[1], mw[1]);
            }
        }
        std::mt19937 rng(99);
        for (int round = 0; round < 400; ++round) {
            // A macroblock of 16 rows of 48 bytes inside a wider picture row.
            const std::size_t stride = 48 + rng() % 40;
            std::vector<std::uint8_t> rgb(16 * stride);
            fill(rng, rgb.data(), rgb.size(), round);
            for (auto fn : {&dsp::EncodeKernels::rgb_to_444, &dsp::EncodeKernels::rgb_to_420}) {
                std::array<std::uint8_t, 385> want, got;
                want.fill(kSentinel), got.fill(kSentinel);
                (ref.*fn)(rgb.data(), stride, want.data());
                (k.*fn)(rgb.data(), stride, got.data());
                ASSERT_EQ(got, want) << k.name << " round " << round;
            }

            // Two blocks with their own tables, and one block passed as both.
            std::array<std::uint8_t, 128> samples;
            fill(rng, samples.data(), samples.size(), round);
            for (std::size_t t = 0; t < std::size(tables); ++t) {
                const dsp::FdctDivisors& da = tables[t];
                const dsp::FdctDivisors& db = tables[(t + round) % std::size(tables)];
                const std::uint8_t* b = round % 3 == 0 ? samples.data() : samples.data() + 64;
                std::array<std::int16_t, 129> want, got;
                want.fill(0x5A5A), got.fill(0x5A5A);
                std::uint64_t mw[3] = {0, 0, 7}, mg[3] = {0, 0, 7};
                ref.fdct_quant(samples.data(), b, da, db, want.data(), mw);
                k.fdct_quant(samples.data(), b, da, db, got.data(), mg);
                ASSERT_EQ(got, want) << k.name << " round " << round;
                ASSERT_EQ(0, std::memcmp(mg, mw, sizeof mw)) << k.name << " round " << round;
            }

            // Rows of any length cut into 24- or 48-byte pieces, differing in at most a few
            // bytes anywhere (the last piece is often short).
            const std::size_t row = 1 + rng() % 700, piece = rng() % 2 ? 24 : 48;
            std::vector<std::uint8_t> a(row), b;
            fill(rng, a.data(), row, round);
            b = a;
            for (unsigned i = rng() % 3; i > 0; --i) b[rng() % row] ^= 1u << (rng() % 8);
            std::vector<std::uint8_t> want(row / piece + 2, 0), got(row / piece + 2, 0);
            want.back() = got.back() = kSentinel;
            ref.mark_changed(a.data(), b.data(), row, piece, want.data());
            k.mark_changed(a.data(), b.data(), row, piece, got.data());
            ASSERT_EQ(got, want) << k.name << " round " << round;

            // Blocks of 1 to 6 colours, some differing in one channel only.
            std::uint8_t pool[6][3];
            fill(rng, &pool[0][0], 18, round > 2 ? round : 3);
            const unsigned n = 1 + round % 6;
            for (unsigned i = 1; i < n; ++i)
                if (rng() % 3 == 0) std::memcpy(pool[i], pool[0], 3), pool[i][rng() % 3] ^= 1;
            for (std::size_t p = 0; p < 64; ++p)
                std::memcpy(&rgb[(p / 8) * stride + 3 * (p % 8)], pool[rng() % n], 3);
            // Five or six colours, in some rounds on five pixels of the diagonal, which
            // the vector kernel takes as proof of more than four.
            if (n >= 5 && round % 4 == 1)
                for (std::size_t d = 0; d < 5; ++d)
                    std::memcpy(&rgb[d * stride + 3 * d], pool[d], 3);
            std::uint32_t cw[4], cg[4];
            std::array<std::uint8_t, 65> iw, ig;
            iw.fill(kSentinel), ig.fill(kSentinel);
            const std::uint32_t nw = ref.count_colours(rgb.data(), stride, cw, iw.data());
            const std::uint32_t ng = k.count_colours(rgb.data(), stride, cg, ig.data());
            ASSERT_EQ(ng, nw) << k.name << " round " << round;
            if (nw > 0) {
                ASSERT_EQ(0, std::memcmp(cg, cw, 4 * nw));
                ASSERT_EQ(ig, iw);
            }
            ASSERT_EQ(ig[64], kSentinel);
        }
    });
}

// The Huffman coding of whole macroblocks: coefficient blocks from sparse to full, with
// runs past 16 zeros, the largest quotients, a last coefficient at 63 or not, both
// macroblock shapes and the interleaved layout of two, and the bit position anywhere in a
// word on entry.
TEST(EncodeKernels, PutBlocksMatchScalar) {
    const dsp::EntropyCodes codes = dsp::build_entropy_codes();
    const dsp::EncodeKernels& ref = dsp::encode_kernel_sets()[0];
    test::each_encode_set([&](const dsp::EncodeKernels& k) {
        std::mt19937 rng(7);
        std::int32_t preds_want[3] = {0, 0, 0}, preds_got[3] = {0, 0, 0};
        for (int round = 0; round < 600; ++round) {
            const std::size_t luma = round % 2 ? 4 : 1, blocks = 6;
            alignas(32) std::int16_t zz[6 * 64];
            std::uint64_t masks[6];
            for (std::size_t b = 0; b < blocks; ++b) {
                const unsigned density = rng() % 5;  // 0: only DC .. 4: every coefficient
                masks[b] = 0;
                for (int i = 0; i < 64; ++i) {
                    const bool on =
                        i == 0 || density == 4 || (density && rng() % (8 >> density) == 0);
                    const int limit = i == 0 ? 1024 : (round % 7 == 0 ? 1024 : 40);
                    std::int32_t v =
                        on ? static_cast<std::int32_t>(rng() % (2 * limit + 1)) - limit : 0;
                    if (round % 11 == 0 && on) v = rng() % 2 ? 1024 : -1024;
                    zz[64 * b + i] = static_cast<std::int16_t>(v);
                    if (i > 0 && v != 0) masks[b] |= std::uint64_t{1} << i;
                }
            }
            BitWriter want(4096), got(4096);
            // The same bits on entry, 0..31 of them pending.
            const std::uint32_t lead = rng() % 32, lead_bits = rng() & ((1u << lead) - 1);
            if (lead) want.put(lead_bits, lead), got.put(lead_bits, lead);
            // 4:4:4 macroblocks also as the second of two whose blocks alternate.
            const std::size_t step = luma == 1 && round % 4 == 2 ? 2 : 1, first = step - 1;
            ref.put_blocks(want.sink, zz + 64 * first, masks + first, luma, step, preds_want,
                           codes);
            k.put_blocks(got.sink, zz + 64 * first, masks + first, luma, step, preds_got, codes);
            ASSERT_EQ(got.sink.bits, want.sink.bits) << k.name << " round " << round;
            const auto g = got.finish(), w = want.finish();
            ASSERT_EQ(Bytes(g.begin(), g.end()), Bytes(w.begin(), w.end()))
                << k.name << " round " << round;
            ASSERT_EQ(0, std::memcmp(preds_got, preds_want, sizeof preds_want));
        }
    });
}

// The reciprocal quantisation equals the division for every dividend the transform gives,
// in 32 bits and as the two 16-bit high products of the vector kernels.
TEST(EncodeKernels, ReciprocalsDivideExactly) {
    for (const QuantTable* q :
         {&LUMA_SET0_YUV420, &LUMA_SET0_YUV444, &CHROMA_SET0, &LUMA_SET2, &CHROMA_SET2}) {
        const dsp::FdctDivisors d = dsp::build_fdct_divisors(*q);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(d.half[i], d.d[i] / 2);
            for (std::uint32_t n = 0; n < (1u << 14); ++n) {
                ASSERT_EQ((n * d.m[i]) >> d.s[i], n / d.d[i]);
                ASSERT_EQ((((n * d.m[i]) >> 16) * d.scale[i]) >> 16, n / d.d[i]);
            }
        }
    }
}

}  // namespace
}  // namespace corvane
