#include "encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "bit_writer.hpp"
#include "colour.hpp"
#include "dsp/encode_dsp.hpp"
#include "frame.hpp"
#include "huffman.hpp"
#include "quant.hpp"
#include "vq.hpp"

namespace corvane {
namespace {

struct EncoderTables {
    dsp::EntropyCodes entropy;
    // Luma of set 0 in 4:2:0 and 4:4:4, chroma of set 0, luma and chroma of set 2.
    dsp::FdctDivisors luma0_420, luma0_444, chroma0, luma2, chroma2;
};

const EncoderTables& encoder_tables() {
    static const EncoderTables tables = [] {
        EncoderTables t;
        t.entropy = dsp::build_entropy_codes();
        t.luma0_420 = dsp::build_fdct_divisors(LUMA_SET0_YUV420);
        t.luma0_444 = dsp::build_fdct_divisors(LUMA_SET0_YUV444);
        t.chroma0 = dsp::build_fdct_divisors(CHROMA_SET0);
        t.luma2 = dsp::build_fdct_divisors(LUMA_SET2);
        t.chroma2 = dsp::build_fdct_divisors(CHROMA_SET2);
        return t;
    }();
    return tables;
}

// The decoder's RGB of one packed YCbCr colour, as R << 16 | G << 8 | B.
std::uint32_t decoded_rgb(std::uint32_t ycbcr) {
    std::uint8_t out[3];
    convert_pixel(static_cast<std::uint8_t>(ycbcr >> 16), static_cast<std::uint8_t>(ycbcr >> 8),
                  static_cast<std::uint8_t>(ycbcr), COLOR_TABLES, RANGE_LIMIT, out);
    return std::uint32_t{out[0]} << 16 | std::uint32_t{out[1]} << 8 | out[2];
}

// A palette colour for an RGB colour: a YCbCr triple the decoder turns into exactly that
// colour where one exists, else the one nearest in squared RGB error.
struct VqColour {
    std::uint32_t ycbcr;
    std::uint32_t rgb;  // what the decoder shows
};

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

// The search results of one call, direct-mapped: a colour that misses is searched again.
class ColourCache {
public:
    VqColour find(std::uint32_t rgb, bool& exact) {
        Entry& e = entries_[(rgb * 0x9E3779B1u) >> (32 - kBits)];
        if (e.key != (rgb | kValid)) e = {rgb | kValid, search_colour(rgb)};
        exact = e.colour.rgb == rgb;
        return e.colour;
    }

private:
    static constexpr std::uint32_t kBits = 10;
    static constexpr std::uint32_t kValid = 1u << 24;
    struct Entry {
        std::uint32_t key = 0;
        VqColour colour{};
    };
    std::array<Entry, 1u << kBits> entries_{};
};

// The most bytes one macroblock can take: a 20-bit code with position, then six blocks of
// at most 22 + 63 * 26 bits (a VQ block is at most 20 + 4 * 27 + 128 bits).
constexpr std::size_t kMacroblockMaxBytes = (20 + 6 * (22 + 63 * 26)) / 8 + 8;

class Encoder {
public:
    Encoder(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
            const EncodeOptions& options)
        : rgb_(rgb.data()),
          width_(width),
          height_(height),
          stride_(3 * width),
          mode_(options.mode),
          size_(macroblock_size(options.mode)),
          blocks_wide_((width + size_ - 1) / size_),
          blocks_high_((height + size_ - 1) / size_),
          vq_(options.vq && options.mode == SubsamplingMode::Yuv444),
          set2_(options.table_set == 2),
          k_(dsp::encode_kernels()) {
        const EncoderTables& t = encoder_tables();
        entropy_ = &t.entropy;
        luma_ = set2_ ? &t.luma2 : (mode_ == SubsamplingMode::Yuv420 ? &t.luma0_420 : &t.luma0_444);
        chroma_ = set2_ ? &t.chroma2 : &t.chroma0;
    }

    std::uint64_t blocks_wide() const { return blocks_wide_; }
    std::uint64_t blocks_high() const { return blocks_high_; }

    // 4:4:4 frames are written two macroblocks at a time where they can be (see
    // macroblock_pair).
    bool pairs() const { return mode_ == SubsamplingMode::Yuv444; }

    // Writes the macroblock at grid position (x, y), with its position when `positioned`.
    void macroblock(std::uint64_t x, std::uint64_t y, bool positioned) {
        w_.reserve(kMacroblockMaxBytes);
        if (positioned) ++stats_.explicit_positions;
        const Source src = source(x, y, padded_);
        const std::uint32_t position = positioned ? static_cast<std::uint32_t>(x << 8 | y) : 0;
        if (vq_) {
            Colours c;
            if (count_colours(src, c)) return vq_block(c, positioned, position);
        }
        dct_macroblock(src, positioned, position);
    }

