// Scalar encoder kernels: the references the wider instruction sets are checked against.
//
// The forward DCT is the accurate integer factorisation of Loeffler, Ligtenberg and
// Moschytz: 13-bit constants (kFix0_298 = 0.298631336 * 8192 ...), a first pass over rows
// that keeps 2 extra fractional bits and a second over columns that removes them, so the
// outputs are 8 times the orthonormal DCT coefficients. With level-shifted 8-bit samples
// (|s| <= 128) every intermediate stays below 2^28, inside int32.
#include <bit>
#include <cstring>

#include "encode/kernels/kernels.hpp"
#include "format/huffman_tables.hpp"

namespace corvane::dsp {
namespace {

inline std::uint8_t channel(std::int32_t v) { return static_cast<std::uint8_t>(v >> 16); }

// One pass of the transform over the eight values p[0], p[step], ..., p[7 * step], in place.
// The first pass (rows) scales its outputs up by 4 (kFdctPass1Bits), the second (columns)
// takes that scale out again.
void fdct_pass(std::int32_t* p, int step, bool first) {
    const std::int32_t tmp0 = p[0] + p[7 * step], tmp7 = p[0] - p[7 * step];
    const std::int32_t tmp1 = p[step] + p[6 * step], tmp6 = p[step] - p[6 * step];
    const std::int32_t tmp2 = p[2 * step] + p[5 * step], tmp5 = p[2 * step] - p[5 * step];
    const std::int32_t tmp3 = p[3 * step] + p[4 * step], tmp4 = p[3 * step] - p[4 * step];

    const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const std::int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    const int shift = first ? kFdctConstBits - kFdctPass1Bits : kFdctConstBits + kFdctPass1Bits;
    const std::int32_t half = 1 << (shift - 1);
    if (first) {
        p[0] = (tmp10 + tmp11) * (1 << kFdctPass1Bits);
        p[4 * step] = (tmp10 - tmp11) * (1 << kFdctPass1Bits);
    } else {
        p[0] = (tmp10 + tmp11 + (1 << (kFdctPass1Bits - 1))) >> kFdctPass1Bits;
        p[4 * step] = (tmp10 - tmp11 + (1 << (kFdctPass1Bits - 1))) >> kFdctPass1Bits;
    }
    const std::int32_t z1 = (tmp12 + tmp13) * kFix0_541;
    p[2 * step] = (z1 + tmp13 * kFix0_765 + half) >> shift;
    p[6 * step] = (z1 - tmp12 * kFix1_847 + half) >> shift;

    const std::int32_t z5 = (tmp4 + tmp5 + tmp6 + tmp7) * kFix1_175;
    const std::int32_t a = -(tmp4 + tmp7) * kFix0_899;
    const std::int32_t b = -(tmp5 + tmp6) * kFix2_562;
    const std::int32_t c = z5 - (tmp4 + tmp6) * kFix1_961;
    const std::int32_t d = z5 - (tmp5 + tmp7) * kFix0_390;
    p[7 * step] = (tmp4 * kFix0_298 + a + c + half) >> shift;
    p[5 * step] = (tmp5 * kFix2_053 + b + d + half) >> shift;
    p[3 * step] = (tmp6 * kFix3_072 + b + c + half) >> shift;
    p[step] = (tmp7 * kFix1_501 + a + d + half) >> shift;
}

// Bits of |v| (the JPEG size category); v != 0.
inline std::uint32_t category(std::int32_t v) {
    const auto a = static_cast<std::uint32_t>(v < 0 ? -v : v);
    return 32u - static_cast<std::uint32_t>(std::countl_zero(a));
}

// The value bits of v in its category: v itself when positive, v - 1 (its low bits) when
// negative, which is how the decoder's extend() reads them back.
inline std::uint32_t value_bits(std::int32_t v, std::uint32_t size) {
    return static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
}

// One block; a code with its value bits is one put.
void put_block(BitSink& w, const std::int16_t* zz, std::uint64_t mask, std::int32_t& pred,
               const HuffmanCodes& dc, const HuffmanCodes& ac) {
    const std::int32_t diff = zz[0] - pred;
    pred = zz[0];
    if (diff == 0) {
        w.put(dc.code[0], dc.length[0]);
    } else {
        const std::uint32_t s = category(diff);
        w.put(std::uint32_t{dc.code[s]} << s | value_bits(diff, s), dc.length[s] + s);
    }
    std::uint32_t last = 0;
    while (mask) {
        const auto k = static_cast<std::uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        std::uint32_t run = k - last - 1;
        for (; run >= 16; run -= 16) w.put(ac.code[0xF0], ac.length[0xF0]);
        const std::int32_t v = zz[k];
        const std::uint32_t s = category(v);
        const std::uint32_t sym = run << 4 | s;
        w.put(std::uint32_t{ac.code[sym]} << s | value_bits(v, s), ac.length[sym] + s);
        last = k;
    }
    if (last != 63) w.put(ac.code[0], ac.length[0]);
}

std::uint64_t fdct_quant_block(const std::uint8_t* samples, const FdctDivisors& divisors,
                               std::int16_t* zigzag) {
    std::int32_t ws[64];
    for (int i = 0; i < 64; ++i) ws[i] = std::int32_t{samples[i]} - 128;
    for (int r = 0; r < 8; ++r) fdct_pass(ws + 8 * r, 1, true);
    for (int c = 0; c < 8; ++c) fdct_pass(ws + c, 8, false);

    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) {
        const std::int32_t v = ws[NATURAL_ORDER[k]];
        const std::int32_t d = divisors.d[NATURAL_ORDER[k]];
        const std::int32_t q = v < 0 ? -((d / 2 - v) / d) : (v + d / 2) / d;
        zigzag[k] = static_cast<std::int16_t>(q);
        mask |= std::uint64_t{q != 0} << k;
    }
    return mask & ~std::uint64_t{1};
}

HuffmanCodes build_codes(const HuffmanSpec& spec) {
    HuffmanCodes out{};
    std::uint32_t code = 0;
    std::size_t j = 0;
    for (std::uint32_t len = 1; len <= 16; ++len, code <<= 1) {
        for (std::int32_t r = 0; r < spec.counts[len]; ++r, ++code) {
            const std::uint8_t sym = at(spec.values, j++);
            out.code[sym] = static_cast<std::uint16_t>(code);
            out.length[sym] = static_cast<std::uint8_t>(len);
        }
    }
    // Every symbol, those the table lacks too, so that the kernels that use these agree
    // with the shift and add of the reference whatever they are given.
    for (std::uint32_t sym = 0; sym < 256; ++sym) {
        out.spaced[sym] = std::uint32_t{out.code[sym]} << (sym & 15);
        out.spaced_length[sym] = static_cast<std::uint8_t>(out.length[sym] + (sym & 15));
    }
    return out;
}

}  // namespace

