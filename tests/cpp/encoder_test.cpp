// The encoder through the core decoder: VQ exactness, DCT quality, incremental frames and the
// position walk past cell 255, the block limit. Its kernels are tested in kernels/.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "bits/bit_writer.hpp"
#include "decode/frame.hpp"
#include "encode/encoder.hpp"
#include "encode/kernels/kernels.hpp"
#include "format/colour_tables.hpp"
#include "format/quant.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

EncodedFrame encode_ok(const Bytes& rgb, std::uint64_t w, std::uint64_t h, EncodeOptions o,
                       std::optional<std::span<const std::uint8_t>> previous = {}) {
    auto r = encode_frame(rgb, w, h, o, previous);
    if (auto* e = std::get_if<EncodeError>(&r)) ADD_FAILURE() << message(*e);
    return std::get<EncodedFrame>(std::move(r));
}

Bytes decode(const Bytes& frame, std::uint64_t w, std::uint64_t h) {
    auto r = decode_to_rgb(frame, w, h);
    EXPECT_TRUE(r.has_value()) << (r ? "" : message(r.error()));
    return r ? r.value() : Bytes{};
}

// Decodes a frame over an existing picture, as a receiver applies an incremental frame.
Bytes decode_over(const Bytes& frame, std::uint64_t w, std::uint64_t h, Bytes base) {
    const InPlaceResult r = decode_in_place(frame, w, h, base);
    EXPECT_FALSE(r.error) << message(*r.error);
    return base;
}

double psnr(const Bytes& a, const Bytes& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// A colour the decoder can show: the decode of a random YCbCr triple.
std::uint32_t reachable(std::mt19937& rng) {
    std::uint8_t out[3];
    convert_pixel(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, COLOR_TABLES, RANGE_LIMIT, out);
    return std::uint32_t{out[0]} << 16 | std::uint32_t{out[1]} << 8 | out[2];
}

// Smooth gradients with some noise and, with `ink`, blocks of two to four colours
// (text-like) in the cells where (x / 8 + y / 8) % 3 == 0.
Bytes picture(std::uint64_t w, std::uint64_t h, std::uint32_t seed, bool ink = true) {
    std::mt19937 rng(seed);
    Bytes rgb(3 * w * h);
    std::array<std::uint32_t, 4> colours{};
    for (auto& c : colours) c = reachable(rng);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            std::uint8_t* p = rgb.data() + 3 * (y * w + x);
            if (ink && (x / 8 + y / 8) % 3 == 0) {
                const std::uint32_t c = colours[(x * 7 + y * 3 + seed) % (2 + (x / 8) % 3)];
                p[0] = c >> 16, p[1] = c >> 8, p[2] = c & 0xFF;
            } else {
                p[0] = static_cast<std::uint8_t>((x * 255) / (w + 1) + rng() % 5);
                p[1] = static_cast<std::uint8_t>((y * 200) / (h + 1) + rng() % 5);
                p[2] = static_cast<std::uint8_t>(((x + y) * 100) / (w + h) + 60);
            }
        }
    }
    return rgb;
}

TEST(Encoder, ReachableColoursComeOutExactInVqBlocks) {
    std::mt19937 rng(7);
    // Blocks of 1, 2, 3 and 4 colours from a pool of 12, so the palette both hits and misses.
    const std::uint64_t w = 64, h = 48;
    std::vector<std::uint32_t> pool(12);
    for (auto& c : pool) c = reachable(rng);
    Bytes rgb(3 * w * h);
    for (std::uint64_t by = 0; by < h / 8; ++by) {
        for (std::uint64_t bx = 0; bx < w / 8; ++bx) {
            const std::uint64_t n = 1 + (bx + by) % 4;
            std::uint32_t cs[4];
            for (std::uint64_t i = 0; i < n; ++i) cs[i] = pool[(rng() % 3 + 3 * i) % 12];
            for (std::uint64_t p = 0; p < 64; ++p) {
                const std::uint32_t c = cs[p < n ? p : rng() % n];
                std::uint8_t* px = rgb.data() + 3 * ((8 * by + p / 8) * w + 8 * bx + p % 8);
                px[0] = c >> 16, px[1] = c >> 8, px[2] = c & 0xFF;
            }
        }
    }
    const EncodedFrame f = encode_ok(rgb, w, h, {SubsamplingMode::Yuv444, 0, true});
    EXPECT_EQ(decode(f.bytes, w, h), rgb);
    EXPECT_EQ(f.stats.dct, 0u);
    EXPECT_EQ(f.stats.inexact_colours, 0u);
    EXPECT_GT(f.stats.palette_hits, 0u);
    EXPECT_EQ(f.stats.vq_one + f.stats.vq_two + f.stats.vq_four, w * h / 64);
}

