#include "decode/place.hpp"

#include "format/colour_tables.hpp"

namespace corvane {

void convert_and_place(SubsamplingMode mode, const dsp::Kernels& kernels,
                       ConstMacroblockSamples samples, std::uint64_t x, std::uint64_t y,
                       const Picture& picture) {
    if (picture.bytes.empty()) return;
    const std::uint64_t size = macroblock_size(mode);
    const std::uint64_t width = picture.width;
    const std::uint64_t height = picture.height;
    // x and y are below 2^60 (a grid position of a picture that fits in memory, or an
    // explicit 8-bit position), so the pixel origin cannot wrap.
    const std::uint64_t col0 = x * size;
    const std::uint64_t row0 = y * size;
    if (col0 >= width || row0 >= height) return;
    const std::uint64_t cols = width - col0 < size ? width - col0 : size;
    const std::uint64_t rows = height - row0 < size ? height - row0 : size;
    const std::uint8_t* s = samples.data();

    // A block wholly inside the picture: the placement kernel.
    const dsp::PlaceFn place =
        mode == SubsamplingMode::Yuv420 ? kernels.place_420 : kernels.place_444;
    if (cols == size && rows == size && place) {
        place(s, picture.bytes.data() + 3 * (row0 * width + col0), 3 * width);
        return;
    }

    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint8_t* dst = picture.bytes.data() + 3 * ((row0 + r) * width + col0);
        for (std::uint64_t k = 0; k < cols; ++k, dst += 3) {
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
            convert_pixel(yv, cb, cr, COLOR_TABLES, RANGE_LIMIT, dst);
        }
    }
}

}  // namespace corvane
