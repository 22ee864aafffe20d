// What the two in-place targets share (staged.hpp, undo.hpp): the picture they change, the
// cells a frame writes, each once in the order it is first written with a slot of its own
// (slot_pool.hpp), and the damage those cells make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/cell_grid.hpp"
#include "decode/targets/damage.hpp"
#include "decode/targets/slot_pool.hpp"
#include "format/errors.hpp"
#include "format/mode.hpp"
#include "format/samples.hpp"

namespace corvane {

class CellLog {
public:
    explicit CellLog(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    // From the target's open(): the picture's sides, its mode's cell, and the size of a slot.
    void open(const FrameContext& ctx, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count, std::size_t slot_size) {
        if (byte_count != bytes_.size()) fault("picture size does not match its sides");
        picture_ = {bytes_, width, height};
        slots_.set_slot_size(slot_size);
        grid_.open(macroblock_size(ctx.mode), width, height);
    }

    // The slot that the next new cell takes, loaded now: its stores would otherwise each
    // wait for a read of their line first (see docs/performance.md).
    MacroblockSamples next_slot() {
        const MacroblockSamples slot = slots_.next();
#if defined(__GNUC__)
        for (std::size_t k = 0; k < slots_.slot_size(); k += 64)
            __builtin_prefetch(slot.data() + k, 1);
#endif
        return slot;
    }

    // The slot of next_slot() again, without loading it.
    MacroblockSamples pending_slot() { return slots_.next(); }

    // The cell at grid position (x, y), which the driver gives only where the block meets
    // the picture.
    std::uint64_t cell_at(std::uint64_t x, std::uint64_t y) const {
        if (!inside(x, y)) [[unlikely]]
            fault("cell outside the picture");
        return y * grid_.wide() + x;
    }
    bool inside(std::uint64_t x, std::uint64_t y) const {
        return x < grid_.wide() && y < grid_.high();
    }

    // Records `index` when the frame writes it for the first time and returns its slot (the
    // one next_slot() gave); nullptr for a cell written before. Recorded before anything of
    // the cell is written: after a failure later nothing of it has changed, and every
    // recorded cell has its slot.
    std::uint8_t* first_write(std::uint64_t index) {
        if (grid_.written(index)) return nullptr;
        std::uint8_t* slot = slots_.next().data();
        cells_.push_back(index);
        slots_.add();
        grid_.mark(index);
        if (!slot_of_.empty()) slot_of_[index] = cells_.size() - 1;
        return slot;
    }

    // The slot of a cell written before. Frames rarely write a cell twice, so the map from
    // cells to slots is made only then: 8 bytes a cell, 1/96 of the picture (4:2:0).
    std::uint8_t* slot_of(std::uint64_t index) {
        if (slot_of_.empty()) {
            slot_of_.assign(static_cast<std::size_t>(grid_.wide() * grid_.high()), 0);
            for (std::size_t k = 0; k < cells_.size(); ++k) slot_of_[cells_[k]] = k;
        }
        return slots_.slot(static_cast<std::size_t>(slot_of_[index]));
    }
    std::size_t slot_size() const { return slots_.slot_size(); }

    // Calls visit(cell index, slot, next cell index or nothing) for the recorded cells in
    // the order they were first written.
    template <typename Visit>
    void each(Visit&& visit) const {
        slots_.each([&](std::size_t k, ConstMacroblockSamples slot) {
            visit(cells_[k], slot, k + 1 < cells_.size() ? cells_[k + 1] : cells_[k]);
        });
    }

    // The written area in canonical form (damage.hpp).
    std::vector<Rect> damage() const {
        // Blocks in raster order touch their cells in order already.
        if (std::is_sorted(cells_.begin(), cells_.end()))
            return damage_rectangles(cells_, grid_.wide(), grid_.cell(), picture_.width,
                                     picture_.height);
        std::vector<std::uint64_t> sorted = cells_;
        std::sort(sorted.begin(), sorted.end());
        return damage_rectangles(sorted, grid_.wide(), grid_.cell(), picture_.width,
                                 picture_.height);
    }

    // A cell's pixels: rows, columns, and where they start in the picture.
    using CellArea = CellGrid::Area;
    CellArea area_of(std::uint64_t index) const { return grid_.area_of(index); }
    std::uint8_t* cell_start(const CellArea& a) const {
        return bytes_.data() + 3 * (a.row0 * picture_.width + a.col0);
    }
    std::size_t stride() const { return static_cast<std::size_t>(3 * picture_.width); }
    const Picture& picture() const { return picture_; }
    std::uint64_t cells_wide() const { return grid_.wide(); }

    // Starts loading a cell's rows. Blocks in raster order walk the rows of cells left to
    // right, which the hardware prefetchers follow; a block out of that order jumps, and in a
    // wide picture each of its rows lies in a page of its own (a row of 1920 pixels is 5,760
    // bytes), so this also takes the page walks off the critical path.
    void prefetch_rows(std::uint64_t index) const {
#if defined(__GNUC__)
        const CellArea a = area_of(index);
        const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
        const std::uint8_t* row = cell_start(a);
        for (std::uint64_t r = 0; r < a.rows; ++r, row += stride()) {
            __builtin_prefetch(row, 1);
            __builtin_prefetch(row + row_bytes - 1, 1);
        }
#else
        (void)index;
#endif
    }

private:
    std::span<std::uint8_t> bytes_;
    Picture picture_;
    CellGrid grid_;
    std::vector<std::uint64_t> cells_;  // the written cells, y * cells_wide + x, slot order
    std::vector<std::uint64_t> slot_of_;
    CellSlots slots_;
};

}  // namespace corvane