struct QualityCase {
    SubsamplingMode mode;
    std::uint32_t table_set;
    double min_psnr;
};

// Sizes that are not multiples of the macroblock exercise the padded edge blocks.
TEST(Encoder, DctRoundTripQuality) {
    const QualityCase cases[] = {{SubsamplingMode::Yuv444, 0, 40},
                                 {SubsamplingMode::Yuv444, 2, 30},
                                 {SubsamplingMode::Yuv420, 0, 30},
                                 {SubsamplingMode::Yuv420, 2, 26}};
    for (const auto& c : cases) {
        for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{96, 64}, {37, 21}}) {
            const Bytes rgb = picture(w, h, 3, false);
            const EncodedFrame f = encode_ok(rgb, w, h, {c.mode, c.table_set, false});
            EXPECT_EQ(f.stats.vq_one + f.stats.vq_two + f.stats.vq_four, 0u);
            EXPECT_GT(psnr(decode(f.bytes, w, h), rgb), c.min_psnr)
                << int(c.mode) << " set " << c.table_set << " " << w << "x" << h;
        }
    }
}

struct IncrementalCase {
    SubsamplingMode mode;
    std::uint64_t width, height;
    bool vq;
};

// Picture B differs from A in scattered macroblocks (and in the last one, a corner case
// for the wrap of the position). Applying B's incremental frame over A's decode must give
// B's full decode in the changed macroblocks and A's decode elsewhere. Grids of more than
// 256 cells in a dimension need the walk of unchanged blocks.
TEST(Encoder, IncrementalFramesApplyOverThePreviousDecode) {
    const IncrementalCase cases[] = {
        {SubsamplingMode::Yuv444, 100, 60, true},
        {SubsamplingMode::Yuv420, 100, 60, false},
        {SubsamplingMode::Yuv444, 8 * 270, 8 * 262, true},
        {SubsamplingMode::Yuv420, 16 * 258 + 5, 16 * 3, false},
    };
    for (const auto& c : cases) {
        const std::uint64_t w = c.width, h = c.height, size = macroblock_size(c.mode);
        const std::uint64_t bw = (w + size - 1) / size, bh = (h + size - 1) / size;
        const Bytes a = picture(w, h, 1);
        Bytes b = a;
        std::mt19937 rng(5);
        std::vector<std::uint8_t> changed(bw * bh, 0);
        std::vector<std::uint64_t> touched = {bw * bh - 1, bw - 1, 300, 257 * bw + 3};
        for (int i = 0; i < 40; ++i) touched.push_back(rng() % (bw * bh));
        for (std::uint64_t t : touched) {
            if (t >= bw * bh) continue;
            const std::uint64_t col = (t % bw) * size + rng() % size;
            const std::uint64_t row = (t / bw) * size + rng() % size;
            if (col >= w || row >= h) continue;
            b[3 * (row * w + col) + rng() % 3] ^= 0x55;
            changed[t] = 1;
        }
        const EncodeOptions o{c.mode, 0, c.vq};
        const Bytes dec_a = decode(encode_ok(a, w, h, o).bytes, w, h);
        const Bytes dec_b = decode(encode_ok(b, w, h, o).bytes, w, h);
        const EncodedFrame inc = encode_ok(b, w, h, o, a);
        const Bytes applied = decode_over(inc.bytes, w, h, dec_a);
        for (std::uint64_t t = 0; t < bw * bh; ++t) {
            const Bytes& want = changed[t] ? dec_b : dec_a;
            for (std::uint64_t r = (t / bw) * size; r < std::min(h, (t / bw + 1) * size); ++r) {
                const std::uint64_t c0 = (t % bw) * size, c1 = std::min(w, c0 + size);
                ASSERT_EQ(0, std::memcmp(applied.data() + 3 * (r * w + c0),
                                         want.data() + 3 * (r * w + c0), 3 * (c1 - c0)))
                    << "macroblock " << t << " of " << w << "x" << h;
            }
        }
        if (bw > 256 || bh > 256) EXPECT_GT(inc.stats.unchanged, 0u);
        // Unchanged picture: header, FRAME_END and the second word the decoder wants.
        const EncodedFrame same = encode_ok(a, w, h, o, a);
        EXPECT_EQ(same.bytes, (Bytes{0, 0, 1, std::uint8_t(size == 16 ? 0xA6 : 0xBC), 0, 0, 0, 0x90,
                                     0, 0, 0, 0}));
    }
}

