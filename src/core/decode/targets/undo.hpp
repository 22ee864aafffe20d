// The in-place target of 4:4:4 frames: written in place and undone on failure (see
// target.hpp for the interface).
//
// The slot of a cell (cell_log.hpp) holds its old pixels, saved the first time a block writes
// the cell, which is then written in place; a failing frame is put back (abandon). Staging
// 4:4:4 as the staged target does would cost more: a sample slot would be as large as the
// pixels (192 bytes), and a whole frame's 6.2 MB of them would be read back from memory by
// the commit in a pass of its own (docs/performance.md), while the old pixels are read anyway
// by the placement's stores and saving them overlaps with the decoding. A cell written again
// keeps its first slot, which already holds the pixels from before the frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/cell_log.hpp"
#include "decode/targets/damage.hpp"
#include "format/samples.hpp"

namespace corvane {

class UndoPicture {
public:
    explicit UndoPicture(std::span<std::uint8_t> bytes) : log_(bytes) {}

    void open(const FrameContext& ctx, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        log_.open(ctx, width, height, byte_count, 8 * 8 * 3);
    }

    // A positioned block's cell rows are loaded while the block is decoded (cell_log.hpp).
    void positioned(std::uint64_t x, std::uint64_t y) const {
        if (log_.inside(x, y)) log_.prefetch_rows(log_.cell_at(x, y));
    }

    // The block is decoded into a buffer of the target's own; the slot that saving its cell
    // will take is loaded meanwhile.
    MacroblockSamples samples() {
        log_.next_slot();
        return samples_;
    }

    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) {
        const std::uint64_t index = log_.cell_at(x, y);
        if (std::uint8_t* slot = log_.first_write(index)) [[likely]] {
            save_and_place(ctx, index, slot);
            return;
        }
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, log_.picture());
    }

    // After a frame that decoded: its pixels are in place already.
    void commit() noexcept {}

    // After a frame that failed: puts back the cells it wrote.
    void abandon() noexcept {
        log_.each([&](std::uint64_t index, ConstMacroblockSamples saved, std::uint64_t) {
            const CellLog::CellArea a = log_.area_of(index);
            copy_cell(a, saved.data(), slot_stride(a), log_.cell_start(a), log_.stride());
        });
    }

    std::vector<Rect> damage() const { return log_.damage(); }

private:
    // A saved cell's rows lie in its slot without gaps.
    static std::size_t slot_stride(const CellLog::CellArea& a) {
        return static_cast<std::size_t>(3 * a.cols);
    }

    // Saves the old rows of a cell into its slot, gapless, and places the block: for a whole
    // cell through the kernel set's place_save_444, which does both in one call, else (a cell
    // cut by the picture's edge) by copying the rows and then placing.
    void save_and_place(const FrameContext& ctx, std::uint64_t index, std::uint8_t* slot) {
        const CellLog::CellArea a = log_.area_of(index);
        std::uint8_t* cell = log_.cell_start(a);
        if (a.rows == 8 && a.cols == 8) {
            ctx.kernels.place_save_444(samples_.data(), cell, log_.stride(), slot);
            return;
        }
        copy_cell(a, cell, log_.stride(), slot, slot_stride(a));
        convert_and_place(ctx.mode, ctx.kernels, samples_, a.col0 / 8, a.row0 / 8, log_.picture());
    }

    // The rows of a cell from `src` to `dst`, rows src_stride and dst_stride bytes apart:
    // between the picture and a slot (gapless), either way. A whole cell (8 rows of 24 bytes)
    // copies in constant sizes, a few vector moves each.
    static void copy_cell(const CellLog::CellArea& a, const std::uint8_t* src,
                          std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride) {
        if (a.rows == 8 && a.cols == 8) {
            for (int r = 0; r < 8; ++r, src += src_stride, dst += dst_stride)
                std::memcpy(dst, src, 24);
            return;
        }
        const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
        for (std::uint64_t r = 0; r < a.rows; ++r, src += src_stride, dst += dst_stride)
            std::memcpy(dst, src, row_bytes);
    }

    CellLog log_;
    MacroblockSampleBuffer samples_;  // the block being decoded
};

}  // namespace corvane
