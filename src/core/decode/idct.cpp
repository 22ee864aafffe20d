/*
 * Turns 64 coefficients into 64 samples with a column pass followed by a row pass, both through
 * the same butterfly. The column pass dequantises as it reads and leaves its results in a local
 * 8x8 workspace; the row pass reads that workspace and looks each output up in the range-limit
 * table. Nothing is kept between calls, and the small arithmetic helpers fix the wrapping and
 * rounding that the result depends on.
 */
#include "decode/idct.hpp"

#include "format/errors.hpp"

namespace corvane {
namespace {

constexpr std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t add(std::int32_t a, std::int32_t b) {
    return wrap(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t sub(std::int32_t a, std::int32_t b) {
    return wrap(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// x times a Q8 constant, low 32 bits of the product, arithmetic shift right by 8.
constexpr std::int32_t mul_q8(std::int32_t x, std::int32_t k) {
    // The product wraps before the shift, and the shift rounds towards minus infinity: 100 * 362 =
    // 36200 gives 141, but -100 gives -142. Negating an operand is therefore not the same as
    // negating the result.
    return wrap(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(k)) >> 8;
}
// Bits 16..47 of the 64-bit product; |c| < 2^31 and m < 2^25, so it cannot overflow.
constexpr std::int32_t dequantise(std::int32_t c, std::int32_t m) {
    return wrap(static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::int64_t{c} * m) >> 16));
}

// The one-dimensional butterfly, operands in exactly this order: the shifts inside mul_q8
// make the result depend on it.
constexpr void butterfly(const std::int32_t d[8], std::int32_t o[8]) {
    const std::int32_t tmp10 = add(d[0], d[4]);
    const std::int32_t tmp11 = sub(d[0], d[4]);
    const std::int32_t tmp13 = add(d[2], d[6]);
    const std::int32_t tmp12 = sub(mul_q8(sub(d[2], d[6]), kQ8Sqrt2), tmp13);
    const std::int32_t tmp0 = add(tmp10, tmp13);
    const std::int32_t tmp3 = sub(tmp10, tmp13);
    const std::int32_t tmp1 = add(tmp11, tmp12);
    const std::int32_t tmp2 = sub(tmp11, tmp12);

    const std::int32_t z13 = add(d[5], d[3]);
    const std::int32_t z10 = sub(d[5], d[3]);
    const std::int32_t z11 = add(d[1], d[7]);
    const std::int32_t z12 = sub(d[1], d[7]);
    const std::int32_t tmp7 = add(z11, z13);
    const std::int32_t odd11 = mul_q8(sub(z11, z13), kQ8Sqrt2);
    // z5 is shared by odd10 and odd12, which saves a multiplication.
    const std::int32_t z5 = mul_q8(add(z10, z12), kQ8C2PlusC6);
    const std::int32_t odd10 = sub(mul_q8(z12, kQ8C2MinusC6), z5);
    const std::int32_t odd12 = add(mul_q8(z10, kQ8NegC2C6), z5);
    // Each of these three needs the one before it: tmp6 feeds tmp5, and tmp5 feeds tmp4.
    const std::int32_t tmp6 = sub(odd12, tmp7);
    const std::int32_t tmp5 = sub(odd11, tmp6);
    const std::int32_t tmp4 = add(odd10, tmp5);

    o[0] = add(tmp0, tmp7);
    o[1] = add(tmp1, tmp6);
    o[2] = add(tmp2, tmp5);
    // The sign is swapped against the other pairs: here the difference goes to the lower index and
    // the sum to o[4].
    o[3] = sub(tmp3, tmp4);
    o[4] = add(tmp3, tmp4);
    o[5] = sub(tmp2, tmp5);
    o[6] = sub(tmp1, tmp6);
    o[7] = sub(tmp0, tmp7);
}

}  // namespace

void idct_block_scalar(std::span<const std::int32_t> coefficients, std::uint64_t coef_offset,
                       std::span<const std::int32_t, 64> dequant, std::span<std::uint8_t> samples,
                       std::uint64_t sample_offset, const RangeLimitTable& range_limit) {
    // Each offset is compared with the size first, so the subtraction cannot wrap; offset + 64
    // could.
    if (coef_offset > coefficients.size() || coefficients.size() - coef_offset < 64 ||
        sample_offset > samples.size() || samples.size() - sample_offset < 64) [[unlikely]]
        fault("idct block outside its buffers");
    const std::int32_t* in = coefficients.data() + coef_offset;
    std::uint8_t* out = samples.data() + sample_offset;

    // Left uninitialised because both branches of the column loop fill all eight rows of their
    // column.
    std::int32_t ws[64];
    for (int u = 0; u < 8; ++u) {
        bool ac_zero = true;
        for (int v = 1; v < 8; ++v) ac_zero &= in[8 * v + u] == 0;
        if (ac_zero) {
            // The full butterfly gives the dequantised DC in every row of such a column.
            const std::int32_t dc = dequantise(in[u], dequant[u]);
            for (int v = 0; v < 8; ++v) ws[8 * v + u] = dc;
            continue;
        }
        std::int32_t d[8], o[8];
        for (int v = 0; v < 8; ++v) d[v] = dequantise(in[8 * v + u], dequant[8 * v + u]);
        butterfly(d, o);
        for (int v = 0; v < 8; ++v) ws[8 * v + u] = o[v];
    }
    for (int y = 0; y < 8; ++y) {
        std::int32_t o[8];
        butterfly(ws + 8 * y, o);
        // The mask keeps the index within 384..1407 even for wrapped values: 80 gives 10 and index
        // 394, -8 gives -1, masked to 1023, and index 1407.
        for (int x = 0; x < 8; ++x)
            out[8 * y + x] = static_cast<std::uint8_t>(range_limit[((o[x] >> 3) & 0x3FF) + 384]);
    }
}

}  // namespace corvane
