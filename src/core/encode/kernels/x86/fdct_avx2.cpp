// AVX2 forward DCT with quantisation, compiled with -mavx2 in this file only; computes exactly
// what fdct_quant_scalar computes (encode/kernels/scalar.cpp). Two blocks at once, one per 128-bit
// half, eight 16-bit values per row. The butterflies' sums fit 16 bits (the second pass's
// inputs are within 4096 in magnitude, its DC sum of eight of them in [-32768, 32512]); every
// product with a constant is regrouped into pairs for vpmaddwd, e.g. (tmp12 + tmp13) * c1 +
// tmp13 * c2 as tmp13 * (c1 + c2) + tmp12 * c1, the same 32-bit integer before the descale
// (the pair constants below are the reference's constants summed, all within 16 bits, and a
// madd sum stays below 2^28). Quantisation by the 16-bit reciprocals of FdctDivisors, equal to
// the division for every dividend the transform produces; zig-zag order by byte shuffles of
// the rows that feed each group of eight.
#include <immintrin.h>
#if !defined(_MSC_VER) || defined(__clang__)
#include <x86intrin.h>
#endif

#include <cstring>

#include "encode/kernels/kernels.hpp"
#include "format/huffman_tables.hpp"

namespace corvane::dsp {
namespace {

// Two 16-bit weights as one 32-bit lane: `first` multiplies the low half.
inline __m256i weights(std::int32_t first, std::int32_t second) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(first & 0xFFFF) |
                                              static_cast<std::uint32_t>(second & 0xFFFF) << 16));
}

