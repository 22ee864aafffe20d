// The inverse DCT with NEON (aarch64): four columns (then four rows) per instruction, in
// 32-bit lanes whose wrapping add, subtract and low-half multiply are exactly the scalar
// int32 arithmetic done in uint32_t, and whose arithmetic shifts round the same way. A row
// of the block is two vectors, columns 0..3 and 4..7.
//
// Dequantisation: vmull_s32 multiplies two pairs of signed 32-bit lanes into full 64-bit
// products. The multipliers are below 2^25 and |coefficient| < 2^31, so each product is the
// scalar one, and vshrn_n_s64(p, 16) keeps exactly its bits 16..47.
//
// Output: bits 3..12 of each result index the range-limit table at 384, which maps that
// 10-bit number, read as signed, to itself plus 128 clamped to 0..255. The kernel computes
// that directly: (v << 19) >> 22 sign-extends bits 3..12 (-512..511), plus 128 that is
// -384..639; the saturating narrows to 16 and then to unsigned 8 bits clamp it.
#include <arm_neon.h>

#include "decode/idct_butterfly.hpp"
#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

// Four int32 lanes for the butterfly (decode/idct_butterfly.hpp).
struct Lanes {
    using V = int32x4_t;
    static V add(V a, V b) { return vaddq_s32(a, b); }
    static V sub(V a, V b) { return vsubq_s32(a, b); }
    static V mul_q8(V x, std::int32_t k) { return vshrq_n_s32(vmulq_n_s32(x, k), 8); }
};

// Transposes the 4x4 block a[0..3] (lane j of a[i] is element (i, j)) into o[0..3].
inline void transpose4(int32x4_t a0, int32x4_t a1, int32x4_t a2, int32x4_t a3, int32x4_t* o0,
                       int32x4_t* o1, int32x4_t* o2, int32x4_t* o3) {
    const int32x4_t t0 = vtrn1q_s32(a0, a1);  // a00 a10 a02 a12
    const int32x4_t t1 = vtrn2q_s32(a0, a1);  // a01 a11 a03 a13
    const int32x4_t t2 = vtrn1q_s32(a2, a3);  // a20 a30 a22 a32
    const int32x4_t t3 = vtrn2q_s32(a2, a3);  // a21 a31 a23 a33
    const auto lo = [](int32x4_t a, int32x4_t b) {
        return vreinterpretq_s32_s64(
            vtrn1q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
    };
    const auto hi = [](int32x4_t a, int32x4_t b) {
        return vreinterpretq_s32_s64(
            vtrn2q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
    };
    *o0 = lo(t0, t2);
    *o1 = lo(t1, t3);
    *o2 = hi(t0, t2);
    *o3 = hi(t1, t3);
}

// Four coefficients dequantised: bits 16..47 of coefficient times multiplier.
inline int32x4_t dequantise4(const std::int32_t* c, const std::int32_t* m) {
    const int32x4_t cv = vld1q_s32(c);
    const int32x4_t mv = vld1q_s32(m);
    const int32x2_t lo = vshrn_n_s64(vmull_s32(vget_low_s32(cv), vget_low_s32(mv)), 16);
    return vshrn_high_n_s64(lo, vmull_high_s32(cv, mv), 16);
}

// Four results as samples, -384..639 before the clamp of the narrows.
inline int16x4_t to_sample(int32x4_t v) {
    return vqmovn_s32(vaddq_s32(vshrq_n_s32(vshlq_n_s32(v, 19), 22), vdupq_n_s32(128)));
}

}  // namespace

void idct_neon(const std::int32_t* coefficients, const std::int32_t* multipliers,
               std::uint8_t* out) {
    // l[v] and h[v]: row v of the block, columns 0..3 and 4..7.
    int32x4_t l[8], h[8], lo[8], ho[8];
    for (int v = 0; v < 8; ++v) {
        l[v] = dequantise4(coefficients + 8 * v, multipliers + 8 * v);
        h[v] = dequantise4(coefficients + 8 * v + 4, multipliers + 8 * v + 4);
    }
    // Columns: lane u of l[v] (h[v]) is row v of column u (u + 4). A column whose AC
    // coefficients are all zero comes out as its dequantised DC in every row, as the scalar
    // shortcut has it.
    idct_butterfly<Lanes>(l, lo);
    idct_butterfly<Lanes>(h, ho);
    // Rows: after the transpose lane y of c[x] (d[x]) is workspace row y (y + 4), column x.
    int32x4_t c[8], d[8];
    transpose4(lo[0], lo[1], lo[2], lo[3], &c[0], &c[1], &c[2], &c[3]);
    transpose4(ho[0], ho[1], ho[2], ho[3], &c[4], &c[5], &c[6], &c[7]);
    transpose4(lo[4], lo[5], lo[6], lo[7], &d[0], &d[1], &d[2], &d[3]);
    transpose4(ho[4], ho[5], ho[6], ho[7], &d[4], &d[5], &d[6], &d[7]);
    idct_butterfly<Lanes>(c, lo);
    idct_butterfly<Lanes>(d, ho);
    // Lane y of col[x] is sample (y, x): eight columns of eight bytes, transposed into rows by
    // exchanging bytes, then 16-bit pairs, then 32-bit quads between neighbouring columns.
    uint8x8_t col[8];
    for (int x = 0; x < 8; ++x)
        col[x] = vqmovun_s16(vcombine_s16(to_sample(lo[x]), to_sample(ho[x])));
    const uint8x8x2_t b01 = vtrn_u8(col[0], col[1]);
    const uint8x8x2_t b23 = vtrn_u8(col[2], col[3]);
    const uint8x8x2_t b45 = vtrn_u8(col[4], col[5]);
    const uint8x8x2_t b67 = vtrn_u8(col[6], col[7]);
    const auto trn16 = [](uint8x8_t a, uint8x8_t b) {
        return vtrn_u16(vreinterpret_u16_u8(a), vreinterpret_u16_u8(b));
    };
    const uint16x4x2_t w02 = trn16(b01.val[0], b23.val[0]);
    const uint16x4x2_t w13 = trn16(b01.val[1], b23.val[1]);
    const uint16x4x2_t w46 = trn16(b45.val[0], b67.val[0]);
    const uint16x4x2_t w57 = trn16(b45.val[1], b67.val[1]);
    const auto trn32 = [](uint16x4_t a, uint16x4_t b) {
        return vtrn_u32(vreinterpret_u32_u16(a), vreinterpret_u32_u16(b));
    };
    const uint32x2x2_t r04 = trn32(w02.val[0], w46.val[0]);
    const uint32x2x2_t r15 = trn32(w13.val[0], w57.val[0]);
    const uint32x2x2_t r26 = trn32(w02.val[1], w46.val[1]);
    const uint32x2x2_t r37 = trn32(w13.val[1], w57.val[1]);
    vst1q_u8(out, vreinterpretq_u8_u32(vcombine_u32(r04.val[0], r15.val[0])));
    vst1q_u8(out + 16, vreinterpretq_u8_u32(vcombine_u32(r26.val[0], r37.val[0])));
    vst1q_u8(out + 32, vreinterpretq_u8_u32(vcombine_u32(r04.val[1], r15.val[1])));
    vst1q_u8(out + 48, vreinterpretq_u8_u32(vcombine_u32(r26.val[1], r37.val[1])));
}

}  // namespace corvane::dsp
