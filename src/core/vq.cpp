#include "vq.hpp"

#include <cstring>

namespace corvane {

void read_vq_entries(BitReader& reader, VqPalette& palette, std::uint32_t count) {
    palette.bits_per_pixel = count == 1 ? 0 : (count == 2 ? 1 : 2);
    for (std::uint32_t k = 0; k < count && k < 4; ++k) {
        const std::uint32_t w = reader.window;
        const std::uint32_t slot = (w >> 29) & 3;
        palette.selected[k] = slot;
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
    std::memset(samples.data() + 192, 0, 768 - 192);
    const std::uint32_t bpp = palette.bits_per_pixel;
    if (bpp == 0) {
        const std::uint32_t q = palette.colours[palette.selected[0] & 3];
        std::memset(samples.data(), (q >> 16) & 0xFF, 64);
        std::memset(samples.data() + 64, (q >> 8) & 0xFF, 64);
        std::memset(samples.data() + 128, q & 0xFF, 64);
    } else {
        for (std::size_t p = 0; p < 64; ++p) {
            const std::uint32_t v = (reader.window >> (32 - bpp)) & 3;
            const std::uint32_t q = palette.colours[palette.selected[v] & 3];
            samples[p] = static_cast<std::uint8_t>(q >> 16);
            samples[64 + p] = static_cast<std::uint8_t>(q >> 8);
            samples[128 + p] = static_cast<std::uint8_t>(q);
            reader.skip(bpp);
        }
    }
}

}  // namespace corvane
