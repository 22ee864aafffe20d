// The target of decode_frame: a new picture, zero wherever no block writes (see target.hpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/cell_grid.hpp"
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
// picture first (a pass over all of its memory; docs/performance.md has its share of a
// frame's time) is wasted.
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
        grid_.open(macroblock_size(ctx.mode), width, height);
        // Every block costs at least its 4-bit code, so data of fewer than cells / 2 bytes
        // cannot write every cell.
        tracked_ = data_bytes_ >= grid_.wide() * grid_.high() / 2;
        picture_.bytes = {allocator_.allocate(byte_count, !tracked_),
                          static_cast<std::size_t>(byte_count)};
    }
    MacroblockSamples samples() { return samples_; }
    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) {
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, picture_);
        if (tracked_) grid_.mark(y * grid_.wide() + x);
    }

    // After a frame that decoded: zeroes the cells that no block wrote.
    void finish() {
        if (!tracked_) return;
        const std::uint64_t wide = grid_.wide(), stride = 3 * picture_.width;
        std::uint8_t* const bytes = picture_.bytes.data();
        for (std::uint64_t cy = 0; cy < grid_.high(); ++cy) {
            std::uint64_t cx = 0;
            while (cx < wide) {
                const std::uint64_t i = cy * wide + cx;
                // A whole word of written cells at once where the row has one.
                if (i % 64 == 0 && wide - cx >= 64 && grid_.word_at(i) == ~0ull) {
                    cx += 64;
                    continue;
                }
                if (grid_.written(i)) {
                    ++cx;
                    continue;
                }
                // A run of unwritten cells: their columns in each of the cell row's rows.
                std::uint64_t end = cx + 1;
                while (end < wide && !grid_.written(i + (end - cx))) ++end;
                const CellGrid::Area first = grid_.area_of(i);
                const CellGrid::Area last = grid_.area_of(i + (end - 1 - cx));
                const std::size_t run =
                    static_cast<std::size_t>(3 * (last.col0 + last.cols - first.col0));
                for (std::uint64_t r = 0; r < first.rows; ++r)
                    std::memset(bytes + (first.row0 + r) * stride + 3 * first.col0, 0, run);
                cx = end;
            }
        }
    }

private:
    PictureAllocator& allocator_;
    std::uint64_t data_bytes_;
    Picture picture_;
    MacroblockSampleBuffer samples_;
    bool tracked_ = false;  // the picture is not zero-filled; the grid marks written cells
    CellGrid grid_;
};

}  // namespace corvane
