#include "encode/palette.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <utility>

#include "dsp/encode/kernels.hpp"
#include "format/colour_tables.hpp"

namespace corvane {
namespace {

// Indices i of a monotonic table with lo <= table[i] <= hi, as [first, last) (empty when
// first >= last). `increasing` says which way the table runs.
std::pair<std::int32_t, std::int32_t> range_where(const std::array<std::int32_t, 256>& table,
                                                  bool increasing, std::int32_t lo,
                                                  std::int32_t hi) {
    const auto* b = table.data();
    const auto* e = b + 256;
    const std::int32_t first =
        increasing
            ? static_cast<std::int32_t>(std::lower_bound(b, e, lo) - b)
            : static_cast<std::int32_t>(
                  std::lower_bound(b, e, hi, [](std::int32_t v, std::int32_t x) { return v > x; }) -
                  b);
    const std::int32_t last =
        increasing
            ? static_cast<std::int32_t>(std::upper_bound(b, e, hi) - b)
            : static_cast<std::int32_t>(
                  std::upper_bound(b, e, lo, [](std::int32_t x, std::int32_t v) { return x > v; }) -
                  b);
    return {first, last};
}

// The values a colour term must take for the channel y_term + term, clamped to 0..255, to
// equal v: exactly v - y_term, or anything at or beyond the clamp for 0 and 255.
std::pair<std::int32_t, std::int32_t> term_bounds(std::int32_t v, std::int32_t y_term) {
    constexpr std::int32_t kFar = 1 << 20;
    if (v == 0) return {-kFar, -y_term};
    if (v == 255) return {255 - y_term, kFar};
    return {v - y_term, v - y_term};
}

// An exact triple, searched by Y outward from `y0`: R fixes a run of Cr (cr_to_r rises with
// Cr), B a run of Cb, and G then needs cb_to_g[Cb] in a range for each Cr of its run
// (cb_to_g falls with Cb). Binary searches over the 256-entry tables, so a colour costs a
// few thousand steps at most. The decoder's channel is the plain clamp of these sums (see
// colour_sums_below in colour.hpp).
std::optional<std::uint32_t> exact_colour(std::int32_t R, std::int32_t G, std::int32_t B,
                                          std::int32_t y0, std::int32_t cb0) {
    const ColorTables& t = COLOR_TABLES;
    for (std::int32_t i = 0; i < 512; ++i) {
        const std::int32_t y = y0 + ((i & 1) ? (i + 1) / 2 : -(i / 2));
        if (y < 0 || y > 255) continue;
        const std::int32_t yt = t.y_to_rgb[static_cast<std::size_t>(y)];
        const auto [rlo, rhi] = term_bounds(R, yt);
        const auto [cr_first, cr_last] = range_where(t.cr_to_r, true, rlo, rhi);
        if (cr_first >= cr_last) continue;
        const auto [blo, bhi] = term_bounds(B, yt);
        const auto [cb_first, cb_last] = range_where(t.cb_to_b, true, blo, bhi);
        if (cb_first >= cb_last) continue;
        for (std::int32_t cr = cr_first; cr < cr_last; ++cr) {
            const auto [glo, ghi] = term_bounds(G, yt + t.cr_to_g[static_cast<std::size_t>(cr)]);
            auto [g_first, g_last] = range_where(t.cb_to_g, false, glo, ghi);
            g_first = std::max(g_first, cb_first);
            g_last = std::min(g_last, cb_last);
            if (g_first >= g_last) continue;
            const std::int32_t cb = std::clamp(cb0, g_first, g_last - 1);
            return static_cast<std::uint32_t>(y << 16 | cb << 8 | cr);
        }
    }
    return std::nullopt;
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
    if (const auto q = exact_colour(R, G, B, y0, cb0)) return {*q, rgb};
    // None exists: the nearest within +-2 of the analytic inverse in each component (one
    // step of Y moves every channel by about 1.16, of Cb or Cr moves B or R by about 2 and
    // 1.6, so that box holds the colours around the target).
    VqColour best{0, 0};
    std::int32_t best_err = INT32_MAX;
    for (std::int32_t y = y0 - 2; y <= y0 + 2; ++y) {
        for (std::int32_t cb = cb0 - 2; cb <= cb0 + 2; ++cb) {
            for (std::int32_t cr = cr0 - 2; cr <= cr0 + 2; ++cr) {
                if (y < 0 || y > 255 || cb < 0 || cb > 255 || cr < 0 || cr > 255) continue;
                const auto q = static_cast<std::uint32_t>(y << 16 | cb << 8 | cr);
                const std::uint32_t got = decoded_rgb(q);
                const std::int32_t er = static_cast<std::int32_t>((got >> 16) & 0xFF) - R;
                const std::int32_t eg = static_cast<std::int32_t>((got >> 8) & 0xFF) - G;
                const std::int32_t eb = static_cast<std::int32_t>(got & 0xFF) - B;
                const std::int32_t err = er * er + eg * eg + eb * eb;
                if (err < best_err) best = {q, got}, best_err = err;
            }
        }
    }
    return best;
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
