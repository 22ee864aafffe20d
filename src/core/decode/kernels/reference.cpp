// The reference placement: a whole macroblock, one pixel at a time, reading each sample by its
// place in the macroblock sample layout (format/samples.hpp). The other sets' placements are
// checked against it.
#include <cstring>

#include "decode/kernels/kernels.hpp"
#include "format/colour_tables.hpp"
#include "format/mode.hpp"
#include "format/samples.hpp"

namespace corvane::dsp {
namespace {

// Rows of dst `stride` bytes apart.
void place_pixels(SubsamplingMode mode, const std::uint8_t* s, std::uint8_t* dst,
                  std::size_t stride) {
    const std::uint64_t size = macroblock_size(mode);
    for (std::uint64_t r = 0; r < size; ++r, dst += stride) {
        std::uint8_t* px = dst;
        for (std::uint64_t k = 0; k < size; ++k, px += 3) {
            std::uint8_t yv, cb, cr;
            if (mode == SubsamplingMode::Yuv420) {
                yv = s[64 * ((r >> 3) * 2 + (k >> 3)) + (r & 7) * 8 + (k & 7)];
                cb = s[cb_offset(mode) + (r >> 1) * 8 + (k >> 1)];
                cr = s[cr_offset(mode) + (r >> 1) * 8 + (k >> 1)];
            } else {
                yv = s[r * 8 + k];
                cb = s[cb_offset(mode) + r * 8 + k];
                cr = s[cr_offset(mode) + r * 8 + k];
            }
            convert_pixel(yv, cb, cr, COLOR_TABLES, RANGE_LIMIT, px);
        }
    }
}

}  // namespace

void place_420_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride) {
    place_pixels(SubsamplingMode::Yuv420, samples, dst, stride);
}

void place_444_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride) {
    place_pixels(SubsamplingMode::Yuv444, samples, dst, stride);
}

}  // namespace corvane::dsp
