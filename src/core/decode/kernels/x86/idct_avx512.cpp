// The inverse DCT of two blocks at once with AVX-512: the AVX2 kernel (idct_avx2.cpp) with
// one block in each 256-bit half of a 512-bit register, so every instruction does the work
// of two. The arithmetic is the AVX2 kernel's lane for lane: 32-bit lanes whose wrapping
// add, subtract and low-half multiply are the scalar int32 arithmetic done in uint32_t,
// dequantisation through full 64-bit products, and the same packs for the output. Every
// in-lane step (unpacks, packs, byte shuffles) works within 128-bit lanes, so it acts on
// each half as on a 256-bit register; the AVX2 kernel's moves of 128-bit lanes across a
// 256-bit register become two-source permutes of 64-bit elements that stay within each
// half.
//
// Measured against two calls of the AVX2 kernel on the same CPU (docs/performance.md), which
// it replaces only where it is faster after any change of clock that 512-bit instructions
// bring.
// GCC 12's AVX-512 headers pass a deliberately undefined vector as the unused source of
// their masked builtins, which -Wuninitialized reports inside the header at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "decode/idct.hpp"
#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i sub(__m512i a, __m512i b) { return _mm512_sub_epi32(a, b); }
inline __m512i mul_q8(__m512i x, std::int32_t k) {
    return _mm512_srai_epi32(_mm512_mullo_epi32(x, _mm512_set1_epi32(k)), 8);
}

// Same operands in the same order as the scalar butterfly.
inline void butterfly(const __m512i d[8], __m512i o[8]) {
    const __m512i tmp10 = add(d[0], d[4]);
    const __m512i tmp11 = sub(d[0], d[4]);
    const __m512i tmp13 = add(d[2], d[6]);
    const __m512i tmp12 = sub(mul_q8(sub(d[2], d[6]), kQ8Sqrt2), tmp13);
    const __m512i tmp0 = add(tmp10, tmp13);
    const __m512i tmp3 = sub(tmp10, tmp13);
    const __m512i tmp1 = add(tmp11, tmp12);
    const __m512i tmp2 = sub(tmp11, tmp12);

    const __m512i z13 = add(d[5], d[3]);
    const __m512i z10 = sub(d[5], d[3]);
    const __m512i z11 = add(d[1], d[7]);
    const __m512i z12 = sub(d[1], d[7]);
    const __m512i tmp7 = add(z11, z13);
    const __m512i odd11 = mul_q8(sub(z11, z13), kQ8Sqrt2);
    const __m512i z5 = mul_q8(add(z10, z12), kQ8C2PlusC6);
    const __m512i odd10 = sub(mul_q8(z12, kQ8C2MinusC6), z5);
    const __m512i odd12 = add(mul_q8(z10, kQ8NegC2C6), z5);
    const __m512i tmp6 = sub(odd12, tmp7);
    const __m512i tmp5 = sub(odd11, tmp6);
    const __m512i tmp4 = add(odd10, tmp5);

    o[0] = add(tmp0, tmp7);
    o[1] = add(tmp1, tmp6);
    o[2] = add(tmp2, tmp5);
    o[3] = sub(tmp3, tmp4);
    o[4] = add(tmp3, tmp4);
    o[5] = sub(tmp2, tmp5);
    o[6] = sub(tmp1, tmp6);
    o[7] = sub(tmp0, tmp7);
}

// 64-bit elements of two sources (a: 0..7, b: 8..15).
inline __m512i pick(__m512i a, __m512i b, long long e0, long long e1, long long e2, long long e3,
                    long long e4, long long e5, long long e6, long long e7) {
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(e0, e1, e2, e3, e4, e5, e6, e7), b);
}

