// The target of decode_frame: a new picture, zero wherever no block writes (see target.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "format/samples.hpp"

namespace corvane {

// Supplies the output picture: `size` bytes that stay valid until the caller is done with
// them, all zero when `zeroed` is set and of any content otherwise. Throws std::bad_alloc
// when they cannot be had. Called at most once per frame, and never for size 0.
class PictureAllocator {
public:
    virtual std::uint8_t* allocate(std::uint64_t size, bool zeroed) = 0;

protected:
    ~PictureAllocator() = default;
};

// A frame that covers the whole picture writes every byte of it, so zero-filling a new
// picture first (6.2 MB for 1920x1080, about 5 % of decoding a whole frame of it) is wasted.
// When the frame's data is large enough to write every cell, the picture is taken without
// zero-filling and the cells that no block wrote are cleared once the frame has decoded; a
// smaller frame cannot write every cell and takes a zero-filled picture, whose untouched
// pages a large allocation may leave unmapped. A frame that fails leaves no picture.
class FreshPicture {
public:
    FreshPicture(PictureAllocator& allocator, std::uint64_t data_bytes)
        : allocator_(allocator), data_bytes_(data_bytes) {}

    void open(const FrameContext& ctx, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        picture_ = {{}, width, height};
        if (byte_count == 0) return;
        cell_ = macroblock_size(ctx.mode);
        cells_wide_ = (width + cell_ - 1) / cell_;
        const std::uint64_t cells = cells_wide_ * ((height + cell_ - 1) / cell_);
        // Every block costs at least its 4-bit code, so data of fewer than cells / 2 bytes
        // cannot write every cell.
        const bool zeroed = data_bytes_ < cells / 2;
        if (!zeroed) written_.assign(static_cast<std::size_t>((cells + 63) / 64), 0);
        picture_.bytes = {allocator_.allocate(byte_count, zeroed),
                          static_cast<std::size_t>(byte_count)};
    }
    MacroblockSamples samples() { return samples_; }
    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) {
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, picture_);
        if (!written_.empty()) {
            const std::uint64_t i = y * cells_wide_ + x;
            written_[i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }

    // After a frame that decoded: zeroes the cells that no block wrote.
    void finish() {
        if (written_.empty()) return;
        const std::uint64_t stride = 3 * picture_.width;
        std::uint8_t* const bytes = picture_.bytes.data();
        for (std::uint64_t cy = 0; cy * cell_ < picture_.height; ++cy) {
            const std::uint64_t row0 = cy * cell_;
            const std::uint64_t rows = std::min(cell_, picture_.height - row0);
            std::uint64_t cx = 0;
            while (cx < cells_wide_) {
                const std::uint64_t i = cy * cells_wide_ + cx;
                // A whole word of written cells at once where the row has one.
                if (i % 64 == 0 && cells_wide_ - cx >= 64 && written_[i / 64] == ~0ull) {
                    cx += 64;
                    continue;
                }
                if (written_[i / 64] >> (i % 64) & 1) {
                    ++cx;
                    continue;
                }
                // A run of unwritten cells: their columns in each of the cell row's rows.
                std::uint64_t end = cx + 1;
                while (end < cells_wide_) {
                    const std::uint64_t j = cy * cells_wide_ + end;
                    if (written_[j / 64] >> (j % 64) & 1) break;
                    ++end;
                }
                const std::uint64_t x0 = 3 * cx * cell_;
                const std::uint64_t x1 = std::min(3 * end * cell_, stride);
                for (std::uint64_t r = 0; r < rows; ++r)
                    std::memset(bytes + (row0 + r) * stride + x0, 0,
                                static_cast<std::size_t>(x1 - x0));
                cx = end;
            }
        }
    }

private:
    PictureAllocator& allocator_;
    std::uint64_t data_bytes_;
    Picture picture_;
    MacroblockSampleBuffer samples_;
    std::uint64_t cell_ = 0;
    std::uint64_t cells_wide_ = 0;
    std::vector<std::uint64_t> written_;  // one bit per cell, raster order; empty when zeroed
};

}  // namespace corvane