    // Writes the 4:4:4 macroblocks at (x, y) and (x + 1, y), without positions: what two
    // calls of macroblock() write. When both are DCT blocks, their blocks are transformed in
    // pairs (Y with Y, Cb with Cb, Cr with Cr) rather than Y with Cb and Cr alone.
    void macroblock_pair(std::uint64_t x, std::uint64_t y) {
        w_.reserve(2 * kMacroblockMaxBytes);
        const Source first = source(x, y, padded_);
        if (vq_) {
            Colours c;
            if (count_colours(first, c)) {
                vq_block(c, false, 0);
                return macroblock(x + 1, y, false);
            }
        }
        const Source second = source(x + 1, y, padded_second_);
        if (vq_) {
            Colours c;
            if (count_colours(second, c)) {
                dct_macroblock(first, false, 0);
                return vq_block(c, false, 0);
            }
        }
        alignas(32) std::uint8_t samples[2][192];
        alignas(32) std::int16_t zz[6 * 64];
        std::uint64_t masks[6];
        k_.rgb_to_444(first.data, first.stride, samples[0]);
        k_.rgb_to_444(second.data, second.stride, samples[1]);
        const dsp::FdctDivisors& ql = *luma_;
        const dsp::FdctDivisors& qc = *chroma_;
        k_.fdct_quant(samples[0], samples[1], ql, ql, zz, masks);
        k_.fdct_quant(samples[0] + 64, samples[1] + 64, qc, qc, zz + 128, masks + 2);
        k_.fdct_quant(samples[0] + 128, samples[1] + 128, qc, qc, zz + 256, masks + 4);
        const std::uint32_t code = set2_ ? DCT_SECONDARY : DCT;
        for (std::size_t m = 0; m < 2; ++m) {
            put_code(code, false, 0);
            k_.put_blocks(w_.sink, zz + 64 * m, masks + m, 1, 2, dc_preds_, *entropy_);
        }
        stats_.dct += 2;
    }

    void count_unchanged() { ++stats_.unchanged; }

