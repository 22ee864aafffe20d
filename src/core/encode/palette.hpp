// The palette of VQ blocks as the encoder keeps it: the colour the decoder shows for each of
// the four slots, which slot a new colour replaces, and the search for the YCbCr triple that
// the decoder turns into a given RGB colour.
#pragma once

#include <array>
#include <cstdint>

#include "bits/bit_writer.hpp"
#include "encode/encoder.hpp"
#include "format/blocks.hpp"

namespace corvane {

// A palette colour for an RGB colour: a YCbCr triple the decoder turns into exactly that
// colour where one exists, else the one nearest in squared RGB error.
struct VqColour {
    std::uint32_t ycbcr;
    std::uint32_t rgb;  // what the decoder shows
};

// The palette colour for an RGB colour, searched afresh.
VqColour search_colour(std::uint32_t rgb);

// The decoder's RGB of one packed YCbCr colour, as R << 16 | G << 8 | B.
std::uint32_t decoded_rgb(std::uint32_t ycbcr);

// The search results of one call, direct-mapped: a colour that misses is searched again.
class ColourCache {
public:
    VqColour find(std::uint32_t rgb, bool& exact) {
        Entry& e = entries_[(rgb * 0x9E3779B1u) >> (32 - kBits)];
        if (e.key != (rgb | kValid)) e = {rgb | kValid, search_colour(rgb)};
        exact = e.colour.rgb == rgb;
        return e.colour;
    }

private:
    static constexpr std::uint32_t kBits = 10;
    static constexpr std::uint32_t kValid = 1u << 24;
    struct Entry {
        std::uint32_t key = 0;
        VqColour colour{};
    };
    std::array<Entry, 1u << kBits> entries_{};
};

// The decoder's palette as a frame changes it, block by block.
class VqPaletteWriter {
public:
    // Writes the colour entries of a VQ block of `n` (1 to 4) colours, R << 16 | G << 8 | B:
    // `entries` (1, 2 or 4) entries, a fourth for three colours.
    //
    // Palette policy: an entry whose decoded colour some slot already shows names that slot
    // (3 bits); a new colour goes into the least recently used slot that no earlier entry
    // of this block selected, so the block's own selections keep their colours.
    void write_entries(BitWriter& w, const std::uint32_t* colours, std::uint32_t n,
                       std::uint32_t entries, EncodeStats& stats);

private:
    // The decoder's starting palette, as the colours it shows.
    std::array<std::uint32_t, 4> slot_rgb_ = {
        decoded_rgb(VQ_START_COLOURS[0]), decoded_rgb(VQ_START_COLOURS[1]),
        decoded_rgb(VQ_START_COLOURS[2]), decoded_rgb(VQ_START_COLOURS[3])};
    std::array<std::uint64_t, 4> last_used_{};
    std::uint64_t clock_ = 0;
    ColourCache cache_;
};

}  // namespace corvane
