#include "decode/vq.hpp"
#include "format/samples.hpp"

#include <array>
#include <bit>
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

namespace {

// Eight pixels at a time, as the bytes of a 64-bit word in memory order (a store of the word
// writes pixel k to byte k). For each bit pattern b of eight pixels, MSB first, kSpread[b]
// has pixel k 0xFF where bit 7 - k of b is set.
constexpr std::array<std::uint64_t, 256> build_spread() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b)
        for (std::uint32_t k = 0; k < 8; ++k) {
            const std::uint32_t at = std::endian::native == std::endian::little ? k : 7 - k;
            if (b >> (7 - k) & 1) t[b] |= std::uint64_t{0xFF} << (8 * at);
        }
    return t;
}
constexpr std::array<std::uint64_t, 256> kSpread = build_spread();

// Of a byte of four 2-bit indices (MSB first), the four high bits and the four low bits, each
// as a nibble, first index in its top bit.
constexpr std::array<std::uint8_t, 256> build_half(unsigned shift) {
    std::array<std::uint8_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b)
        for (std::uint32_t k = 0; k < 4; ++k)
            t[b] |= static_cast<std::uint8_t>((b >> (6 - 2 * k + shift) & 1) << (3 - k));
    return t;
}
constexpr std::array<std::uint8_t, 256> kHighBits = build_half(1);
constexpr std::array<std::uint8_t, 256> kLowBits = build_half(0);

constexpr std::uint64_t broadcast(std::uint8_t v) { return v * 0x0101010101010101ull; }

inline std::uint64_t pick(std::uint64_t mask, std::uint64_t set, std::uint64_t clear) {
    return (set & mask) | (clear & ~mask);
}

}  // namespace

void fill_vq_block(BitReader& reader, const VqPalette& palette, MacroblockSamples samples) {
    std::memset(samples.data() + 192, 0, 384 - 192);
    // Per plane (Y, Cb, Cr), the four palette colours shown for indices 0..3, broadcast.
    std::uint64_t plane[3][4];
    for (std::size_t v = 0; v < 4; ++v) {
        const std::uint32_t q = palette.colours[palette.selected[v] & 3];
        plane[0][v] = broadcast(static_cast<std::uint8_t>(q >> 16));
        plane[1][v] = broadcast(static_cast<std::uint8_t>(q >> 8));
        plane[2][v] = broadcast(static_cast<std::uint8_t>(q));
    }
    const auto store = [&](std::size_t c, std::size_t group, std::uint64_t bytes) {
        std::memcpy(samples.data() + 64 * c + 8 * group, &bytes, 8);
    };
    const std::uint32_t bpp = palette.bits_per_pixel;
    if (bpp == 0) {
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t g = 0; g < 8; ++g) store(c, g, plane[c][0]);
        return;
    }
    // The indices 16 bits at a time (16 pixels of 1 bit, 8 of 2): the same bits, in the same
    // order, as a skip of bpp bits per pixel, with a sixteenth of the skips.
    for (std::size_t g = 0; g < 8;) {
        const std::uint32_t bits = reader.window >> 16;
        reader.skip(16);
        if (bpp == 1) {
            for (const std::uint32_t byte : {bits >> 8, bits & 0xFF}) {
                const std::uint64_t m = kSpread[byte];
                for (std::size_t c = 0; c < 3; ++c) store(c, g, pick(m, plane[c][1], plane[c][0]));
                ++g;
            }
        } else {
            const std::uint32_t hi = bits >> 8, lo = bits & 0xFF;
            const std::uint64_t m1 = kSpread[kHighBits[hi] << 4 | kHighBits[lo]];
            const std::uint64_t m0 = kSpread[kLowBits[hi] << 4 | kLowBits[lo]];
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint64_t* col = plane[c];
                store(c, g, pick(m1, pick(m0, col[3], col[2]), pick(m0, col[1], col[0])));
            }
            ++g;
        }
    }
}

}  // namespace corvane