EntropyCodes build_entropy_codes() {
    const auto& specs = BUILTIN_HUFFMAN_SPECS;
    return {build_codes(specs[DC_LUMA]), build_codes(specs[AC_LUMA]), build_codes(specs[DC_CHROMA]),
            build_codes(specs[AC_CHROMA])};
}

void rgb_to_444_scalar(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    for (std::size_t r = 0; r < 8; ++r, rgb += stride) {
        for (std::size_t k = 0; k < 8; ++k) {
            const std::int32_t R = rgb[3 * k], G = rgb[3 * k + 1], B = rgb[3 * k + 2];
            samples[8 * r + k] =
                channel(kRgbToY[0] * R + kRgbToY[1] * G + kRgbToY[2] * B + kYOffset);
            samples[64 + 8 * r + k] =
                channel(kRgbToCb[0] * R + kRgbToCb[1] * G + kRgbToCb[2] * B + kCOffset);
            samples[128 + 8 * r + k] =
                channel(kRgbToCr[0] * R + kRgbToCr[1] * G + kRgbToCr[2] * B + kCOffset);
        }
    }
}

void rgb_to_420_scalar(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    // Chroma sums of the four pixels of each 2x2 cell, rounded once at the end.
    std::int32_t cb[64] = {}, cr[64] = {};
    for (std::size_t r = 0; r < 16; ++r) {
        const std::uint8_t* row = rgb + r * stride;
        std::uint8_t* y = samples + 64 * ((r >> 3) * 2) + (r & 7) * 8;
        for (std::size_t k = 0; k < 16; ++k) {
            const std::int32_t R = row[3 * k], G = row[3 * k + 1], B = row[3 * k + 2];
            y[(k >> 3) * 64 + (k & 7)] =
                channel(kRgbToY[0] * R + kRgbToY[1] * G + kRgbToY[2] * B + kYOffset);
            const std::size_t c = (r >> 1) * 8 + (k >> 1);
            cb[c] += kRgbToCb[0] * R + kRgbToCb[1] * G + kRgbToCb[2] * B;
            cr[c] += kRgbToCr[0] * R + kRgbToCr[1] * G + kRgbToCr[2] * B;
        }
    }
    for (std::size_t c = 0; c < 64; ++c) {
        samples[256 + c] = static_cast<std::uint8_t>((cb[c] + 4 * kCOffset) >> 18);
        samples[320 + c] = static_cast<std::uint8_t>((cr[c] + 4 * kCOffset) >> 18);
    }
}

void fdct_quant_scalar(const std::uint8_t* a, const std::uint8_t* b, const FdctDivisors& da,
                       const FdctDivisors& db, std::int16_t* zigzag, std::uint64_t* masks) {
    masks[0] = fdct_quant_block(a, da, zigzag);
    masks[1] = fdct_quant_block(b, db, zigzag + 64);
}

void put_blocks_scalar(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                       std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                       const EntropyCodes& codes) {
    for (std::size_t b = 0; b < luma_blocks + 2; ++b) {
        const bool luma = b < luma_blocks;
        put_block(sink, zigzag + 64 * step * b, masks[step * b],
                  preds[luma ? 0 : b - luma_blocks + 1], luma ? codes.dc_luma : codes.dc_chroma,
                  luma ? codes.ac_luma : codes.ac_chroma);
    }
}

void mark_changed_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                         std::size_t piece, std::uint8_t* changed) {
    for (std::size_t i = 0, off = 0; off < row_bytes; ++i, off += piece) {
        const std::size_t n = row_bytes - off < piece ? row_bytes - off : piece;
        if (std::memcmp(a + off, b + off, n) != 0) changed[i] = 1;
    }
}

std::uint32_t count_colours_scalar(const std::uint8_t* rgb, std::size_t stride,
                                   std::uint32_t* colours, std::uint8_t* indices) {
    std::uint32_t n = 0;
    for (std::size_t r = 0; r < 8; ++r, rgb += stride) {
        for (std::size_t k = 0; k < 8; ++k) {
            const std::uint32_t c = std::uint32_t{rgb[3 * k]} << 16 |
                                    std::uint32_t{rgb[3 * k + 1]} << 8 | rgb[3 * k + 2];
            std::uint32_t i = 0;
            while (i < n && colours[i] != c) ++i;
            if (i == n) {
                if (n == 4) return 0;
                colours[n++] = c;
            }
            indices[8 * r + k] = static_cast<std::uint8_t>(i);
        }
    }
    return n;
}

}  // namespace corvane::dsp
