// Scalar kernels: the reference transform itself, and macroblock placement written for
// blocks that lie wholly inside the picture (no per-pixel bounds, fixed loop counts).
#include <cstring>
#include <span>

#include "decode/idct.hpp"
#include "decode/kernels/kernels.hpp"
#include "format/colour_tables.hpp"

namespace corvane::dsp {

// The spans take their length of 64 from the literals here, so the caller must supply 64
// coefficients, 64 multipliers and 64 writable bytes.
void idct_scalar(const std::int32_t* coefficients, const std::int32_t* multipliers,
                 std::uint8_t* out) {
    idct_block_scalar(std::span<const std::int32_t>(coefficients, 64), 0,
                      std::span<const std::int32_t, 64>(multipliers, 64),
                      std::span<std::uint8_t>(out, 64), 0, RANGE_LIMIT);
}

void place_420_scalar(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    for (std::size_t r = 0; r < 16; ++r, dst += stride) {
        // Start of the row in the left luma block: row 9 gives s + 128 + 8, row 1 of the third
        // block.
        const std::uint8_t* y = s + 64 * ((r >> 3) * 2) + (r & 7) * 8;
        const std::uint8_t* cb = s + 256 + (r >> 1) * 8;
        const std::uint8_t* cr = s + 320 + (r >> 1) * 8;
        // From k = 8 the luma index jumps 64 bytes into the right-hand block: k = 10 reads y[66]
        // and chroma sample 5, and writes at dst + 30.
        for (std::size_t k = 0; k < 16; ++k)
            convert_pixel(y[(k >> 3) * 64 + (k & 7)], cb[k >> 1], cr[k >> 1], COLOR_TABLES,
                          RANGE_LIMIT, dst + 3 * k);
    }
}

// Full-resolution chroma, so one index serves all three 64-byte blocks: row 2, column 3 reads
// s[19], s[83] and s[147].
void place_444_scalar(const std::uint8_t* s, std::uint8_t* dst, std::size_t stride) {
    for (std::size_t r = 0; r < 8; ++r, dst += stride)
        for (std::size_t k = 0; k < 8; ++k)
            convert_pixel(s[8 * r + k], s[64 + 8 * r + k], s[128 + 8 * r + k], COLOR_TABLES,
                          RANGE_LIMIT, dst + 3 * k);
}

}  // namespace corvane::dsp
