// The one-dimensional butterfly of the inverse DCT (decode/idct.hpp), written once for the
// scalar reference and for every vector kernel: `Ops` names the lane type V and its
// wrapping 32-bit add and subtract and mul_q8 (the low 32 bits of a product with a Q8
// constant, shifted right arithmetically by 8), for one int32 or for a vector of them.
//
// The operands go in exactly this order: the shifts inside mul_q8 make the result depend on
// it, and every kernel computes the reference's numbers.
//
// Included by the files that build a transform, each for its instruction set. Everything here
// has internal linkage, so each file keeps its own build, and it calls no inline function of
// the other core headers (see decode/kernels/kernels.hpp).
#pragma once

#include <cstdint>

namespace corvane {

// The butterfly's constants, with 8 fractional bits.
inline constexpr std::int32_t kQ8Sqrt2 = 362;      // 1.414213562 * 256
inline constexpr std::int32_t kQ8C2PlusC6 = 473;   // 1.847759065 * 256
inline constexpr std::int32_t kQ8C2MinusC6 = 277;  // 1.082392200 * 256
inline constexpr std::int32_t kQ8NegC2C6 = -669;   // -2.613125930 * 256

namespace {  // one build per including file

template <typename Ops, typename V = typename Ops::V>
constexpr void idct_butterfly(const V d[8], V o[8]) {
    const V tmp10 = Ops::add(d[0], d[4]);
    const V tmp11 = Ops::sub(d[0], d[4]);
    const V tmp13 = Ops::add(d[2], d[6]);
    const V tmp12 = Ops::sub(Ops::mul_q8(Ops::sub(d[2], d[6]), kQ8Sqrt2), tmp13);
    const V tmp0 = Ops::add(tmp10, tmp13);
    const V tmp3 = Ops::sub(tmp10, tmp13);
    const V tmp1 = Ops::add(tmp11, tmp12);
    const V tmp2 = Ops::sub(tmp11, tmp12);

    const V z13 = Ops::add(d[5], d[3]);
    const V z10 = Ops::sub(d[5], d[3]);
    const V z11 = Ops::add(d[1], d[7]);
    const V z12 = Ops::sub(d[1], d[7]);
    const V tmp7 = Ops::add(z11, z13);
    const V odd11 = Ops::mul_q8(Ops::sub(z11, z13), kQ8Sqrt2);
    const V z5 = Ops::mul_q8(Ops::add(z10, z12), kQ8C2PlusC6);
    const V odd10 = Ops::sub(Ops::mul_q8(z12, kQ8C2MinusC6), z5);
    const V odd12 = Ops::add(Ops::mul_q8(z10, kQ8NegC2C6), z5);
    const V tmp6 = Ops::sub(odd12, tmp7);
    const V tmp5 = Ops::sub(odd11, tmp6);
    const V tmp4 = Ops::add(odd10, tmp5);

    o[0] = Ops::add(tmp0, tmp7);
    o[1] = Ops::add(tmp1, tmp6);
    o[2] = Ops::add(tmp2, tmp5);
    o[3] = Ops::sub(tmp3, tmp4);
    o[4] = Ops::add(tmp3, tmp4);
    o[5] = Ops::sub(tmp2, tmp5);
    o[6] = Ops::sub(tmp1, tmp6);
    o[7] = Ops::sub(tmp0, tmp7);
}

}  // namespace
}  // namespace corvane