struct ArgumentCase {
    std::uint64_t width, height;
    std::size_t rgb_size, previous_size;
    std::uint32_t table_set;
    SubsamplingMode mode;
    const char* message;
};

TEST(Encoder, RefusesWhatItCannotEncode) {
    const ArgumentCase cases[] = {
        {0, 8, 0, 0, 0, SubsamplingMode::Yuv444, "width and height must be positive, not 0x8"},
        {8, 8, 191, 0, 0, SubsamplingMode::Yuv444,
         "rgb has 191 bytes; a 8x8 picture needs width * height * 3"},
        {8, 8, 192, 3, 0, SubsamplingMode::Yuv444,
         "previous has 3 bytes; it must have the size of rgb (192)"},
        {8, 8, 192, 0, 0, SubsamplingMode::Yuv444,
         "previous has 0 bytes; it must have the size of rgb (192)"},
        {8, 8, 192, 0, 1, SubsamplingMode::Yuv444, "table_set must be 0 or 2, not 1"},
        // 2 x 2049 cells of 8x8 against a limit of max(4096, 9 * 16392 >> 6).
        {9, 8 * 2049, 3 * 9 * 8 * 2049, 0, 0, SubsamplingMode::Yuv444,
         "a 9x16392 picture has 4098 macroblocks, more than the 4096 blocks a frame of that "
         "size may hold"},
        {1921, 1080, 3 * 1921 * 1080, 0, 0, SubsamplingMode::Yuv444,
         "a 1921x1080 picture has 32535 macroblocks, more than the 32416 blocks a frame of "
         "that size may hold"},
    };
    for (const auto& c : cases) {
        // A previous picture of 0 bytes is given as none, except where the case is about it.
        const Bytes rgb(c.rgb_size), previous(c.previous_size);
        std::optional<std::span<const std::uint8_t>> given;
        if (c.previous_size > 0 || std::string_view(c.message).starts_with("previous"))
            given = previous;
        auto r = encode_frame(rgb, c.width, c.height, {c.mode, c.table_set, true}, given);
        ASSERT_TRUE(std::holds_alternative<EncodeError>(r)) << c.message;
        EXPECT_EQ(message(std::get<EncodeError>(r)), c.message);
    }
    // The largest grid that fits: exactly the limit.
    const Bytes rgb(3 * 9 * 8 * 2048, 200);
    EXPECT_TRUE(std::holds_alternative<EncodedFrame>(
        encode_frame(rgb, 9, 8 * 2048, {SubsamplingMode::Yuv444, 0, true})));
}

}  // namespace
}  // namespace corvane
