// The inverse DCT with AVX2: eight columns (then eight rows) per instruction, in 32-bit
// lanes whose wrapping add, subtract and low-half multiply are exactly the scalar int32
// arithmetic done in uint32_t, and whose arithmetic shifts round the same way.
//
// Dequantisation: _mm256_mul_epi32 multiplies the low 32 bits of each 64-bit lane as signed
// numbers into a full 64-bit product. The multipliers are below 2^25 (kMultiplierBound)
// and come as 32-bit numbers, so the product is the scalar one; bits 16..47 of it are
// shifted into place within the lanes, with no shuffle.
//
// Output: bits 3..12 of each result index the range-limit table at 384, which maps that
// 10-bit number, read as signed, to itself plus 128 clamped to 0..255. The kernel computes
// that directly: (v << 19) >> 22 sign-extends bits 3..12, and the saturating packs clamp.
#include <immintrin.h>

#include "decode/idct.hpp"
#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256i mul_q8(__m256i x, std::int32_t k) {
    return _mm256_srai_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(k)), 8);
}

// Same operands in the same order as the scalar butterfly.
inline void butterfly(const __m256i d[8], __m256i o[8]) {
    const __m256i tmp10 = add(d[0], d[4]);
    const __m256i tmp11 = sub(d[0], d[4]);
    const __m256i tmp13 = add(d[2], d[6]);
    const __m256i tmp12 = sub(mul_q8(sub(d[2], d[6]), kQ8Sqrt2), tmp13);
    const __m256i tmp0 = add(tmp10, tmp13);
    const __m256i tmp3 = sub(tmp10, tmp13);
    const __m256i tmp1 = add(tmp11, tmp12);
    const __m256i tmp2 = sub(tmp11, tmp12);

    const __m256i z13 = add(d[5], d[3]);
    const __m256i z10 = sub(d[5], d[3]);
    const __m256i z11 = add(d[1], d[7]);
    const __m256i z12 = sub(d[1], d[7]);
    const __m256i tmp7 = add(z11, z13);
    const __m256i odd11 = mul_q8(sub(z11, z13), kQ8Sqrt2);
    const __m256i z5 = mul_q8(add(z10, z12), kQ8C2PlusC6);
    const __m256i odd10 = sub(mul_q8(z12, kQ8C2MinusC6), z5);
    const __m256i odd12 = add(mul_q8(z10, kQ8NegC2C6), z5);
    const __m256i tmp6 = sub(odd12, tmp7);
    const __m256i tmp5 = sub(odd11, tmp6);
    const __m256i tmp4 = add(odd10, tmp5);

    o[0] = add(tmp0, tmp7);
    o[1] = add(tmp1, tmp6);
    o[2] = add(tmp2, tmp5);
    o[3] = sub(tmp3, tmp4);
    o[4] = add(tmp3, tmp4);
    o[5] = sub(tmp2, tmp5);
    o[6] = sub(tmp1, tmp6);
    o[7] = sub(tmp0, tmp7);
}

inline void transpose(__m256i r[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Row v of the block dequantised: bits 16..47 of coefficient times multiplier. The 32-bit
// multipliers sit in the same lanes as their coefficients; _mm256_mul_epi32 takes the even
// lanes, and the odd ones after a shift of the 64-bit lanes by 32.
inline __m256i dequantise_row(const std::int32_t* c, const std::int32_t* m) {
    const __m256i cv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    // Even lanes: bits 16..47 shifted down to bits 0..31 of the 64-bit lane.
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(cv, mv), 16);
    // Odd lanes: bits 16..47 shifted up to bits 32..63.
    const __m256i odd = _mm256_slli_epi64(
        _mm256_mul_epi32(_mm256_srli_epi64(cv, 32), _mm256_srli_epi64(mv, 32)), 16);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

inline __m256i to_sample(__m256i v) {
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_slli_epi32(v, 19), 22),
                            _mm256_set1_epi32(128));
}

}  // namespace

void idct_avx2(const std::int32_t* coefficients, const std::int32_t* m, std::uint8_t* out) {
    __m256i d[8], o[8];
    for (int v = 0; v < 8; ++v) d[v] = dequantise_row(coefficients + 8 * v, m + 8 * v);
    // Columns: lane u of d[v] is row v of column u. A column whose AC coefficients are all
    // zero comes out as its dequantised DC in every row, as the scalar shortcut has it.
    butterfly(d, o);
    // Rows: after the transpose lane y of o[x] is workspace row y, column x.
    transpose(o);
    butterfly(o, d);
    for (int x = 0; x < 8; ++x) d[x] = to_sample(d[x]);
    // Lane y of d[x] is now sample (y, x), in -384..639: packs keeps the values and packus
    // clamps them to bytes. Packing works within 128-bit halves, so the low half of
    // `left` holds columns 0..3 of rows 0..3 (four bytes a column) and its high half the
    // same columns of rows 4..7; `right` holds columns 4..7.
    const __m256i left =
        _mm256_packus_epi16(_mm256_packs_epi32(d[0], d[1]), _mm256_packs_epi32(d[2], d[3]));
    const __m256i right =
        _mm256_packus_epi16(_mm256_packs_epi32(d[4], d[5]), _mm256_packs_epi32(d[6], d[7]));
    // Transpose each 4x4 group of bytes: columns of four rows become rows of four columns.
    const __m256i t4x4 = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                          4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i l = _mm256_shuffle_epi8(left, t4x4);
    const __m256i r = _mm256_shuffle_epi8(right, t4x4);
    // Join the left and right halves of each row: rows 0, 1 | 4, 5 and rows 2, 3 | 6, 7.
    const __m256i rows0145 = _mm256_unpacklo_epi32(l, r);
    const __m256i rows2367 = _mm256_unpackhi_epi32(l, r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(rows0145, rows2367, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(rows0145, rows2367, 0x31));
}

}  // namespace corvane::dsp
