// The fast entropy decoding (decode/entropy_fast.hpp) built with BMI1 and BMI2: shifts by a
// register count without the flags (shlx, shrx) and the value mask in one instruction
// (bzhi) shorten every step. The same source as the scalar set's entropy_decode_fast, so
// the same coefficients; near the end of the data it hands over to that function, whose
// reference reader supplies the zero bits.
#include "decode/context.hpp"
#include "decode/entropy_fast.hpp"
#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {

void entropy_bmi2(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                  std::int32_t* coefficients, bool* has_ac) {
    if (room_for(reader, kMacroblockMaxLoad)) [[likely]] {
        fast_macroblock(reader, ctx.huffman, luma_blocks(ctx.mode), dc_pred, coefficients, has_ac);
        return;
    }
    entropy_decode_fast(reader, ctx, dc_pred, coefficients, has_ac);
}

}  // namespace corvane::dsp