// Transposes the 8x8 16-bit matrix in each 128-bit half of v[0..7].
[[gnu::always_inline]] inline void transpose8x16(__m256i* v) {
    const __m256i t0 = _mm256_unpacklo_epi16(v[0], v[1]), t1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(v[2], v[3]), t3 = _mm256_unpackhi_epi16(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(v[4], v[5]), t5 = _mm256_unpackhi_epi16(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(v[6], v[7]), t7 = _mm256_unpackhi_epi16(v[6], v[7]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    v[0] = _mm256_unpacklo_epi64(u0, u4), v[1] = _mm256_unpackhi_epi64(u0, u4);
    v[2] = _mm256_unpacklo_epi64(u1, u5), v[3] = _mm256_unpackhi_epi64(u1, u5);
    v[4] = _mm256_unpacklo_epi64(u2, u6), v[5] = _mm256_unpackhi_epi64(u2, u6);
    v[6] = _mm256_unpacklo_epi64(u3, u7), v[7] = _mm256_unpackhi_epi64(u3, u7);
}

inline __m256i add16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
inline __m256i sub16(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }

// (lo, hi) + half, shifted right by `shift` and packed back to 16-bit lanes in their order.
template <int shift>
inline __m256i descale_pack(__m256i lo, __m256i hi) {
    const __m256i half = _mm256_set1_epi32(1 << (shift - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(add(lo, half), shift),
                              _mm256_srai_epi32(add(hi, half), shift));
}

// x * k0 + y * k1 + z * k2 + w * k3 for pairs xy = (x, y) and zw = (z, w) interleaved into
// 32-bit lanes (low and high halves of the eight values), descaled and packed.
template <int shift>
inline __m256i dot4(__m256i xy_lo, __m256i xy_hi, __m256i zw_lo, __m256i zw_hi, __m256i k01,
                    __m256i k23) {
    return descale_pack<shift>(add(_mm256_madd_epi16(xy_lo, k01), _mm256_madd_epi16(zw_lo, k23)),
                               add(_mm256_madd_epi16(xy_hi, k01), _mm256_madd_epi16(zw_hi, k23)));
}

// fdct_pass of encode_scalar.cpp on eight independent sets in each half: p[i] is value i;
// the first pass takes samples before their level shift (0..255, so its sums stay within
// 8 * 255).
// The products of the odd part, expanded over tmp4..tmp7 (z5 = (tmp4 + ... + tmp7) * c
// contributes c to each), give these weights (13 fractional bits):
//   out7: tmp4 * (0.298 - 0.899 + 1.175 - 1.961) + tmp5 * 1.175
//         + tmp6 * (1.175 - 1.961) + tmp7 * (1.175 - 0.899)
//   out5: tmp4 * 1.175 + tmp5 * (2.053 - 2.562 + 1.175 - 0.390)
//         + tmp6 * (1.175 - 2.562) + tmp7 * (1.175 - 0.390)
//   out3: tmp4 * (1.175 - 1.961) + tmp5 * (1.175 - 2.562)
//         + tmp6 * (3.072 - 2.562 + 1.175 - 1.961) + tmp7 * 1.175
//   out1: tmp4 * (1.175 - 0.899) + tmp5 * (1.175 - 0.390) + tmp6 * 1.175
//         + tmp7 * (1.501 - 0.899 + 1.175 - 0.390)
template <bool first>
[[gnu::always_inline]] inline void fdct_pass16(__m256i* p) {
    const __m256i tmp0 = add16(p[0], p[7]), tmp7 = sub16(p[0], p[7]);
    const __m256i tmp1 = add16(p[1], p[6]), tmp6 = sub16(p[1], p[6]);
    const __m256i tmp2 = add16(p[2], p[5]), tmp5 = sub16(p[2], p[5]);
    const __m256i tmp3 = add16(p[3], p[4]), tmp4 = sub16(p[3], p[4]);
    const __m256i tmp10 = add16(tmp0, tmp3), tmp13 = sub16(tmp0, tmp3);
    const __m256i tmp11 = add16(tmp1, tmp2), tmp12 = sub16(tmp1, tmp2);
    constexpr int shift = first ? kFdctConstBits - kFdctPass1Bits : kFdctConstBits + kFdctPass1Bits;
    if constexpr (first) {
        // The level shift by 128 of the eight inputs, taken here: every other output is a
        // combination of differences, which the shift leaves alone.
        const __m256i shift8 = _mm256_set1_epi16(8 * 128);
        p[0] = _mm256_slli_epi16(sub16(add16(tmp10, tmp11), shift8), kFdctPass1Bits);
        p[4] = _mm256_slli_epi16(sub16(tmp10, tmp11), kFdctPass1Bits);
    } else {
        const __m256i h = _mm256_set1_epi16(1 << (kFdctPass1Bits - 1));
        p[0] = _mm256_srai_epi16(add16(add16(tmp10, h), tmp11), kFdctPass1Bits);
        p[4] = _mm256_srai_epi16(add16(sub16(tmp10, tmp11), h), kFdctPass1Bits);
    }
    const __m256i e_lo = _mm256_unpacklo_epi16(tmp13, tmp12);
    const __m256i e_hi = _mm256_unpackhi_epi16(tmp13, tmp12);
    const __m256i k2 = weights(kFix0_541 + kFix0_765, kFix0_541);
    const __m256i k6 = weights(kFix0_541, kFix0_541 - kFix1_847);
    p[2] = descale_pack<shift>(_mm256_madd_epi16(e_lo, k2), _mm256_madd_epi16(e_hi, k2));
    p[6] = descale_pack<shift>(_mm256_madd_epi16(e_lo, k6), _mm256_madd_epi16(e_hi, k6));

    const __m256i o47_lo = _mm256_unpacklo_epi16(tmp4, tmp7);
    const __m256i o47_hi = _mm256_unpackhi_epi16(tmp4, tmp7);
    const __m256i o56_lo = _mm256_unpacklo_epi16(tmp5, tmp6);
    const __m256i o56_hi = _mm256_unpackhi_epi16(tmp5, tmp6);
    p[7] =
        dot4<shift>(o47_lo, o47_hi, o56_lo, o56_hi,
                    weights(kFix0_298 - kFix0_899 + kFix1_175 - kFix1_961, kFix1_175 - kFix0_899),
                    weights(kFix1_175, kFix1_175 - kFix1_961));
    p[5] =
        dot4<shift>(o47_lo, o47_hi, o56_lo, o56_hi, weights(kFix1_175, kFix1_175 - kFix0_390),
                    weights(kFix2_053 - kFix2_562 + kFix1_175 - kFix0_390, kFix1_175 - kFix2_562));
    p[3] =
        dot4<shift>(o47_lo, o47_hi, o56_lo, o56_hi, weights(kFix1_175 - kFix1_961, kFix1_175),
                    weights(kFix1_175 - kFix2_562, kFix3_072 - kFix2_562 + kFix1_175 - kFix1_961));
    p[1] =
        dot4<shift>(o47_lo, o47_hi, o56_lo, o56_hi,
                    weights(kFix1_175 - kFix0_899, kFix1_501 - kFix0_899 + kFix1_175 - kFix0_390),
                    weights(kFix1_175 - kFix0_390, kFix1_175));
}

// Zig-zag order: group g (positions 8g..8g+7) takes its coefficients from rows kZigzagFirst[g]
// to kZigzagLast[g] of the natural order; kZigzagShuffle[g][r] moves row r's share into place
// (bytes with the high bit set give 0).
struct ZigzagTables {
    std::int32_t first[8], last[8];
    alignas(32) std::int8_t shuffle[8][8][32];
};

constexpr ZigzagTables build_zigzag() {
    ZigzagTables t{};
    for (std::size_t g = 0; g < 8; ++g) {
        t.first[g] = 7, t.last[g] = 0;
        for (int r = 0; r < 8; ++r)
            for (int b = 0; b < 32; ++b) t.shuffle[g][r][b] = -1;
        for (int j = 0; j < 8; ++j) {
            const int n = NATURAL_ORDER[8 * g + static_cast<std::size_t>(j)];
            const int r = n / 8, c = n % 8;
            t.first[g] = r < t.first[g] ? r : t.first[g];
            t.last[g] = r > t.last[g] ? r : t.last[g];
            for (int half = 0; half < 2; ++half) {
                t.shuffle[g][r][16 * half + 2 * j] = static_cast<std::int8_t>(2 * c);
                t.shuffle[g][r][16 * half + 2 * j + 1] = static_cast<std::int8_t>(2 * c + 1);
            }
        }
    }
    return t;
}

inline constexpr ZigzagTables kZigzag = build_zigzag();

template <int g>
[[gnu::always_inline]] inline __m256i zigzag_group(const __m256i* rows) {
    __m256i out = _mm256_setzero_si256();
    for (int r = kZigzag.first[g]; r <= kZigzag.last[g]; ++r)
        out = _mm256_or_si256(
            out, _mm256_shuffle_epi8(rows[r], _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                                  kZigzag.shuffle[g][r]))));
    return out;
}

// Row r of a divisor field of a in the low half and of b in the high half; one broadcast
// load when both blocks use the same table (`same`, the usual case).
template <bool same>
inline __m256i divisor_rows(const std::uint16_t* a, const std::uint16_t* b, int r) {
    if constexpr (same)
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * r)));
    return _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * r)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * r)));
}