    EncodedFrame finish() {
        w_.reserve(8);
        w_.put(FRAME_END, 4);
        const std::span<const std::uint8_t> stream = w_.finish();
        EncodedFrame out;
        const std::uint32_t word =
            mode_ == SubsamplingMode::Yuv420 ? MODE_WORD_YUV420 : MODE_WORD_YUV444;
        // The decoder reads two whole words before the first code.
        out.bytes.reserve(4 + std::max<std::size_t>(stream.size(), 8));
        out.bytes = {0, 0, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
        out.bytes.insert(out.bytes.end(), stream.begin(), stream.end());
        if (out.bytes.size() < 12) out.bytes.resize(12, 0);
        out.stats = stats_;
        return out;
    }

private:
    struct Source {
        const std::uint8_t* data;
        std::size_t stride;
    };

    // The pixels of macroblock (x, y): in the picture, or copied to `buffer` and padded when
    // the macroblock crosses the right or bottom edge.
    Source source(std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 16 * 16 * 3>& buffer) {
        const std::uint64_t col0 = x * size_, row0 = y * size_;
        if (col0 + size_ <= width_ && row0 + size_ <= height_)
            return {rgb_ + row0 * stride_ + 3 * col0, static_cast<std::size_t>(stride_)};
        pad(col0, row0, buffer);
        return {buffer.data(), static_cast<std::size_t>(3 * size_)};
    }

    struct Colours {
        std::uint32_t n;
        std::uint32_t colours[4];
        std::uint8_t indices[64];
    };

    bool count_colours(const Source& src, Colours& c) {
        c.n = k_.count_colours(src.data, src.stride, c.colours, c.indices);
        return c.n > 0;
    }

    void dct_macroblock(const Source& src, bool positioned, std::uint32_t position) {
        const std::uint32_t code =
            set2_ ? (positioned ? DCT_SECONDARY_AT : DCT_SECONDARY) : (positioned ? DCT_AT : DCT);
        put_code(code, positioned, position);
        ++stats_.dct;
        alignas(32) std::uint8_t samples[384];
        alignas(32) std::int16_t zz[6 * 64];
        std::uint64_t masks[6];
        const dsp::FdctDivisors& ql = *luma_;
        const dsp::FdctDivisors& qc = *chroma_;
        std::size_t luma_blocks = 1;
        if (mode_ == SubsamplingMode::Yuv420) {
            k_.rgb_to_420(src.data, src.stride, samples);
            k_.fdct_quant(samples, samples + 64, ql, ql, zz, masks);
            k_.fdct_quant(samples + 128, samples + 192, ql, ql, zz + 128, masks + 2);
            k_.fdct_quant(samples + 256, samples + 320, qc, qc, zz + 256, masks + 4);
            luma_blocks = 4;
        } else {
            k_.rgb_to_444(src.data, src.stride, samples);
            k_.fdct_quant(samples, samples + 64, ql, qc, zz, masks);
            k_.fdct_quant(samples + 128, samples + 128, qc, qc, zz + 128, masks + 2);
        }
        k_.put_blocks(w_.sink, zz, masks, luma_blocks, 1, dc_preds_, *entropy_);
    }

    void put_code(std::uint32_t code, bool positioned, std::uint32_t position) {
        if (positioned)
            w_.put(code << 16 | position, 20);
        else
            w_.put(code, 4);
    }

    // Copies the part of the macroblock at pixel (col0, row0) that lies inside the picture
    // and repeats its last column and row to fill the rest.
    void pad(std::uint64_t col0, std::uint64_t row0,
             std::array<std::uint8_t, 16 * 16 * 3>& buffer) {
        const std::uint64_t cols = std::min(size_, width_ - col0);
        const std::uint64_t rows = std::min(size_, height_ - row0);
        for (std::uint64_t r = 0; r < size_; ++r) {
            const std::uint8_t* line = rgb_ + (row0 + std::min(r, rows - 1)) * stride_ + 3 * col0;
            std::uint8_t* dst = buffer.data() + 3 * size_ * r;
            std::memcpy(dst, line, 3 * cols);
            for (std::uint64_t c = cols; c < size_; ++c)
                std::memcpy(dst + 3 * c, line + 3 * (cols - 1), 3);
        }
    }

    // Palette policy: an entry whose decoded colour some slot already shows names that slot
    // (3 bits); a new colour goes into the least recently used slot that no earlier entry
    // of this block selected, so the block's own selections keep their colours.
    void vq_block(const Colours& block, bool positioned, std::uint32_t position) {
        const std::uint32_t n = block.n;
        const std::uint32_t* colours = block.colours;
        const std::uint8_t* indices = block.indices;
        const std::uint32_t entries = n == 1 ? 1 : (n == 2 ? 2 : 4);
        static constexpr std::uint32_t kCodes[5] = {0, VQ_ONE, VQ_TWO, VQ_FOUR, VQ_FOUR};
        put_code(kCodes[n] | (positioned ? 8u : 0u), positioned, position);
        (n == 1 ? stats_.vq_one : (n == 2 ? stats_.vq_two : stats_.vq_four))++;
        unsigned pinned = 0;
        std::uint32_t first_slot = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            bool exact = false;
            const VqColour c = cache_.find(colours[i], exact);
            ++(exact ? stats_.exact_colours : stats_.inexact_colours);
            std::uint32_t slot = 4;
            for (std::uint32_t s = 0; s < 4; ++s)
                if (slot_rgb_[s] == c.rgb) slot = s;
            if (slot < 4) {
                w_.put(slot, 3);
                ++stats_.palette_hits;
            } else {
                for (std::uint32_t s = 0; s < 4; ++s)
                    if (!(pinned >> s & 1) && (slot == 4 || last_used_[s] < last_used_[slot]))
                        slot = s;
                w_.put((4 | slot) << 24 | c.ycbcr, 27);
                slot_rgb_[slot] = c.rgb;
            }
            pinned |= 1u << slot;
            last_used_[slot] = ++clock_;
            if (i == 0) first_slot = slot;
        }
        // A fourth entry for three colours: index 3 never occurs, any slot will do.
        if (entries == 4 && n == 3) w_.put(first_slot, 3);
        if (entries == 2) {
            std::uint64_t bits = 0;
            for (int p = 0; p < 64; ++p) bits = bits << 1 | indices[p];
            w_.put(static_cast<std::uint32_t>(bits >> 32), 32);
            w_.put(static_cast<std::uint32_t>(bits), 32);
        } else if (entries == 4) {
            for (int p = 0; p < 64; p += 16) {
                std::uint32_t bits = 0;
                for (int q = 0; q < 16; ++q) bits = bits << 2 | indices[p + q];
                w_.put(bits, 32);
            }
        }
    }

    const std::uint8_t* rgb_;
    std::uint64_t width_, height_, stride_;
    SubsamplingMode mode_;
    std::uint64_t size_;
    std::uint64_t blocks_wide_, blocks_high_;
    bool vq_;
    bool set2_;
    const dsp::EncodeKernels& k_;
    const dsp::EntropyCodes* entropy_;
    const dsp::FdctDivisors* luma_;
    const dsp::FdctDivisors* chroma_;

