// Colour conversion and placement of whole macroblocks with AVX2, sixteen pixels per
// vector of 16-bit lanes.
//
// A ColorTables entry is floor((v * M + 32768) / 65536) with v = i - 128 (or i - 16) and
// M = k * 65536 + m, m even. Since v * k * 65536 is a whole multiple of 65536, the entry is
// k * v + floor((v * (m / 2) + 16384) / 32768), and that last term is exactly what
// _mm256_mulhrs_epi16 computes ((a * b >> 14) + 1) >> 1 with a 32-bit product):
//   y_to_rgb  76284 = 65536 + 10748     -> v + mulhrs(v, 5374)
//   cr_to_r  104704 = 65536 + 39168     -> v + mulhrs(v, 19584)
//   cb_to_b  132096 = 2 * 65536 + 1024  -> 2v + mulhrs(v, 512)
//   cr_to_g  -53248 = -65536 + 12288    -> -v + mulhrs(v, 6144)
//   cb_to_g  -25600                     -> mulhrs(v, -12800)
// Through RANGE_LIMIT a channel reads as y + its chroma terms clamped to 0..255 (the sums
// stay below 640, see colour.hpp); the sums lie in -277..534 and packus does the clamp.
#include <immintrin.h>

#include "decode/kernels/kernels.hpp"
#include "decode/kernels/x86/interleave.hpp"

namespace corvane::dsp {
namespace {

inline __m256i mulhrs(__m256i v, std::int16_t k) {
    return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(k));
}

// Sixteen bytes as 16-bit lanes minus a centre.
inline __m256i centred(const std::uint8_t* p, std::int16_t centre) {
    return _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm256_set1_epi16(centre));
}
inline __m256i centred(__m128i bytes, std::int16_t centre) {
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(bytes), _mm256_set1_epi16(centre));
}

inline __m256i luma_term(__m256i v) { return _mm256_add_epi16(v, mulhrs(v, 5374)); }

// The chroma terms of sixteen pixels, from centred samples.
struct ChromaTerms {
    __m256i r, g, b;
};

inline ChromaTerms chroma_terms(__m256i cb, __m256i cr) {
    return {_mm256_add_epi16(cr, mulhrs(cr, 19584)),
            _mm256_add_epi16(mulhrs(cb, -12800), _mm256_sub_epi16(mulhrs(cr, 6144), cr)),
            _mm256_add_epi16(_mm256_add_epi16(cb, cb), mulhrs(cb, 512))};
}

// The R, G and B bytes of sixteen pixels in each 128-bit half of vr, vg, vb, interleaved
// into 48 bytes of packed RGB per half across out[0..2]. pshufb works within halves, so one
// set of masks serves both.
inline void interleave(__m256i vr, __m256i vg, __m256i vb, __m256i out[3]) {
    for (int j = 0; j < 3; ++j) {
        const auto* m = reinterpret_cast<const __m128i*>(kInterleave.mask[j]);
        const __m256i mr = _mm256_broadcastsi128_si256(_mm_load_si128(m));
        const __m256i mg = _mm256_broadcastsi128_si256(_mm_load_si128(m + 1));
        const __m256i mb = _mm256_broadcastsi128_si256(_mm_load_si128(m + 2));
        out[j] = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(vr, mr), _mm256_shuffle_epi8(vg, mg)),
            _mm256_shuffle_epi8(vb, mb));
    }
}

// Two rows of sixteen pixels from their centred luma samples and chroma terms (16-bit
// lanes, pixel order), as 48 bytes of packed RGB each: row A in the low 128-bit half of
// every out[j], row B in the high half. pshufb works within halves, so one set of masks
// serves both rows.
inline void rgb48x2(__m256i ya, const ChromaTerms& ca, __m256i yb, const ChromaTerms& cb,
                    __m256i out[3]) {
    const __m256i yya = luma_term(ya), yyb = luma_term(yb);
    // packus interleaves the 64-bit pieces of its two operands' halves; 0xD8 puts row A's
    // sixteen bytes in the low half and row B's in the high half.
    const auto bytes = [](__m256i a, __m256i b) {
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    };
    const __m256i vr = bytes(_mm256_add_epi16(yya, ca.r), _mm256_add_epi16(yyb, cb.r));
    const __m256i vg = bytes(_mm256_add_epi16(yya, ca.g), _mm256_add_epi16(yyb, cb.g));
    const __m256i vb = bytes(_mm256_add_epi16(yya, ca.b), _mm256_add_epi16(yyb, cb.b));
    interleave(vr, vg, vb, out);
}

