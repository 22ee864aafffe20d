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

#include "dsp.hpp"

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

// pshufb masks that spread sixteen bytes of one channel over 48 bytes of packed RGB: byte i
// of the 48 is channel i % 3 of pixel i / 3; -128 leaves a zero for the other channels.
struct InterleaveMasks {
    alignas(16) std::int8_t mask[3][3][16];  // [16-byte part][channel][byte]
};

constexpr InterleaveMasks make_interleave_masks() {
    InterleaveMasks k{};
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i) {
                const int n = 16 * j + i;
                k.mask[j][c][i] = static_cast<std::int8_t>(n % 3 == c ? n / 3 : -128);
            }
    return k;
}

constexpr InterleaveMasks kInterleave = make_interleave_masks();

// The chroma terms of sixteen pixels, from centred samples.
struct ChromaTerms {
    __m256i r, g, b;
};

inline ChromaTerms chroma_terms(__m256i cb, __m256i cr) {
    return {_mm256_add_epi16(cr, mulhrs(cr, 19584)),
            _mm256_add_epi16(mulhrs(cb, -12800), _mm256_sub_epi16(mulhrs(cr, 6144), cr)),
            _mm256_add_epi16(_mm256_add_epi16(cb, cb), mulhrs(cb, 512))};
}

// Sixteen pixels from their centred luma samples and chroma terms (16-bit lanes, pixel
// order), as 48 bytes of packed RGB.
inline void rgb48(__m256i y, const ChromaTerms& c, __m128i out[3]) {
    const __m256i yy = luma_term(y);
    const __m256i r = _mm256_add_epi16(yy, c.r);
    const __m256i g = _mm256_add_epi16(yy, c.g);
    const __m256i b = _mm256_add_epi16(yy, c.b);
    // packus works within 128-bit halves; 0xD8 puts the four 64-bit pieces back in order.
    const __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, g), 0xD8);
    const __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(b, b), 0xD8);
    const __m128i vr = _mm256_castsi256_si128(rg);
    const __m128i vg = _mm256_extracti128_si256(rg, 1);
    const __m128i vb = _mm256_castsi256_si128(bb);
    for (int j = 0; j < 3; ++j) {
        const auto* m = reinterpret_cast<const __m128i*>(kInterleave.mask[j]);
        out[j] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, _mm_load_si128(m)),
                                           _mm_shuffle_epi8(vg, _mm_load_si128(m + 1))),
                              _mm_shuffle_epi8(vb, _mm_load_si128(m + 2)));
    }
}

inline void store48(std::uint8_t* dst, const __m128i out[3]) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), out[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), out[2]);
}

}  // namespace

void place_420_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Each chroma sample covers two pixels of a row and two rows: its bytes are doubled.
    for (std::size_t cr = 0; cr < 8; ++cr) {
        const __m128i cb8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 256 + 8 * cr));
        const __m128i cr8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 320 + 8 * cr));
        const ChromaTerms c = chroma_terms(centred(_mm_unpacklo_epi8(cb8, cb8), 128),
                                           centred(_mm_unpacklo_epi8(cr8, cr8), 128));
        for (std::size_t r = 2 * cr; r < 2 * cr + 2; ++r, dst += stride) {
            // Left and right luma blocks hold the two halves of the row.
            const std::uint8_t* y = s + 64 * ((r >> 3) * 2) + (r & 7) * 8;
            const __m128i y16 = _mm_unpacklo_epi64(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y)),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + 64)));
            __m128i out[3];
            rgb48(centred(y16, 16), c, out);
            store48(dst, out);
        }
    }
}

void place_444_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Two rows of eight pixels at a time (sixteen consecutive samples): 24 bytes each row.
    for (std::size_t r = 0; r < 8; r += 2, dst += 2 * stride) {
        __m128i out[3];
        rgb48(centred(s + 8 * r, 16),
              chroma_terms(centred(s + 64 + 8 * r, 128), centred(s + 128 + 8 * r, 128)), out);
        std::uint8_t* next = dst + stride;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out[0]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), out[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(next), _mm_srli_si128(out[1], 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 8), out[2]);
    }
}

}  // namespace corvane::dsp
