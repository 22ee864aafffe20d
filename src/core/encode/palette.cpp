#include "encode/palette.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <utility>

#include "encode/kernels/kernels.hpp"
#include "format/colour_tables.hpp"

namespace corvane {
namespace {

// The colour terms' tables as counts: for a term table T and a value x, le(x) = the number
// of entries i with T[i] <= x. T is monotonic, so the indices with lo <= T[i] <= hi are
// [le(lo - 1), le(hi)) for a rising table and [256 - le(hi), 256 - le(lo - 1)) for a falling
// one: what binary searches for the bounds give, by one load each. Every entry of the three
// tables lies within +-258 (cb_to_b runs from -258 to 256), so counts kept for
// -300..300 cover them, and any x beyond is clamped to that span.
constexpr std::int32_t kSpan = 300;

struct TermCounts {
    std::array<std::uint16_t, 2 * kSpan + 1> le{};

    constexpr explicit TermCounts(const std::array<std::int32_t, 256>& table) {
        for (const std::int32_t v : table) {
            const std::int32_t i = v + kSpan;  // 0..2 * kSpan
            ++le[static_cast<std::size_t>(i)];
        }
        for (std::size_t i = 1; i < le.size(); ++i)
            le[i] = static_cast<std::uint16_t>(le[i] + le[i - 1]);
    }

    std::int32_t at_most(std::int32_t x) const {
        const std::int32_t i = std::clamp(x, -kSpan, kSpan) + kSpan;  // 0..2 * kSpan
        return le[static_cast<std::size_t>(i)];
    }