    // A byte per pixel, more than a frame of screen content takes at any table set; pages
    // never written are never touched, and a larger frame grows the buffer.
    BitWriter w_{static_cast<std::size_t>(width_ * height_ + 4096)};
    EncodeStats stats_;
    std::int32_t dc_preds_[3] = {0, 0, 0};  // Y, Cb, Cr
    // The decoder's starting palette, as the colours it shows.
    std::array<std::uint32_t, 4> slot_rgb_ = {
        decoded_rgb(VqPalette{}.colours[0]), decoded_rgb(VqPalette{}.colours[1]),
        decoded_rgb(VqPalette{}.colours[2]), decoded_rgb(VqPalette{}.colours[3])};
    std::array<std::uint64_t, 4> last_used_{};
    std::uint64_t clock_ = 0;
    ColourCache cache_;
    std::array<std::uint8_t, 16 * 16 * 3> padded_{}, padded_second_{};
};

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Flags per macroblock: 1 where any source pixel differs from `previous`.
std::vector<std::uint8_t> changed_macroblocks(const std::uint8_t* rgb, const std::uint8_t* previous,
                                              std::uint64_t width, std::uint64_t height,
                                              std::uint64_t size, std::uint64_t blocks_wide) {
    std::vector<std::uint8_t> changed(blocks_wide * ((height + size - 1) / size), 0);
    const auto mark = dsp::encode_kernels().mark_changed;
    const std::uint64_t stride = 3 * width;
    for (std::uint64_t row = 0; row < height; ++row)
        mark(rgb + row * stride, previous + row * stride, stride, 3 * size,
             changed.data() + (row / size) * blocks_wide);
    return changed;
}

}  // namespace

std::variant<EncodedFrame, EncodeError> encode_frame(
    std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
    const EncodeOptions& options, std::optional<std::span<const std::uint8_t>> previous) {
    if (width == 0 || height == 0)
        return EncodeError{"width and height must be positive, not " + size_text(width, height)};
    if (options.table_set != 0 && options.table_set != 2)
        return EncodeError{"table_set must be 0 or 2, not " + std::to_string(options.table_set)};
    // A picture that fits in memory has fewer than 2^61 bytes, so these products hold.
    if (width > (std::uint64_t{1} << 40) / height || 3 * width * height != rgb.size())
        return EncodeError{"rgb has " + std::to_string(rgb.size()) + " bytes; a " +
                           size_text(width, height) + " picture needs width * height * 3"};
    if (previous && previous->size() != rgb.size())
        return EncodeError{"previous has " + std::to_string(previous->size()) +
                           " bytes; it must have the size of rgb (" + std::to_string(rgb.size()) +
                           ")"};
    Encoder enc(rgb, width, height, options);
    const std::uint64_t bw = enc.blocks_wide(), bh = enc.blocks_high();
    const std::uint64_t limit = std::max(kMinBlockLimit, (width * height) >> 6);
    if (bw * bh > limit)
        return EncodeError{"a " + size_text(width, height) + " picture has " +
                           std::to_string(bw * bh) + " macroblocks, more than the " +
                           std::to_string(limit) + " blocks a frame of that size may hold"};

    if (!previous) {
        for (std::uint64_t y = 0; y < bh; ++y) {
            std::uint64_t x = 0;
            if (enc.pairs())
                for (; x + 1 < bw; x += 2) enc.macroblock_pair(x, y);
            for (; x < bw; ++x) enc.macroblock(x, y, false);
        }
        return enc.finish();
    }

    // Only the macroblocks that differ, in raster order. `current` is the grid index where
    // a block without position would go. An explicit position reaches x and y below 256;
    // a changed block beyond that is reached by writing the unchanged blocks before it
    // (they decode to what the receiver already shows), starting from the current position
    // or from the last addressable cell before the target, whichever writes fewer. Every
    // cell is written at most once, so a frame never holds more blocks than the grid.
    const std::size_t size = static_cast<std::size_t>(macroblock_size(options.mode));
    const std::vector<std::uint8_t> changed =
        changed_macroblocks(rgb.data(), previous->data(), width, height, size, bw);
    std::uint64_t current = 0;
    for (std::uint64_t t = 0; t < changed.size(); ++t) {
        if (!changed[t]) continue;
        const std::uint64_t tx = t % bw, ty = t / bw;
        if (t != current && tx < 256 && ty < 256) {
            enc.macroblock(tx, ty, true);
        } else if (t != current) {
            // The last cell before t that an explicit position reaches.
            const std::uint64_t jy = std::min<std::uint64_t>(ty, 255);
            const std::uint64_t jx = jy == ty ? 255 : std::min<std::uint64_t>(bw - 1, 255);
            std::uint64_t from = current;
            if (jy * bw + jx > current) {
                from = jy * bw + jx;
                enc.macroblock(jx, jy, true);
                enc.count_unchanged();
                ++from;
            }
            for (; from < t; ++from) {
                enc.macroblock(from % bw, from / bw, false);
                enc.count_unchanged();
            }
            enc.macroblock(tx, ty, false);
        } else {
            enc.macroblock(tx, ty, false);
        }
        current = t + 1 == changed.size() ? 0 : t + 1;
    }
    return enc.finish();
}

}  // namespace corvane
