// Colour conversion and placement of whole macroblocks with NEON (aarch64), eight pixels
// per vector of 16-bit lanes; vst3 interleaves the three channels into packed RGB.
//
// A ColorTables entry is floor((v * M + 32768) / 65536) with v = i - 128 (or i - 16) and
// M = k * 65536 + m, m even. Since v * k * 65536 is a whole multiple of 65536, the entry is
// k * v + floor((v * (m / 2) + 16384) / 32768), and that last term is exactly what
// vqrdmulhq_s16 computes ((2 * a * b + 32768) >> 16, saturating only for a = b = -32768,
// which no operand here reaches):
//   y_to_rgb  76284 = 65536 + 10748     -> v + qrdmulh(v, 5374)
//   cr_to_r  104704 = 65536 + 39168     -> v + qrdmulh(v, 19584)
//   cb_to_b  132096 = 2 * 65536 + 1024  -> 2v + qrdmulh(v, 512)
//   cr_to_g  -53248 = -65536 + 12288    -> -v + qrdmulh(v, 6144)
//   cb_to_g  -25600                     -> qrdmulh(v, -12800)
// Through RANGE_LIMIT a channel reads as y + its chroma terms clamped to 0..255 (the sums
// stay below 640, see colour.hpp); the sums lie in -277..534 and vqmovun does the clamp.
#include <arm_neon.h>
#include <cstring>

#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

inline int16x8_t qrdmulh(int16x8_t v, std::int16_t k) { return vqrdmulhq_n_s16(v, k); }

// Eight bytes as 16-bit lanes minus a centre.
inline int16x8_t centred(uint8x8_t bytes, std::int16_t centre) {
    return vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(bytes)), vdupq_n_s16(centre));
}
inline int16x8_t centred(const std::uint8_t* p, std::int16_t centre) {
    return centred(vld1_u8(p), centre);
}

inline int16x8_t luma_term(int16x8_t v) { return vaddq_s16(v, qrdmulh(v, 5374)); }

// The chroma terms of eight pixels, from centred samples.
struct ChromaTerms {
    int16x8_t r, g, b;
};

inline ChromaTerms chroma_terms(int16x8_t cb, int16x8_t cr) {
    return {vaddq_s16(cr, qrdmulh(cr, 19584)),
            vaddq_s16(qrdmulh(cb, -12800), vsubq_s16(qrdmulh(cr, 6144), cr)),
            vaddq_s16(vaddq_s16(cb, cb), qrdmulh(cb, 512))};
}

// Eight pixels from their centred luma samples and chroma terms, as bytes per channel.
inline uint8x8x3_t rgb8(int16x8_t y, const ChromaTerms& c) {
    const int16x8_t yy = luma_term(y);
    return {{vqmovun_s16(vaddq_s16(yy, c.r)), vqmovun_s16(vaddq_s16(yy, c.g)),
             vqmovun_s16(vaddq_s16(yy, c.b))}};
}

}  // namespace

void place_420_neon(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Each chroma sample covers two pixels of a row and two rows: the terms of eight chroma
    // samples are computed once and doubled lane by lane, and serve two picture rows.
    for (std::size_t cr = 0; cr < 8; ++cr) {
        const ChromaTerms c =
            chroma_terms(centred(s + 256 + 8 * cr, 128), centred(s + 320 + 8 * cr, 128));
        const ChromaTerms left = {vzip1q_s16(c.r, c.r), vzip1q_s16(c.g, c.g), vzip1q_s16(c.b, c.b)};
        const ChromaTerms right = {vzip2q_s16(c.r, c.r), vzip2q_s16(c.g, c.g),
                                   vzip2q_s16(c.b, c.b)};
        for (std::size_t r = 2 * cr; r < 2 * cr + 2; ++r) {
            // The left and right luma blocks hold the halves of the row.
            const std::uint8_t* y = s + 64 * ((r >> 3) * 2) + (r & 7) * 8;
            const uint8x8x3_t a = rgb8(centred(y, 16), left);
            const uint8x8x3_t b = rgb8(centred(y + 64, 16), right);
            // vst3q_u8 may be a macro (clang), so its braced argument is named first.
            const uint8x16x3_t rgb = {{vcombine_u8(a.val[0], b.val[0]),
                                       vcombine_u8(a.val[1], b.val[1]),
                                       vcombine_u8(a.val[2], b.val[2])}};
            vst3q_u8(dst + r * stride, rgb);
        }
    }
}

void place_444_neon(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    for (std::size_t r = 0; r < 8; ++r, dst += stride) {
        const ChromaTerms c =
            chroma_terms(centred(s + 64 + 8 * r, 128), centred(s + 128 + 8 * r, 128));
        vst3_u8(dst, rgb8(centred(s + 8 * r, 16), c));
    }
}

}  // namespace corvane::dsp