    // [first, last) of the indices with lo <= table[i] <= hi (empty when first >= last).
    std::pair<std::int32_t, std::int32_t> rising(std::int32_t lo, std::int32_t hi) const {
        return {at_most(lo - 1), at_most(hi)};
    }
    std::pair<std::int32_t, std::int32_t> falling(std::int32_t lo, std::int32_t hi) const {
        return {256 - at_most(hi), 256 - at_most(lo - 1)};
    }
};

constexpr bool within_span(const std::array<std::int32_t, 256>& table) {
    for (const std::int32_t v : table)
        if (v <= -kSpan || v >= kSpan) return false;
    return true;
}
static_assert(within_span(COLOR_TABLES.cr_to_r) && within_span(COLOR_TABLES.cb_to_b) &&
              within_span(COLOR_TABLES.cb_to_g));

constexpr TermCounts kCrToR{COLOR_TABLES.cr_to_r};
constexpr TermCounts kCbToB{COLOR_TABLES.cb_to_b};
constexpr TermCounts kCbToG{COLOR_TABLES.cb_to_g};

// The values a colour term must take for the channel y_term + term, clamped to 0..255, to
// equal v: exactly v - y_term, or anything at or beyond the clamp for 0 and 255.
std::pair<std::int32_t, std::int32_t> term_bounds(std::int32_t v, std::int32_t y_term) {
    constexpr std::int32_t kFar = 1 << 20;
    if (v == 0) return {-kFar, -y_term};
    if (v == 255) return {255 - y_term, kFar};
    return {v - y_term, v - y_term};
}

// An exact triple, searched by Y outward from `y0` for `steps` steps (y0, y0 + 1, y0 - 1,
// y0 + 2, ...): R fixes a run of Cr (cr_to_r rises with Cr), B a run of Cb, and G then
// needs cb_to_g[Cb] in a range for each Cr of its run (cb_to_g falls with Cb). The decoder's
// channel is the plain clamp of these sums (see colour_sums_below in colour_tables.hpp).
std::optional<std::uint32_t> exact_colour(std::int32_t R, std::int32_t G, std::int32_t B,
                                          std::int32_t y0, std::int32_t cb0, std::int32_t steps) {
    const ColorTables& t = COLOR_TABLES;
    for (std::int32_t i = 0; i < steps; ++i) {
        const std::int32_t y = y0 + ((i & 1) ? (i + 1) / 2 : -(i / 2));
        if (y < 0 || y > 255) continue;
        const std::int32_t yt = t.y_to_rgb[static_cast<std::size_t>(y)];
        const auto [rlo, rhi] = term_bounds(R, yt);
        const auto [cr_first, cr_last] = kCrToR.rising(rlo, rhi);
        if (cr_first >= cr_last) continue;
        const auto [blo, bhi] = term_bounds(B, yt);
        const auto [cb_first, cb_last] = kCbToB.rising(blo, bhi);
        if (cb_first >= cb_last) continue;
        for (std::int32_t cr = cr_first; cr < cr_last; ++cr) {
            const auto [glo, ghi] = term_bounds(G, yt + t.cr_to_g[static_cast<std::size_t>(cr)]);
            auto [g_first, g_last] = kCbToG.falling(glo, ghi);
            g_first = std::max(g_first, cb_first);
            g_last = std::min(g_last, cb_last);
            if (g_first >= g_last) continue;
            const std::int32_t cb = std::clamp(cb0, g_first, g_last - 1);
            return static_cast<std::uint32_t>(y << 16 | cb << 8 | cr);
        }
    }
    return std::nullopt;
}

std::int32_t channel(std::int32_t sum) { return std::clamp(sum, 0, 255); }

// The nearest colour in squared RGB error within +-2 of (y0, cb0, cr0) in each component,
// the first in (Y, Cb, Cr) order among equals. One step of Y moves every channel by about
// 1.16, of Cb or Cr moves B or R by about 2 and 1.6, so that box holds the colours around
// the target.
VqColour nearest_colour(std::int32_t R, std::int32_t G, std::int32_t B, std::int32_t y0,
                        std::int32_t cb0, std::int32_t cr0) {
    const ColorTables& t = COLOR_TABLES;
    VqColour best{0, 0};
    std::int32_t best_err = INT32_MAX;
    for (std::int32_t y = std::max(y0 - 2, 0); y <= std::min(y0 + 2, 255); ++y) {
        const std::int32_t yt = t.y_to_rgb[static_cast<std::size_t>(y)];
        for (std::int32_t cb = std::max(cb0 - 2, 0); cb <= std::min(cb0 + 2, 255); ++cb) {
            const auto icb = static_cast<std::size_t>(cb);
            const std::int32_t b = channel(yt + t.cb_to_b[icb]);
            const std::int32_t eb2 = (b - B) * (b - B);
            if (eb2 >= best_err) continue;  // no Cr can do better
            const std::int32_t yg = yt + t.cb_to_g[icb];
            for (std::int32_t cr = std::max(cr0 - 2, 0); cr <= std::min(cr0 + 2, 255); ++cr) {
                const auto icr = static_cast<std::size_t>(cr);
                const std::int32_t r = channel(yt + t.cr_to_r[icr]);
                const std::int32_t g = channel(yg + t.cr_to_g[icr]);
                const std::int32_t err = (r - R) * (r - R) + (g - G) * (g - G) + eb2;
                if (err < best_err) {
                    best = {static_cast<std::uint32_t>(y << 16 | cb << 8 | cr),
                            static_cast<std::uint32_t>(r << 16 | g << 8 | b)};
                    best_err = err;
                }
            }
        }
    }
    return best;
}

}  // namespace

std::uint32_t decoded_rgb(std::uint32_t ycbcr) {
    std::uint8_t out[3];
    convert_pixel(static_cast<std::uint8_t>(ycbcr >> 16), static_cast<std::uint8_t>(ycbcr >> 8),
                  static_cast<std::uint8_t>(ycbcr), COLOR_TABLES, RANGE_LIMIT, out);
    return std::uint32_t{out[0]} << 16 | std::uint32_t{out[1]} << 8 | out[2];
}

VqColour search_colour(std::uint32_t rgb) {
    const std::int32_t R = (rgb >> 16) & 0xFF, G = (rgb >> 8) & 0xFF, B = rgb & 0xFF;
    const std::int32_t y0 =
        (dsp::kRgbToY[0] * R + dsp::kRgbToY[1] * G + dsp::kRgbToY[2] * B + dsp::kYOffset) >> 16;
    const std::int32_t cb0 =
        (dsp::kRgbToCb[0] * R + dsp::kRgbToCb[1] * G + dsp::kRgbToCb[2] * B + dsp::kCOffset) >> 16;
    const std::int32_t cr0 =
        (dsp::kRgbToCr[0] * R + dsp::kRgbToCr[1] * G + dsp::kRgbToCr[2] * B + dsp::kCOffset) >> 16;
    // Where no channel is clamped (all in 1..254), each is its sum exactly, and an exact
    // triple has Y within 1 of y0. With a = Y - 16, c = Cr - 128, b = Cb - 128 and each
    // table term rounded once (|e| <= 0.5), the sums are R = 1.1640a + 1.5977c + e1 + e2,
    // G = 1.1640a - 0.8125c - 0.3906b + e1 + e3 + e4 and B = 1.1640a + 2.0156b + e1 + e5,
    // and y0 rounds 16 + 0.2566R + 0.5047G + 0.0978B. In that sum a weighs 1.0000118 (0.003
    // off over its range), c and b 0.8 / 65536 and 1.0 / 65536 (0.002 each), under 0.01 in
    // all, and the errors at most 0.5 * (0.8591 + 0.2566 + 2 * 0.5047 + 0.0978) = 1.11; with
    // the rounding of y0, |Y - y0| < 1.11 + 0.01 + 0.5 < 2. Over all 2^24 triples, the 2,567,995
    // that decode to such colours have Y - y0 of -1, 0 or 1. So three steps (y0, y0 + 1, y0 - 1)
    // find what all 512 would, and end the search for the colours the decoder cannot show. A
    // clamped channel only bounds its sum, so Y may lie far from y0 (89 at most): those colours
    // search every Y.
    const bool interior = R > 0 && R < 255 && G > 0 && G < 255 && B > 0 && B < 255;
    if (const auto q = exact_colour(R, G, B, y0, cb0, interior ? 3 : 512)) return {*q, rgb};
    return nearest_colour(R, G, B, y0, cb0, cr0);
}

void VqPaletteWriter::write_entries(BitWriter& w, const std::uint32_t* colours, std::uint32_t n,
                                    std::uint32_t entries, EncodeStats& stats) {
    unsigned pinned = 0;
    std::uint32_t first_slot = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        bool exact = false;
        const VqColour c = cache_.find(colours[i], exact);
        ++(exact ? stats.exact_colours : stats.inexact_colours);
        std::uint32_t slot = 4;
        for (std::uint32_t s = 0; s < 4; ++s)
            if (slot_rgb_[s] == c.rgb) slot = s;
        if (slot < 4) {
            w.put(slot, 3);
            ++stats.palette_hits;
        } else {
            for (std::uint32_t s = 0; s < 4; ++s)
                if (!(pinned >> s & 1) && (slot == 4 || last_used_[s] < last_used_[slot])) slot = s;
            w.put((4 | slot) << 24 | c.ycbcr, 27);
            slot_rgb_[slot] = c.rgb;
        }
        pinned |= 1u << slot;
        last_used_[slot] = ++clock_;
        if (i == 0) first_slot = slot;
    }
    // A fourth entry for three colours: index 3 never occurs, any slot will do.
    if (entries == 4 && n == 3) w.put(first_slot, 3);
}

}  // namespace corvane
