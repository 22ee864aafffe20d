// Colour conversion and placement of whole 4:2:0 macroblocks with AVX-512: the AVX2 kernel
// (place_avx2.cpp) with 32 pixels in a vector of 16-bit lanes instead of 16, four passes of
// four rows instead of eight of two. The arithmetic is the AVX2 kernel's lane for lane (see
// there for why mulhrs gives the table entries), and the byte shuffles work within 128-bit
// lanes as there: each 128-bit lane of a result holds one row of sixteen pixels.
//
// In whole frames against the AVX2 kernels (docs/performance.md): 4:2:0 frames, whose
// transforms already run in AVX-512, gain; a 4:4:4 kernel built the same way made 4:4:4
// frames slower, their other kernels being AVX2, so the set keeps the AVX2 one.
// GCC 12's AVX-512 headers pass a deliberately undefined vector as the unused source of
// their masked builtins, which -Wuninitialized reports inside the header at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "decode/kernels/kernels.hpp"
#include "decode/kernels/x86/interleave.hpp"

namespace corvane::dsp {
namespace {

inline __m512i mulhrs(__m512i v, std::int16_t k) {
    return _mm512_mulhrs_epi16(v, _mm512_set1_epi16(k));
}

// 32 bytes as 16-bit lanes minus a centre.
inline __m512i centred(__m256i bytes, std::int16_t centre) {
    return _mm512_sub_epi16(_mm512_cvtepu8_epi16(bytes), _mm512_set1_epi16(centre));
}
inline __m512i centred(const std::uint8_t* p, std::int16_t centre) {
    return centred(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), centre);
}

inline __m512i luma_term(__m512i v) { return _mm512_add_epi16(v, mulhrs(v, 5374)); }

struct ChromaTerms {
    __m512i r, g, b;
};

inline ChromaTerms chroma_terms(__m512i cb, __m512i cr) {
    return {_mm512_add_epi16(cr, mulhrs(cr, 19584)),
            _mm512_add_epi16(mulhrs(cb, -12800), _mm512_sub_epi16(mulhrs(cr, 6144), cr)),
            _mm512_add_epi16(_mm512_add_epi16(cb, cb), mulhrs(cb, 512))};
}

// 64 pixels, A the first 32 and B the next 32 (16-bit lanes, pixel order), as packed RGB:
// 128-bit lane L of out[j] holds bytes 16j..16j+15 of the 48 bytes of pixels 16L..16L+15.
inline void rgb_x4(__m512i ya, const ChromaTerms& ca, __m512i yb, const ChromaTerms& cb,
                   __m512i out[3]) {
    const __m512i yya = luma_term(ya), yyb = luma_term(yb);
    // packus interleaves the 64-bit pieces of A and B lane by lane (A's pixels 8L..8L+7,
    // then B's); the permute puts A's sixteen bytes in lanes 0 and 1, B's in 2 and 3.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    const auto bytes = [&](__m512i a, __m512i b) {
        return _mm512_permutexvar_epi64(order, _mm512_packus_epi16(a, b));
    };
    const __m512i vr = bytes(_mm512_add_epi16(yya, ca.r), _mm512_add_epi16(yyb, cb.r));
    const __m512i vg = bytes(_mm512_add_epi16(yya, ca.g), _mm512_add_epi16(yyb, cb.g));
    const __m512i vb = bytes(_mm512_add_epi16(yya, ca.b), _mm512_add_epi16(yyb, cb.b));
    for (int j = 0; j < 3; ++j) {
        const auto* m = reinterpret_cast<const __m128i*>(kInterleave.mask[j]);
        const __m512i mr = _mm512_broadcast_i32x4(_mm_load_si128(m));
        const __m512i mg = _mm512_broadcast_i32x4(_mm_load_si128(m + 1));
        const __m512i mb = _mm512_broadcast_i32x4(_mm_load_si128(m + 2));
        out[j] = _mm512_or_si512(
            _mm512_or_si512(_mm512_shuffle_epi8(vr, mr), _mm512_shuffle_epi8(vg, mg)),
            _mm512_shuffle_epi8(vb, mb));
    }
}

// 128-bit lane L of v.
template <int L>
inline __m128i lane(__m512i v) {
    if constexpr (L == 0)
        return _mm512_castsi512_si128(v);
    else
        return _mm512_extracti32x4_epi32(v, L);
}

// The 48 bytes of lane L of out[] to one 4:2:0 row.
template <int L>
inline void store_row(const __m512i out[3], std::uint8_t* row) {
    for (int j = 0; j < 3; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 16 * j), lane<L>(out[j]));
}

void place_420(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Four rows a pass: rows 4i, 4i + 1 take chroma row 2i, rows 4i + 2, 4i + 3 chroma row
    // 2i + 1, each chroma byte doubled across the two pixels it covers.
    for (std::size_t i = 0; i < 4; ++i, dst += 4 * stride) {
        const auto chroma = [&](std::size_t cr) {
            const auto doubled = [&](const std::uint8_t* p) {
                const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * cr));
                const __m256i c16 = _mm256_castsi128_si256(_mm_unpacklo_epi8(c8, c8));
                return centred(_mm256_inserti128_si256(c16, _mm256_castsi256_si128(c16), 1), 128);
            };
            return chroma_terms(doubled(s + 256), doubled(s + 320));
        };
        // Rows r and r + 1 of the left and right luma blocks, in pixel order.
        const auto luma = [&](std::size_t r) {
            const std::uint8_t* y = s + 64 * ((r >> 3) * 2) + (r & 7) * 8;
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 64));
            return centred(
                _mm256_setr_m128i(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right)),
                16);
        };
        __m512i out[3];
        rgb_x4(luma(4 * i), chroma(2 * i), luma(4 * i + 2), chroma(2 * i + 1), out);
        store_row<0>(out, dst);
        store_row<1>(out, dst + stride);
        store_row<2>(out, dst + 2 * stride);
        store_row<3>(out, dst + 3 * stride);
    }
}

}  // namespace

void place_420_avx512(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    place_420(s, dst, stride);
}

}  // namespace corvane::dsp
