// AVX2 colour kernels of the encoder, compiled with -mavx2, -mbmi, -mbmi2 and -mlzcnt in this
// file only; each computes exactly what its scalar reference computes (encode/kernels/scalar.cpp):
//  - colour conversion (rgb_to_444, rgb_to_420): eight pixels per step, each pixel's (R, G)
//    and (G, B) as pairs of 16-bit lanes multiplied and summed by vpmaddwd into the same Q16
//    sums in 32-bit lanes (G's weight 33073 does not fit a signed 16-bit lane, so it is split
//    16536 + 16537 over the two pairs; integer sums in any order are equal and nothing
//    overflows); 4:2:0 weights the channel sums of each 2x2 cell once, the same integer as
//    the four weighted sums;
//  - colour count: the 64 pixels as 32-bit lanes, one compare of all of them per colour.
#include <immintrin.h>
#if !defined(_MSC_VER) || defined(__clang__)
#include <x86intrin.h>
#endif

#include <cstring>

#include "encode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

// Eight packed RGB pixels (24 bytes, nothing read past them) with each pixel's channels
// spread over the bytes of its 32-bit lane as `pattern` says; pixels 0..3 in the low lane,
// 4..7 in the high lane (loaded from byte 8, so pixel 4 starts at byte 4 of that lane).
inline __m256i load_pixels(const std::uint8_t* p, __m256i pattern) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    return _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), pattern);
}

// Each pixel's channels c0 and c1 as the low bytes of the two 16-bit halves of its 32-bit
// lane.
inline __m256i pair_pattern(int c0, int c1) {
    const char z = -1;
    const auto at = [](int pixel_byte) { return static_cast<char>(pixel_byte); };
    return _mm256_setr_epi8(at(c0), z, at(c1), z, at(3 + c0), z, at(3 + c1), z, at(6 + c0), z,
                            at(6 + c1), z, at(9 + c0), z, at(9 + c1), z, at(4 + c0), z, at(4 + c1),
                            z, at(7 + c0), z, at(7 + c1), z, at(10 + c0), z, at(10 + c1), z,
                            at(13 + c0), z, at(13 + c1), z);
}

// Two 16-bit weights as one 32-bit lane: `first` multiplies the low half.
inline __m256i weights(std::int32_t first, std::int32_t second) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(first & 0xFFFF) |
                                              static_cast<std::uint32_t>(second & 0xFFFF) << 16));
}

// The weights of k over (R, G) and (G, B); G's weight is split between the pairs so both
// halves fit a signed 16-bit lane.
struct PairWeights {
    __m256i rg, gb;
};

inline PairWeights pair_weights(const std::int32_t (&k)[3]) {
    const std::int32_t g0 = k[1] / 2;
    return {weights(k[0], g0), weights(k[1] - g0, k[2])};
}

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }

// Eight pixels as (R, G) and (G, B) pairs.
struct Pairs {
    __m256i rg, gb;
};

inline Pairs load_pairs(const std::uint8_t* p) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m256i v = _mm256_set_m128i(hi, lo);
    return {_mm256_shuffle_epi8(v, pair_pattern(0, 1)), _mm256_shuffle_epi8(v, pair_pattern(1, 2))};
}

// The Q16 weighted sum of every pixel, without offset.
inline __m256i weighted(const Pairs& p, const PairWeights& w) {
    return _mm256_add_epi32(_mm256_madd_epi16(p.rg, w.rg), _mm256_madd_epi16(p.gb, w.gb));
}

// Byte 2 of each 32-bit lane (the value shifted right by 16, known to be below 256) to
// eight consecutive bytes.
inline void store_byte2(__m256i v, std::uint8_t* out) {
    const __m256i pick =
        _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 6, 10, 14,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick),
                                                  _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(b));
}

// 64 bits, bit i set where 32-bit lane i % 8 of v[i / 8] is all ones.
inline std::uint64_t lane_mask(const __m256i* v) {
    std::uint64_t m = 0;
    for (int r = 0; r < 8; ++r)
        m |=
            std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v[r]))))
            << (8 * r);
    return m;
}

}  // namespace

void rgb_to_444_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    const __m256i yo = _mm256_set1_epi32(kYOffset), co = _mm256_set1_epi32(kCOffset);
    const PairWeights wy = pair_weights(kRgbToY), wcb = pair_weights(kRgbToCb),
                      wcr = pair_weights(kRgbToCr);
    for (std::size_t r = 0; r < 8; ++r, rgb += stride) {
        const Pairs p = load_pairs(rgb);
        store_byte2(add(weighted(p, wy), yo), samples + 8 * r);
        store_byte2(add(weighted(p, wcb), co), samples + 64 + 8 * r);
        store_byte2(add(weighted(p, wcr), co), samples + 128 + 8 * r);
    }
}

