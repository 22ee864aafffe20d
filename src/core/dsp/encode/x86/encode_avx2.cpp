// AVX2 encoder kernels, compiled with -mavx2 in this file only. Each computes exactly what
// its scalar reference in encode_scalar.cpp computes:
//  - colour conversion: eight pixels per step, each pixel's (R, G) and (G, B) as pairs of
//    16-bit lanes multiplied and summed by vpmaddwd into the same Q16 sums in 32-bit lanes
//    (G's weight 33073 does not fit a signed 16-bit lane, so it is split 16536 + 16537 over
//    the two pairs; integer sums in any order are equal and nothing overflows); 4:2:0 weights
//    the channel sums of each 2x2 cell once, the same integer as the four weighted sums;
//  - forward DCT: two blocks at once, one per 128-bit half, eight 16-bit values per row. The
//    butterflies' sums fit 16 bits (the second pass's inputs are within 4096 in magnitude,
//    its DC sum of eight of them in [-32768, 32512]); every product with a constant is
//    regrouped into pairs for vpmaddwd, e.g. (tmp12 + tmp13) * c1 + tmp13 * c2 as
//    tmp13 * (c1 + c2) + tmp12 * c1, the same 32-bit integer before the descale (the pair
//    constants below are the reference's constants summed, all within 16 bits, and a
//    madd sum stays below 2^28). Quantisation by the 16-bit reciprocals of FdctDivisors,
//    equal to the division for every dividend the transform produces; zig-zag order by
//    byte shuffles of the rows that feed each group of eight;
//  - Huffman coding: the reference's loop with the bit position in registers and a flush
//    without a branch (the top word is stored at every put, the pointer advances only when
//    it is complete), size categories by lzcnt, value bits by bzhi;
//  - change detection: one pass over the whole row with 32-byte compares, per piece only
//    when the row differs;
//  - colour count: the 64 pixels as 32-bit lanes, one compare of all of them per colour.
#include <immintrin.h>
#if !defined(_MSC_VER) || defined(__clang__)
#include <x86intrin.h>
#endif

#include <cstring>

#include "dsp/encode/kernels.hpp"
#include "format/huffman_tables.hpp"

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

// 64 bits, bit i set where 32-bit lane i % 8 of v[i / 8] is all ones.
inline std::uint64_t lane_mask(const __m256i* v) {
    std::uint64_t m = 0;
    for (int r = 0; r < 8; ++r)
        m |=
            std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v[r]))))
            << (8 * r);
    return m;
}

// The bit position of a BitSink in registers. put() appends the low n bits of v
// (1 <= n <= 32, v < 2^n) to the `bits` (0..31) pending in acc, then stores the word above
// the pending bits: the completed word when bits reach 32 (and `next` moves on), otherwise a
// word that the next completed one overwrites. So a put needs 4 bytes of room past `next`.
struct FastSink {
    std::uint64_t acc;
    std::uint32_t bits;
    std::uint8_t* next;

    [[gnu::always_inline]] void put(std::uint32_t v, std::uint32_t n) {
        acc = acc << n | v;
        bits += n;  // below 64
        const std::uint32_t full = bits >> 5;
        bits &= 31;
        const auto w = static_cast<std::uint32_t>(acc >> bits);
        std::memcpy(next, &w, 4);  // little-endian, as the stream's words
        next += 4 * full;
    }
};

// Size category and value bits of v as one put: the code's bits above s value bits (v when
// positive, the low bits of v - 1 when negative); v == 0 gives category 0 and no value bits.
[[gnu::always_inline]] inline void put_value(FastSink& w, const HuffmanCodes& t, std::uint32_t run,
                                             std::int32_t v) {
    const std::int32_t sign = v >> 31;
    const auto mag = static_cast<std::uint32_t>((v ^ sign) - sign);
    const std::uint32_t s = 32u - _lzcnt_u32(mag);
    const std::uint32_t sym = run << 4 | s;
    const std::uint32_t bits = _bzhi_u32(static_cast<std::uint32_t>(v + sign), s);
    w.put(std::uint32_t{t.code[sym]} << s | bits, t.length[sym] + s);
}

[[gnu::always_inline]] inline void put_block(FastSink& w, const std::int16_t* zz,
                                             std::uint64_t mask, std::int32_t& pred,
                                             const HuffmanCodes& dc, const HuffmanCodes& ac) {
    put_value(w, dc, 0, zz[0] - pred);
    pred = zz[0];
    // `rest` has bit i set for a non-zero coefficient at p[i]; its trailing zeros are the run.
    const std::int16_t* p = zz + 1;
    std::uint64_t rest = mask >> 1;
    while (rest) {
        auto run = static_cast<std::uint32_t>(_tzcnt_u64(rest));
        p += run;
        rest >>= run + 1;  // run <= 62: rest has 63 bits
        if (run >= 16) [[unlikely]] {
            for (; run >= 16; run -= 16) w.put(ac.code[0xF0], ac.length[0xF0]);
        }
        put_value(w, ac, run, *p++);
    }
    if (p != zz + 64) w.put(ac.code[0], ac.length[0]);  // the last coefficient was not at 63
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

void put_blocks_avx2(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                     std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                     const EntropyCodes& codes) {
    FastSink w{sink.acc, sink.bits, sink.next};
    std::int32_t dc_y = preds[0], dc_cb = preds[1], dc_cr = preds[2];
    const std::size_t cb = luma_blocks * step, cr = cb + step;
    for (std::size_t b = 0; b < cb; b += step)
        put_block(w, zigzag + 64 * b, masks[b], dc_y, codes.dc_luma, codes.ac_luma);
    put_block(w, zigzag + 64 * cb, masks[cb], dc_cb, codes.dc_chroma, codes.ac_chroma);
    put_block(w, zigzag + 64 * cr, masks[cr], dc_cr, codes.dc_chroma, codes.ac_chroma);
    preds[0] = dc_y, preds[1] = dc_cb, preds[2] = dc_cr;
    sink.acc = w.acc, sink.bits = w.bits, sink.next = w.next;
}

void mark_changed_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                       std::size_t piece, std::uint8_t* changed) {
    __m256i diff = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= row_bytes; i += 32)
        diff = _mm256_or_si256(
            diff, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
    if (_mm256_testz_si256(diff, diff) && std::memcmp(a + i, b + i, row_bytes - i) == 0) return;
    for (std::size_t k = 0, off = 0; off < row_bytes; ++k, off += piece) {
        const std::size_t n = row_bytes - off < piece ? row_bytes - off : piece;
        if (std::memcmp(a + off, b + off, n) != 0) changed[k] = 1;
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
