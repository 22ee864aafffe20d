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

void place_420(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Each chroma sample covers two pixels of a row and two rows: its bytes are doubled, and
    // the two rows it covers are converted together.
    for (std::size_t cr = 0; cr < 8; ++cr, dst += 2 * stride) {
        const __m128i cb8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 256 + 8 * cr));
        const __m128i cr8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 320 + 8 * cr));
        const ChromaTerms c = chroma_terms(centred(_mm_unpacklo_epi8(cb8, cb8), 128),
                                           centred(_mm_unpacklo_epi8(cr8, cr8), 128));
        // Rows 2cr and 2cr + 1: the left and right luma blocks hold the halves of a row.
        const std::uint8_t* y = s + 64 * ((cr >> 2) * 2) + (2 * cr & 7) * 8;
        const auto row = [](const std::uint8_t* p) {
            return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 64)));
        };
        __m256i out[3];
        rgb48x2(centred(row(y), 16), c, centred(row(y + 8), 16), c, out);
        std::uint8_t* next = dst + stride;
        for (int j = 0; j < 3; ++j) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j),
                             _mm256_castsi256_si128(out[j]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 16 * j),
                             _mm256_extracti128_si256(out[j], 1));
        }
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
