// The grid of cells (one a macroblock) over a picture, with one bit per cell for the cells a
// frame has written: what the new picture of decode_frame (fresh.hpp) and the in-place
// targets (cell_log.hpp) both keep.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace corvane {

class CellGrid {
public:
    // A cell's pixels: its first row and column, and how many of each lie in the picture.
    struct Area {
        std::uint64_t row0, col0, rows, cols;
    };

    // For a picture of width x height pixels (none when either is 0) in cells of cell x cell.
    void open(std::uint64_t cell, std::uint64_t width, std::uint64_t height) {
        cell_ = cell;
        width_ = width;
        height_ = height;
        if (width == 0 || height == 0) return;
        wide_ = (width - 1) / cell + 1;
        high_ = (height - 1) / cell + 1;
        // From calloc: the pages of a large bitmap are mapped lazily, so only those of
        // touched cells cost anything. A cell holds at least 64 bytes of picture, so the
        // bitmap is below 1/500 of it.
        const std::uint64_t words = (wide_ * high_ + 63) / 64;
        bitmap_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
        if (!bitmap_) throw std::bad_alloc();
    }

    std::uint64_t cell() const { return cell_; }
    std::uint64_t wide() const { return wide_; }
    std::uint64_t high() const { return high_; }

    bool written(std::uint64_t index) const {
        return (bitmap_.get()[index >> 6] >> (index & 63)) & 1;
    }
    // Marks the cell written; true when it was not before.
    bool mark(std::uint64_t index) {
        std::uint64_t& word = bitmap_.get()[index >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (index & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    // 64 cells from `index` (a multiple of 64) at once: all ones when every one is written.
    std::uint64_t word_at(std::uint64_t index) const { return bitmap_.get()[index >> 6]; }

    Area area_of(std::uint64_t index) const {
        const std::uint64_t col0 = index % wide_ * cell_, row0 = index / wide_ * cell_;
        return {row0, col0, std::min(cell_, height_ - row0), std::min(cell_, width_ - col0)};
    }

private:
    struct FreeDeleter {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };

    std::uint64_t cell_ = 16;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t wide_ = 0;
    std::uint64_t high_ = 0;
    std::unique_ptr<std::uint64_t, FreeDeleter> bitmap_;
};

}  // namespace corvane