// Two rows of sixteen pixels as 48 bytes of packed RGB each, from their centred luma
// samples and chroma terms in 16-bit lanes: `left` holds pixels 0..7 of row A in its low
// 128-bit half and of row B in its high half, `right` pixels 8..15 of the same rows, and
// cl / cr the chroma terms of their lanes. packus joins each half's left and right pixels,
// so row A's sixteen bytes land in the low half and row B's in the high half as they are.
inline void rgb48x2_halves(__m256i left, const ChromaTerms& cl, __m256i right,
                           const ChromaTerms& cr, __m256i out[3]) {
    const __m256i yl = luma_term(left), yr = luma_term(right);
    const __m256i vr = _mm256_packus_epi16(_mm256_add_epi16(yl, cl.r), _mm256_add_epi16(yr, cr.r));
    const __m256i vg = _mm256_packus_epi16(_mm256_add_epi16(yl, cl.g), _mm256_add_epi16(yr, cr.g));
    const __m256i vb = _mm256_packus_epi16(_mm256_add_epi16(yl, cl.b), _mm256_add_epi16(yr, cr.b));
    interleave(vr, vg, vb, out);
}

// The terms of the pixels that the low four 16-bit lanes of each 128-bit half cover (lo) or
// the high four (hi): each lane twice, for the two pixels of a row that its sample covers.
inline ChromaTerms doubled_lo(const ChromaTerms& t) {
    return {_mm256_unpacklo_epi16(t.r, t.r), _mm256_unpacklo_epi16(t.g, t.g),
            _mm256_unpacklo_epi16(t.b, t.b)};
}
inline ChromaTerms doubled_hi(const ChromaTerms& t) {
    return {_mm256_unpackhi_epi16(t.r, t.r), _mm256_unpackhi_epi16(t.g, t.g),
            _mm256_unpackhi_epi16(t.b, t.b)};
}

void place_420(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Four rows a pass, 4i to 4i + 3, over chroma rows 2i (rows 4i, 4i + 1) and 2i + 1 (rows
    // 4i + 2, 4i + 3). The chroma terms of both chroma rows are computed once, chroma row 2i
    // in the low 128-bit half and 2i + 1 in the high half, and then doubled across the two
    // pixels each sample covers; so rows 4i and 4i + 2 are converted together, and rows
    // 4i + 1 and 4i + 3.
    for (std::size_t i = 0; i < 4; ++i, dst += 4 * stride) {
        const ChromaTerms c =
            chroma_terms(centred(s + 256 + 16 * i, 128), centred(s + 320 + 16 * i, 128));
        const ChromaTerms left = doubled_lo(c), right = doubled_hi(c);
        // Rows 4i..4i + 3 of the left and right luma blocks (eight samples a row), 16 bytes
        // holding two rows.
        const std::uint8_t* y = s + 64 * ((i >> 1) * 2) + (4 * i & 7) * 8;
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i l01 = load(y), l23 = load(y + 16), r01 = load(y + 64), r23 = load(y + 80);
        __m256i even[3], odd[3];
        rgb48x2_halves(centred(_mm_unpacklo_epi64(l01, l23), 16), left,
                       centred(_mm_unpacklo_epi64(r01, r23), 16), right, even);
        rgb48x2_halves(centred(_mm_unpackhi_epi64(l01, l23), 16), left,
                       centred(_mm_unpackhi_epi64(r01, r23), 16), right, odd);
        // Row A's 48 bytes are the low halves of out[0..2], row B's the high halves.
        const auto store = [&](const __m256i out[3], std::uint8_t* a, std::uint8_t* b) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a),
                                _mm256_permute2x128_si256(out[0], out[1], 0x20));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 32), _mm256_castsi256_si128(out[2]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(b),
                                _mm256_permute2x128_si256(out[0], out[1], 0x31));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 32),
                             _mm256_extracti128_si256(out[2], 1));
        };
        store(even, dst, dst + 2 * stride);
        store(odd, dst + stride, dst + 3 * stride);
    }
}

void place_444(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Four rows of eight pixels at a time: rows r, r + 1 (sixteen consecutive samples) as
    // row A and rows r + 2, r + 3 as row B of the pair; 24 bytes go to each picture row.
    for (std::size_t r = 0; r < 8; r += 4, dst += 4 * stride) {
        const auto terms = [&](std::size_t row) {
            return chroma_terms(centred(s + 64 + 8 * row, 128), centred(s + 128 + 8 * row, 128));
        };
        __m256i out[3];
        rgb48x2(centred(s + 8 * r, 16), terms(r), centred(s + 8 * r + 16, 16), terms(r + 2), out);
        for (int half = 0; half < 2; ++half) {
            std::uint8_t* d0 = dst + 2 * half * stride;
            std::uint8_t* d1 = d0 + stride;
            const auto part = [&](int j) {
                return half ? _mm256_extracti128_si256(out[j], 1) : _mm256_castsi256_si128(out[j]);
            };
            const __m128i o1 = part(1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d0), part(0));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d0 + 16), o1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm_srli_si128(o1, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d1 + 8), part(2));
        }
    }
}

}  // namespace

void place_420_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    place_420(s, dst, stride);
}

void place_444_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    place_444(s, dst, stride);
}

}  // namespace corvane::dsp
