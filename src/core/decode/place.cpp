#include "decode/place.hpp"

#include <cstring>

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
