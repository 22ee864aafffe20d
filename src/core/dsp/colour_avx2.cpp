// Colour conversion and placement of whole macroblocks with AVX2.
//
// The ColorTables entries are floor(((i - c) * M + 32768) / 65536); the kernel forms them
// per sample with the same 32-bit products (all below 2^25 in magnitude) and arithmetic
// shifts. Through RANGE_LIMIT a channel is 256 + y + chroma terms read as its value minus
// 256 clamped to 0..255, because with these tables that sum never leaves 0..895 from below
// the top (see colour.hpp); so here the sum y + terms is clamped by the saturating packs.
#include <immintrin.h>

#include "dsp.hpp"

namespace corvane::dsp {
namespace {

inline __m256i term(__m256i v, std::int32_t centre, std::int32_t multiplier) {
    const __m256i p = _mm256_mullo_epi32(_mm256_sub_epi32(v, _mm256_set1_epi32(centre)),
                                         _mm256_set1_epi32(multiplier));
    return _mm256_srai_epi32(_mm256_add_epi32(p, _mm256_set1_epi32(32768)), 16);
}

inline __m256i widen(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

struct Chroma {
    __m256i r, g, b;  // the chroma terms of eight samples
};

inline Chroma chroma_terms(const std::uint8_t* cb, const std::uint8_t* cr) {
    const __m256i vb = widen(cb), vr = widen(cr);
    return {term(vr, 128, 104704),
            _mm256_add_epi32(term(vb, 128, -25600), term(vr, 128, -53248)),
            term(vb, 128, 132096)};
}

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

// Sixteen channel values (two vectors of eight) to sixteen clamped bytes in order.
inline __m256i pack16(__m256i lo, __m256i hi) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

// Sixteen pixels, given their luma (two vectors) and chroma terms (two vectors each), as
// 48 bytes of packed RGB.
inline void rgb48(__m256i y0, __m256i y1, const Chroma& c0, const Chroma& c1, __m128i out[3]) {
    const __m256i r = pack16(_mm256_add_epi32(y0, c0.r), _mm256_add_epi32(y1, c1.r));
    const __m256i g = pack16(_mm256_add_epi32(y0, c0.g), _mm256_add_epi32(y1, c1.g));
    const __m256i b = pack16(_mm256_add_epi32(y0, c0.b), _mm256_add_epi32(y1, c1.b));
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

inline __m256i luma(const std::uint8_t* p) { return term(widen(p), 16, 76284); }

}  // namespace

void place_420_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Each chroma sample covers two pixels of a row and two rows.
    const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (std::size_t cr = 0; cr < 8; ++cr) {
        const Chroma c = chroma_terms(s + 256 + 8 * cr, s + 320 + 8 * cr);
        const Chroma c0 = {_mm256_permutevar8x32_epi32(c.r, lo),
                           _mm256_permutevar8x32_epi32(c.g, lo),
                           _mm256_permutevar8x32_epi32(c.b, lo)};
        const Chroma c1 = {_mm256_permutevar8x32_epi32(c.r, hi),
                           _mm256_permutevar8x32_epi32(c.g, hi),
                           _mm256_permutevar8x32_epi32(c.b, hi)};
        for (std::size_t r = 2 * cr; r < 2 * cr + 2; ++r, dst += stride) {
            const std::uint8_t* y = s + 64 * ((r >> 3) * 2) + (r & 7) * 8;
            __m128i out[3];
            rgb48(luma(y), luma(y + 64), c0, c1, out);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out[0]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), out[1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), out[2]);
        }
    }
}

void place_444_avx2(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    // Two rows of eight pixels at a time: 24 bytes into each row.
    for (std::size_t r = 0; r < 8; r += 2, dst += 2 * stride) {
        const Chroma c0 = chroma_terms(s + 64 + 8 * r, s + 128 + 8 * r);
        const Chroma c1 = chroma_terms(s + 64 + 8 * r + 8, s + 128 + 8 * r + 8);
        __m128i out[3];
        rgb48(luma(s + 8 * r), luma(s + 8 * r + 8), c0, c1, out);
        std::uint8_t* next = dst + stride;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out[0]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), out[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(next), _mm_srli_si128(out[1], 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next + 8), out[2]);
    }
}

}  // namespace corvane::dsp
