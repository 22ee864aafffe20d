/*
 * Reads the colour entries of a VQ block from the bit stream and expands the block's pixel indices
 * into three planes of 64 samples. The two steps share the palette: read_vq_entries sets the
 * selection and index width that fill_vq_block uses, so it has to run first. A slot's colour
 * changes here only when an entry brings a new one.
 */
#include "vq.hpp"

#include <cstring>

namespace corvane {

void read_vq_entries(BitReader& reader, VqPalette& palette, std::uint32_t count) {
    palette.bits_per_pixel = count == 1 ? 0 : (count == 2 ? 1 : 2);
    for (std::uint32_t k = 0; k < count && k < 4; ++k) {
        const std::uint32_t w = reader.window;
        const std::uint32_t slot = (w >> 29) & 3;
        palette.selected[k] = slot;
        // With the top bit set the entry carries a colour: 1 flag, 2 slot and 24 colour bits make
        // 27. Otherwise it reuses what the slot holds and takes 3 bits.
        if (w >> 31) {
            palette.colours[slot] = (w >> 5) & 0xFFFFFF;
            reader.skip(27);
        } else {
            reader.skip(3);
        }
    }
}

void fill_vq_block(BitReader& reader, const VqPalette& palette,
                   std::span<std::uint8_t, 768> samples) {
    std::memset(samples.data() + 192, 0, 384 - 192);
    std::uint8_t y[4], cb[4], cr[4];
    for (std::size_t v = 0; v < 4; ++v) {
        const std::uint32_t q = palette.colours[palette.selected[v] & 3];
        y[v] = static_cast<std::uint8_t>(q >> 16);
        cb[v] = static_cast<std::uint8_t>(q >> 8);
        cr[v] = static_cast<std::uint8_t>(q);
    }
    const std::uint32_t bpp = palette.bits_per_pixel;
    if (bpp == 0) {
        std::memset(samples.data(), y[0], 64);
        std::memset(samples.data() + 64, cb[0], 64);
        std::memset(samples.data() + 128, cr[0], 64);
        return;
    }
    // The indices 16 bits at a time (16 pixels of 1 bit, 8 of 2): the same bits, in the same
    // order, as a skip of bpp bits per pixel, with a sixteenth of the skips.
    const std::uint32_t per_take = 16 / bpp, mask = (1u << bpp) - 1;
    for (std::size_t p = 0; p < 64;) {
        const std::uint32_t bits = reader.window >> 16;
        reader.skip(16);
        for (std::uint32_t i = 1; i <= per_take; ++i, ++p) {
            // The first pixel sits in the highest bits: for bpp 2 the shifts are 14, 12, down to
            // 0, for bpp 1 they are 15 down to 0.
            const std::uint32_t v = (bits >> (16 - i * bpp)) & mask;
            samples[p] = y[v];
            samples[64 + p] = cb[v];
            samples[128 + p] = cr[v];
        }
    }
}

}  // namespace corvane