template <bool same>
[[gnu::always_inline]] inline void quantise(__m256i* v, const FdctDivisors& da,
                                            const FdctDivisors& db) {
    for (int r = 0; r < 8; ++r) {
        const __m256i n =
            _mm256_add_epi16(_mm256_abs_epi16(v[r]), divisor_rows<same>(da.half, db.half, r));
        const __m256i q =
            _mm256_mulhi_epu16(_mm256_mulhi_epu16(n, divisor_rows<same>(da.m, db.m, r)),
                               divisor_rows<same>(da.scale, db.scale, r));
        v[r] = _mm256_sign_epi16(q, v[r]);  // v == 0 gives 0, so does q
    }
}

}  // namespace

void fdct_quant_avx2(const std::uint8_t* a, const std::uint8_t* b, const FdctDivisors& da,
                     const FdctDivisors& db, std::int16_t* zigzag, std::uint64_t* masks) {
    __m256i v[8];
    for (int r = 0; r < 8; ++r)
        v[r] = _mm256_cvtepu8_epi16(
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 8 * r)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * r))));
    transpose8x16(v);  // v[c]: column c of every row
    fdct_pass16<true>(v);
    transpose8x16(v);  // v[r]: row r
    fdct_pass16<false>(v);
    if (&da == &db)
        quantise<true>(v, da, db);
    else
        quantise<false>(v, da, db);

    const __m256i z[8] = {zigzag_group<0>(v), zigzag_group<1>(v), zigzag_group<2>(v),
                          zigzag_group<3>(v), zigzag_group<4>(v), zigzag_group<5>(v),
                          zigzag_group<6>(v), zigzag_group<7>(v)};
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t zero_a = 0, zero_b = 0;
    for (int g = 0; g < 8; g += 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(zigzag + 8 * g), _mm256_castsi256_si128(z[g]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(zigzag + 8 * g + 8),
                         _mm256_castsi256_si128(z[g + 1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(zigzag + 64 + 8 * g),
                         _mm256_extracti128_si256(z[g], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(zigzag + 64 + 8 * g + 8),
                         _mm256_extracti128_si256(z[g + 1], 1));
        // Bytes 0..15 of the movemask: a's positions 8g..8g+15, bytes 16..31: b's.
        const auto eq = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(
            _mm256_cmpeq_epi16(z[g], zero), _mm256_cmpeq_epi16(z[g + 1], zero))));
        zero_a |= std::uint64_t{eq & 0xFFFF} << (8 * g);
        zero_b |= std::uint64_t{eq >> 16} << (8 * g);
    }
    masks[0] = ~zero_a & ~std::uint64_t{1};
    masks[1] = ~zero_b & ~std::uint64_t{1};
}

}  // namespace corvane::dsp
