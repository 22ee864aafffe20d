// The steps of the x86 inverse DCT that the AVX2 kernel (idct_avx2.cpp, one block in a 256-bit
// register) and the AVX-512 one (idct_avx512.cpp, a block in each 256-bit half of a 512-bit
// register) share, written once over `L`, the lanes of their width: every step here works
// within 128-bit lanes, so it acts on each 256-bit half as on a 256-bit register. What L
// names besides the butterfly's add, sub and mul_q8 (decode/idct_butterfly.hpp): mul_even
// (_mm*_mul_epi32), srli64 and slli64 (shifts of the 64-bit lanes), blend_odd (the odd 32-bit
// lanes of its second operand), srai32 and slli32, set1, unpacklo32 / unpackhi32 /
// unpacklo64 / unpackhi64, packs32 (to 16 bits, saturated), packus16 (to unsigned 8 bits,
// saturated), shuffle8 (pshufb) and transpose4x4 (the byte mask below in every 128-bit lane).
//
// Dequantisation: mul_even multiplies the low 32 bits of each 64-bit lane as signed numbers
// into a full 64-bit product. The multipliers are below 2^25 (kMultiplierBound) and come as
// 32-bit numbers, so the product is the scalar one; bits 16..47 of it are shifted into place
// within the lanes, with no shuffle. The AVX2 kernel computes the same numbers in its own
// dequantised_row, from loads one element later for the odd lanes.
//
// Output: bits 3..12 of each result index the range-limit table at 384, which maps that
// 10-bit number, read as signed, to itself plus 128 clamped to 0..255. The kernels compute
// that directly: (v << 19) >> 22 sign-extends bits 3..12, and the saturating packs clamp.
//
// Internal linkage, one build per including file (see decode/idct_butterfly.hpp).
#pragma once

#include <immintrin.h>

#include "decode/idct_butterfly.hpp"

namespace corvane::dsp {
namespace {  // one build per including file

// Bits 16..47 of coefficient times multiplier: the even lanes shifted down to bits 0..31 of
// their 64-bit lane, the odd ones up to bits 32..63.
template <typename L, typename V = typename L::V>
inline V dequantise(V c, V m) {
    const V even = L::template srli64<16>(L::mul_even(c, m));
    const V odd =
        L::template slli64<16>(L::mul_even(L::template srli64<32>(c), L::template srli64<32>(m)));
    return L::blend_odd(even, odd);
}

// The first two stages of an 8x8 transpose of 32-bit elements: within each 128-bit lane,
// u[i] holds elements of four rows. The kernel's moves of 128-bit lanes finish it.
template <typename L, typename V = typename L::V>
inline void transpose_within_lanes(const V r[8], V u[8]) {
    const V t0 = L::unpacklo32(r[0], r[1]);
    const V t1 = L::unpackhi32(r[0], r[1]);
    const V t2 = L::unpacklo32(r[2], r[3]);
    const V t3 = L::unpackhi32(r[2], r[3]);
    const V t4 = L::unpacklo32(r[4], r[5]);
    const V t5 = L::unpackhi32(r[4], r[5]);
    const V t6 = L::unpacklo32(r[6], r[7]);
    const V t7 = L::unpackhi32(r[6], r[7]);
    u[0] = L::unpacklo64(t0, t2);
    u[1] = L::unpackhi64(t0, t2);
    u[2] = L::unpacklo64(t1, t3);
    u[3] = L::unpackhi64(t1, t3);
    u[4] = L::unpacklo64(t4, t6);
    u[5] = L::unpackhi64(t4, t6);
    u[6] = L::unpacklo64(t5, t7);
    u[7] = L::unpackhi64(t5, t7);
}

template <typename L, typename V = typename L::V>
inline V to_sample(V v) {
    return L::add(L::template srai32<22>(L::template slli32<19>(v)), L::set1(128));
}

// The transformed block (lane y of d[x] is result (y, x)) as samples: each 128-bit lane of
// rows0145 holds rows 0 and 1 and then, in the next lane, rows 4 and 5 (eight bytes a row);
// rows2367 the same of rows 2, 3, 6 and 7.
template <typename L, typename V = typename L::V>
inline void sample_rows(V d[8], V& rows0145, V& rows2367) {
    for (int x = 0; x < 8; ++x) d[x] = to_sample<L>(d[x]);
    // Samples are in -384..639: packs keeps the values and packus clamps them to bytes.
    // Packing works within 128-bit lanes, so the low lane of `left` holds columns 0..3 of rows
    // 0..3 (four bytes a column) and its high lane the same columns of rows 4..7; `right`
    // holds columns 4..7.
    const V left = L::packus16(L::packs32(d[0], d[1]), L::packs32(d[2], d[3]));
    const V right = L::packus16(L::packs32(d[4], d[5]), L::packs32(d[6], d[7]));
    // Transpose each 4x4 group of bytes: columns of four rows become rows of four columns.
    const V l = L::shuffle8(left, L::transpose4x4());
    const V r = L::shuffle8(right, L::transpose4x4());
    // Join the left and right halves of each row.
    rows0145 = L::unpacklo32(l, r);
    rows2367 = L::unpackhi32(l, r);
}

}  // namespace
}  // namespace corvane::dsp
