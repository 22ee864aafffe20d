// VQ blocks: 8x8 blocks painted from a four-slot palette of packed YCbCr colours, in one
// colour or with a 1- or 2-bit index per pixel.
//
// Every field is read through the bit window: a colour entry is 3 bits (new-colour flag,
// 2-bit slot) plus 24 colour bits when the flag is set; indices follow in row-major
// order. Slots and indices are at most two bits wide, so they always address the palette.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bits/bit_reader.hpp"
#include "format/blocks.hpp"
#include "format/samples.hpp"

namespace corvane {

struct VqPalette {
    // Y << 16 | Cb << 8 | Cr per slot.
    std::array<std::uint32_t, 4> colours = VQ_START_COLOURS;
    // Slot shown for pixel index v of the current block.
    std::array<std::uint64_t, 4> selected = {0, 1, 2, 3};
    std::uint32_t bits_per_pixel = 0;
};

// Reads `count` (1, 2 or 4) colour entries into the palette and sets bits_per_pixel to
// 0, 1 or 2.
void read_vq_entries(BitReader& reader, VqPalette& palette, std::uint32_t count);

// Fills an 8x8 block's samples from the palette, reading its pixel indices: Y, Cb and Cr in
// samples 0..191 (the Yuv444 layout) and zeros in 192..383, whatever the frame's mode. A
// 4:2:0 frame places all 384 as a 16x16 macroblock of its own layout; nothing past them is
// written.
void fill_vq_block(BitReader& reader, const VqPalette& palette, MacroblockSamples samples);

}  // namespace corvane
