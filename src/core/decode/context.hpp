// The per-frame decoding context: what every block of a frame is decoded with, chosen once
// by the frame driver from the frame's mode and a kernel set.
//
// The tables are the fixed ones of the mode, built at compile time; the kernel set decides
// between the reference code and the fast kernels (see decode/kernels/kernels.hpp).
#pragma once

#include "decode/entropy.hpp"
#include "decode/kernels/kernels.hpp"
#include "format/mode.hpp"
#include "format/quant.hpp"

namespace corvane {

struct FrameContext {
    SubsamplingMode mode;
    const DequantTables& dequant;
    const HuffmanTables& huffman;
    const EntropyLookups& lookups;  // of `huffman`, for the fast entropy decoding
    const dsp::Kernels& kernels;
};

inline FrameContext make_context(SubsamplingMode mode, const dsp::Kernels& kernels) {
    return {mode, mode == SubsamplingMode::Yuv420 ? DEQUANT_YUV420 : DEQUANT_YUV444,
            builtin_huffman_tables(), builtin_entropy_lookups(), kernels};
}

}  // namespace corvane