void rgb_to_420_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    const __m256i yo = _mm256_set1_epi32(kYOffset);
    const __m256i co = _mm256_set1_epi32(4 * kCOffset);
    const PairWeights wy = pair_weights(kRgbToY), wcb = pair_weights(kRgbToCb),
                      wcr = pair_weights(kRgbToCr);
    // hadd of the two halves of a row gives the pair sums in the order 0 1 4 5 | 2 3 6 7.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (std::size_t r = 0; r < 16; r += 2) {
        Pairs p[2][2];  // [row][half]
        for (std::size_t i = 0; i < 2; ++i) {
            const std::uint8_t* row = rgb + (r + i) * stride;
            std::uint8_t* y = samples + 64 * (((r + i) >> 3) * 2) + ((r + i) & 7) * 8;
            p[i][0] = load_pairs(row), p[i][1] = load_pairs(row + 24);
            store_byte2(add(weighted(p[i][0], wy), yo), y);
            store_byte2(add(weighted(p[i][1], wy), yo), y + 64);
        }
        // The channel sums of each 2x2 cell (at most 4 * 255 in each 16-bit half, so adding
        // the pairs as 32-bit lanes never carries), weighted once: the same integer as the
        // sum of the four pixels' weighted sums.
        const Pairs cell = {_mm256_hadd_epi32(_mm256_add_epi16(p[0][0].rg, p[1][0].rg),
                                              _mm256_add_epi16(p[0][1].rg, p[1][1].rg)),
                            _mm256_hadd_epi32(_mm256_add_epi16(p[0][0].gb, p[1][0].gb),
                                              _mm256_add_epi16(p[0][1].gb, p[1][1].gb))};
        // (sum + 4 * offset) >> 18: shift by 2 and take byte 2 of the lane.
        const __m256i cb =
            _mm256_srai_epi32(_mm256_permutevar8x32_epi32(add(weighted(cell, wcb), co), order), 2);
        const __m256i cr =
            _mm256_srai_epi32(_mm256_permutevar8x32_epi32(add(weighted(cell, wcr), co), order), 2);
        store_byte2(cb, samples + 256 + (r >> 1) * 8);
        store_byte2(cr, samples + 320 + (r >> 1) * 8);
    }
}

std::uint32_t count_colours_avx2(const std::uint8_t* rgb, std::size_t stride,
                                 std::uint32_t* colours, std::uint8_t* indices) {
    // R << 16 | G << 8 | B in each lane: bytes B, G, R, 0 of the little-endian word.
    const char z = -1;
    const __m256i pattern = _mm256_setr_epi8(2, 1, 0, z, 5, 4, 3, z, 8, 7, 6, z, 11, 10, 9, z, 6, 5,
                                             4, z, 9, 8, 7, z, 12, 11, 10, z, 15, 14, 13, z);
    alignas(32) std::uint32_t px[64];
    __m256i v[8];
    for (int r = 0; r < 8; ++r, rgb += stride) {
        v[r] = load_pixels(rgb, pattern);
        _mm256_store_si256(reinterpret_cast<__m256i*>(px + 8 * r), v[r]);
    }
    // Pixels (0, 0) to (4, 4) of the diagonal pairwise different: more than four colours,
    // whatever the rest, without the colour-by-colour passes below (four of them, one after
    // another, before a fifth colour ends the count). The compares of the diagonal with its
    // rotations by 1 to 4 lanes cover the ten pairs (k: lanes 0 to 4 - k).
    __m256i diagonal = v[0];
    diagonal = _mm256_blend_epi32(diagonal, v[1], 0x02);
    diagonal = _mm256_blend_epi32(diagonal, v[2], 0x04);
    diagonal = _mm256_blend_epi32(diagonal, v[3], 0x08);
    diagonal = _mm256_blend_epi32(diagonal, v[4], 0x10);
    std::uint32_t same = 0;
    for (int k = 1; k <= 4; ++k) {
        const __m256i rotation =
            _mm256_setr_epi32(k, k + 1, k + 2, k + 3, k + 4, (k + 5) & 7, (k + 6) & 7, (k + 7) & 7);
        const __m256i eq =
            _mm256_cmpeq_epi32(diagonal, _mm256_permutevar8x32_epi32(diagonal, rotation));
        same |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq))) &
                ((1u << (5 - k)) - 1);
    }
    if (same == 0) return 0;
    __m256i idx[8];
    for (auto& x : idx) x = _mm256_setzero_si256();
    std::uint64_t matched = 0;
    std::uint32_t n = 0;
    while (~matched != 0) {
        if (n == 4) return 0;
        const std::uint32_t c = px[_tzcnt_u64(~matched)];
        colours[n] = c;
        const __m256i cv = _mm256_set1_epi32(static_cast<int>(c));
        const __m256i iv = _mm256_set1_epi32(static_cast<int>(n));
        __m256i eq[8];
        for (int r = 0; r < 8; ++r) {
            eq[r] = _mm256_cmpeq_epi32(v[r], cv);
            idx[r] = _mm256_or_si256(idx[r], _mm256_and_si256(eq[r], iv));
        }
        matched |= lane_mask(eq);
        ++n;
    }
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int h = 0; h < 2; ++h) {
        const __m256i* x = idx + 4 * h;
        const __m256i bytes =
            _mm256_packs_epi16(_mm256_packs_epi32(x[0], x[1]), _mm256_packs_epi32(x[2], x[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(indices + 32 * h),
                            _mm256_permutevar8x32_epi32(bytes, order));
    }
    return n;
}

}  // namespace corvane::dsp
