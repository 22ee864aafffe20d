// Placement: a decoded macroblock's samples converted to RGB and written into the output
// picture, clipped to it (see format/colour_tables.hpp for the conversion).
#pragma once

#include <cstdint>
#include <span>

#include "decode/kernels/kernels.hpp"
#include "format/mode.hpp"
#include "format/samples.hpp"

namespace corvane {

// The output picture: height rows of width packed RGB pixels, no row padding.
// bytes.size() == 3 * width * height, which the frame driver has checked to fit in 63 bits.
struct Picture {
    std::span<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Converts a macroblock's samples (in the layout of `mode`) and writes its pixels at block
// position (x, y). Only pixels whose picture column is below the width and whose picture
// row is below the height are written; a block wholly outside writes nothing. A block wholly
// inside goes through the kernel set's placement kernel for the mode.
void convert_and_place(SubsamplingMode mode, const dsp::Kernels& kernels,
                       ConstMacroblockSamples samples, std::uint64_t x, std::uint64_t y,
                       const Picture& picture);

}  // namespace corvane
