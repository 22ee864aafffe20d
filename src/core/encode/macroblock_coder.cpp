/*
 * Builds the tables that all MacroblockCoder objects share, from the quantisers of both table
 * sets.
 */
#include "encode/macroblock_coder.hpp"

#include "format/quant.hpp"

namespace corvane {

const EncoderTables& encoder_tables() {
    // Initialised once, on the first call, even with several threads; coders keep pointers into
    // it.
    static const EncoderTables tables = [] {
        EncoderTables t;
        t.entropy = dsp::build_entropy_codes();
        t.luma0_420 = dsp::build_fdct_divisors(LUMA_SET0_YUV420);
        t.luma0_444 = dsp::build_fdct_divisors(LUMA_SET0_YUV444);
        t.chroma0 = dsp::build_fdct_divisors(CHROMA_SET0);
        t.luma2 = dsp::build_fdct_divisors(LUMA_SET2);
        t.chroma2 = dsp::build_fdct_divisors(CHROMA_SET2);
        return t;
    }();
    return tables;
}

}  // namespace corvane