// The 8x8 transpose of each half.
inline void transpose(__m512i r[8]) {
    const __m512i t0 = _mm512_unpacklo_epi32(r[0], r[1]);
    const __m512i t1 = _mm512_unpackhi_epi32(r[0], r[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(r[2], r[3]);
    const __m512i t3 = _mm512_unpackhi_epi32(r[2], r[3]);
    const __m512i t4 = _mm512_unpacklo_epi32(r[4], r[5]);
    const __m512i t5 = _mm512_unpackhi_epi32(r[4], r[5]);
    const __m512i t6 = _mm512_unpacklo_epi32(r[6], r[7]);
    const __m512i t7 = _mm512_unpackhi_epi32(r[6], r[7]);
    const __m512i u0 = _mm512_unpacklo_epi64(t0, t2);
    const __m512i u1 = _mm512_unpackhi_epi64(t0, t2);
    const __m512i u2 = _mm512_unpacklo_epi64(t1, t3);
    const __m512i u3 = _mm512_unpackhi_epi64(t1, t3);
    const __m512i u4 = _mm512_unpacklo_epi64(t4, t6);
    const __m512i u5 = _mm512_unpackhi_epi64(t4, t6);
    const __m512i u6 = _mm512_unpacklo_epi64(t5, t7);
    const __m512i u7 = _mm512_unpackhi_epi64(t5, t7);
    // Per half, the low 128-bit lanes of u and u + 4 (as permute2x128 0x20 does), then their
    // high lanes (0x31).
    r[0] = pick(u0, u4, 0, 1, 8, 9, 4, 5, 12, 13);
    r[1] = pick(u1, u5, 0, 1, 8, 9, 4, 5, 12, 13);
    r[2] = pick(u2, u6, 0, 1, 8, 9, 4, 5, 12, 13);
    r[3] = pick(u3, u7, 0, 1, 8, 9, 4, 5, 12, 13);
    r[4] = pick(u0, u4, 2, 3, 10, 11, 6, 7, 14, 15);
    r[5] = pick(u1, u5, 2, 3, 10, 11, 6, 7, 14, 15);
    r[6] = pick(u2, u6, 2, 3, 10, 11, 6, 7, 14, 15);
    r[7] = pick(u3, u7, 2, 3, 10, 11, 6, 7, 14, 15);
}

// Row v of the first block in the low half, of the second in the high half.
inline __m512i load_pair(const std::int32_t* a, const std::int32_t* b) {
    return _mm512_inserti64x4(
        _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

// Bits 16..47 of coefficient times multiplier, as in the AVX2 kernel: even lanes shifted
// down, odd lanes shifted up, within each 64-bit lane.
inline __m512i dequantise(__m512i cv, __m512i mv) {
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(cv, mv), 16);
    const __m512i odd = _mm512_slli_epi64(
        _mm512_mul_epi32(_mm512_srli_epi64(cv, 32), _mm512_srli_epi64(mv, 32)), 16);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

inline __m512i to_sample(__m512i v) {
    return _mm512_add_epi32(_mm512_srai_epi32(_mm512_slli_epi32(v, 19), 22),
                            _mm512_set1_epi32(128));
}

}  // namespace

void idct2_avx512(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                  std::uint8_t* out) {
    __m512i d[8], o[8];
    for (int v = 0; v < 8; ++v)
        d[v] = dequantise(load_pair(coefficients + 8 * v, coefficients + 64 + 8 * v),
                          load_pair(m0 + 8 * v, m1 + 8 * v));
    butterfly(d, o);
    transpose(o);
    butterfly(o, d);
    for (int x = 0; x < 8; ++x) d[x] = to_sample(d[x]);
    const __m512i left =
        _mm512_packus_epi16(_mm512_packs_epi32(d[0], d[1]), _mm512_packs_epi32(d[2], d[3]));
    const __m512i right =
        _mm512_packus_epi16(_mm512_packs_epi32(d[4], d[5]), _mm512_packs_epi32(d[6], d[7]));
    const __m512i t4x4 =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    const __m512i l = _mm512_shuffle_epi8(left, t4x4);
    const __m512i r = _mm512_shuffle_epi8(right, t4x4);
    const __m512i rows0145 = _mm512_unpacklo_epi32(l, r);
    const __m512i rows2367 = _mm512_unpackhi_epi32(l, r);
    // Per half, rows 0..3 are (rows0145 lane 0, rows2367 lane 0) and rows 4..7 are their
    // lanes 1: the first block's 64 bytes from the low halves, the second's from the high.
    _mm512_storeu_si512(out, pick(rows0145, rows2367, 0, 1, 8, 9, 2, 3, 10, 11));
    _mm512_storeu_si512(out + 64, pick(rows0145, rows2367, 4, 5, 12, 13, 6, 7, 14, 15));
}

}  // namespace corvane::dsp
