#include "decode/place.hpp"

#include <cstring>

#include "format/colour_tables.hpp"

namespace corvane {
namespace {

// The reference placement: a whole macroblock, one pixel at a time, rows of dst `stride`
// bytes apart.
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

namespace dsp {

void place_420_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride) {
    place_pixels(SubsamplingMode::Yuv420, samples, dst, stride);
}

void place_444_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride) {
    place_pixels(SubsamplingMode::Yuv444, samples, dst, stride);
}

void place_save_444_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride,
                              std::uint8_t* saved) {
    for (std::size_t r = 0; r < 8; ++r) std::memcpy(saved + 24 * r, dst + r * stride, 24);
    place_444_reference(samples, dst, stride);
}

}  // namespace dsp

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

    // A block wholly inside the picture: the placement kernel. One that the right or bottom
    // edge cuts goes through the kernel into a square of its own, and its visible part is
    // copied: the same pixels, at a fraction of the per-pixel loop's cost.
    const dsp::PlaceFn place =
        mode == SubsamplingMode::Yuv420 ? kernels.place_420 : kernels.place_444;
    std::uint8_t* dst = picture.bytes.data() + 3 * (row0 * width + col0);
    if (cols == size && rows == size) {
        place(s, dst, 3 * width);
        return;
    }
    std::uint8_t square[3 * 16 * 16];
    place(s, square, 3 * size);
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * 3 * width, square + r * 3 * size, 3 * cols);
}

}  // namespace corvane
