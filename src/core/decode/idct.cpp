/*
 * Rebuilds the 64 samples of one block in plain int32 arithmetic. Each column is dequantised and
 * transformed into a workspace; the row pass then reads only that workspace and turns its results
 * into bytes through the range-limit table.
 */
#include "decode/idct.hpp"

#include "decode/idct_butterfly.hpp"

#include "format/errors.hpp"

namespace corvane {
namespace {

constexpr std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// One int32 for the butterfly (decode/idct_butterfly.hpp): the wrapping arithmetic in
// uint32_t.
struct Scalar {
    using V = std::int32_t;
    static constexpr V add(V a, V b) {
        return wrap(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    }
    static constexpr V sub(V a, V b) {
        return wrap(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    }
    // The product wraps to 32 bits before the shift, which rounds down: 100 * 362 gives 141, -100
    // * 362 gives -142.
    static constexpr V mul_q8(V x, std::int32_t k) {
        return wrap(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(k)) >> 8;
    }
};

// Bits 16..47 of the 64-bit product; |c| < 2^31 and m < 2^25, so it cannot overflow.
constexpr std::int32_t dequantise(std::int32_t c, std::int32_t m) {
    // The unsigned shift brings in zeros only above bit 47, which the cast drops, so the sign
    // survives: -1 * 32768 gives -1.
    return wrap(static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::int64_t{c} * m) >> 16));
}

}  // namespace

void idct_block_scalar(std::span<const std::int32_t> coefficients, std::uint64_t coef_offset,
                       std::span<const std::int32_t, 64> dequant, std::span<std::uint8_t> samples,
                       std::uint64_t sample_offset, const RangeLimitTable& range_limit) {
    // Comparing the offset first keeps the subtraction from wrapping, and no offset + 64 is formed
    // that could overflow.
    if (coef_offset > coefficients.size() || coefficients.size() - coef_offset < 64 ||
        sample_offset > samples.size() || samples.size() - sample_offset < 64) [[unlikely]]
        fault("idct block outside its buffers");
    const std::int32_t* in = coefficients.data() + coef_offset;
    std::uint8_t* out = samples.data() + sample_offset;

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
        idct_butterfly<Scalar>(d, o);
        for (int v = 0; v < 8; ++v) ws[8 * v + u] = o[v];
    }
    for (int y = 0; y < 8; ++y) {
        std::int32_t o[8];
        idct_butterfly<Scalar>(ws + 8 * y, o);
        // The mask makes negative values wrap to the table's upper part: 80 becomes 10, index 394;
        // -8 becomes 1023, index 1407.
        for (int x = 0; x < 8; ++x)
            out[8 * y + x] = static_cast<std::uint8_t>(range_limit[((o[x] >> 3) & 0x3FF) + 384]);
    }
}

}  // namespace corvane
