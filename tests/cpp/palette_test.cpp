// The VQ colour search against an exhaustive one: every one of the 2^24 YCbCr triples
// decoded, for a sample of colours that mixes random ones (mostly colours the decoder cannot
// show), decodes of random triples (colours it can), and channels at and next to the clamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "encode/kernels/kernels.hpp"
#include "encode/palette.hpp"

namespace corvane {
namespace {

// The decoder's conversion written out from its definition: each term
// floor(((i - centre) * M + 32768) / 65536), a channel the clamp of Y's term plus its chroma
// terms to 0..255.
std::int32_t term(std::int32_t i, std::int32_t centre, std::int32_t m) {
    const std::int64_t v = std::int64_t{i - centre} * m + 32768;
    return static_cast<std::int32_t>(v >= 0 ? v / 65536 : -((-v + 65535) / 65536));
}

std::uint32_t shown(std::int32_t y, std::int32_t cb, std::int32_t cr) {
    const std::int32_t yy = term(y, 16, 76284);
    const auto ch = [](std::int32_t v) {
        return static_cast<std::uint32_t>(std::clamp(v, 0, 255));
    };
    return ch(yy + term(cr, 128, 104704)) << 16 |
           ch(yy + term(cb, 128, -25600) + term(cr, 128, -53248)) << 8 |
           ch(yy + term(cb, 128, 132096));
}

std::int32_t inverse(const std::int32_t (&k)[3], std::int32_t offset, std::uint32_t rgb) {
    return (k[0] * std::int32_t(rgb >> 16 & 0xFF) + k[1] * std::int32_t(rgb >> 8 & 0xFF) +
            k[2] * std::int32_t(rgb & 0xFF) + offset) >>
           16;
}

std::int32_t error(std::uint32_t a, std::uint32_t b) {
    std::int32_t e = 0;
    for (int s = 0; s <= 16; s += 8) {
        const std::int32_t d = std::int32_t(a >> s & 0xFF) - std::int32_t(b >> s & 0xFF);
        e += d * d;
    }
    return e;
}

TEST(ColourSearch, MatchesExhaustiveSearch) {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> sample;
    for (int i = 0; i < 4000; ++i) sample.push_back(rng() & 0xFFFFFF);
    for (int i = 0; i < 4000; ++i)
        sample.push_back(shown(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF));
    const std::uint32_t edge[] = {0, 1, 2, 127, 128, 253, 254, 255};
    for (std::uint32_t r : edge)
        for (std::uint32_t g : edge)
            for (std::uint32_t b : edge) sample.push_back(r << 16 | g << 8 | b);
    for (std::uint32_t v = 0; v < 256; v += 5) sample.push_back(v * 0x010101);
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());

    // For each sampled colour, the triple the search must give among all that show it: Y
    // first in the order y0, y0 + 1, y0 - 1, y0 + 2, ..., then the lowest Cr, then the Cb
    // nearest cb0.
    std::vector<std::uint16_t> slot(1u << 24, 0);
    for (std::size_t i = 0; i < sample.size(); ++i)
        slot[sample[i]] = static_cast<std::uint16_t>(i + 1);
    struct Best {
        std::int64_t key = INT64_MAX;
        std::uint32_t ycbcr = 0;
    };
    std::vector<Best> best(sample.size());
    for (std::int32_t y = 0; y < 256; ++y) {
        for (std::int32_t cb = 0; cb < 256; ++cb) {
            for (std::int32_t cr = 0; cr < 256; ++cr) {
                const std::uint32_t rgb = shown(y, cb, cr);
                if (!slot[rgb]) continue;
                const std::int32_t y0 = inverse(dsp::kRgbToY, dsp::kYOffset, rgb);
                const std::int32_t cb0 = inverse(dsp::kRgbToCb, dsp::kCOffset, rgb);
                const std::int32_t rank = y > y0 ? 2 * (y - y0) - 1 : 2 * (y0 - y);
                const std::int64_t key = std::int64_t{rank} << 20 | cr << 10 | std::abs(cb - cb0);
                Best& b = best[slot[rgb] - 1];
                if (key < b.key) b = {key, static_cast<std::uint32_t>(y << 16 | cb << 8 | cr)};
            }
        }
    }

    std::size_t exact = 0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const std::uint32_t rgb = sample[i];
        const VqColour got = search_colour(rgb);
        ASSERT_EQ(got.rgb, shown(got.ycbcr >> 16, got.ycbcr >> 8 & 0xFF, got.ycbcr & 0xFF))
            << std::hex << rgb;
        if (best[i].key != INT64_MAX) {
            ++exact;
            EXPECT_EQ(got.ycbcr, best[i].ycbcr) << std::hex << rgb;
            continue;
        }
        // No triple shows it: the nearest within +-2 of the analytic inverse, the first in
        // (Y, Cb, Cr) order among equals.
        const std::int32_t c0[3] = {inverse(dsp::kRgbToY, dsp::kYOffset, rgb),
                                    inverse(dsp::kRgbToCb, dsp::kCOffset, rgb),
                                    inverse(dsp::kRgbToCr, dsp::kCOffset, rgb)};
        std::int32_t best_err = INT32_MAX;
        std::uint32_t want = 0;
        for (std::int32_t y = c0[0] - 2; y <= c0[0] + 2; ++y)
            for (std::int32_t cb = c0[1] - 2; cb <= c0[1] + 2; ++cb)
                for (std::int32_t cr = c0[2] - 2; cr <= c0[2] + 2; ++cr) {
                    const std::int32_t e = error(shown(y, cb, cr), rgb);
                    if (e < best_err)
                        best_err = e, want = static_cast<std::uint32_t>(y << 16 | cb << 8 | cr);
                }
        EXPECT_NE(got.rgb, rgb) << std::hex << rgb;
        EXPECT_EQ(got.ycbcr, want) << std::hex << rgb;
    }
    // Both kinds well represented.
    EXPECT_GT(exact, 4000u);
    EXPECT_GT(sample.size() - exact, 3000u);
}

}  // namespace
}  // namespace corvane
