// The in-place target of 4:2:0 frames: staged (see target.hpp for the interface).
//
// Each block is decoded right into the slot of its cell (cell_log.hpp), 384 bytes of samples
// in the layout of the mode, and the frame is placed only once it has decoded (commit), in one
// pass; a failing frame leaves the picture untouched. A slot is half the size of the pixels
// it becomes (384 bytes for 768), and a whole 1920x1080 frame's slots (3.1 MB) stay in a
// 4 MiB second-level cache until the commit reads them. A cell written again keeps its first
// slot, which gets the new samples: a placement writes every pixel of its cell, so only the
// last write shows.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/cell_log.hpp"
#include "decode/targets/damage.hpp"
#include "format/samples.hpp"

namespace corvane {

class StagedPicture {
public:
    explicit StagedPicture(std::span<std::uint8_t> bytes) : log_(bytes) {}

    void open(const FrameContext& ctx, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        ctx_.emplace(ctx);
        log_.open(ctx, width, height, byte_count, sample_bytes(ctx.mode));
    }

    MacroblockSamples samples() { return log_.next_slot(); }

    void place(const FrameContext&, std::uint64_t x, std::uint64_t y) {
        const std::uint64_t index = log_.cell_at(x, y);
        if (log_.first_write(index)) [[likely]]
            return;
        std::memcpy(log_.slot_of(index), log_.pending_slot().data(), log_.slot_size());
    }

    // After a frame that decoded: places the staged cells. Cannot fail: nothing is allocated
    // or checked here.
    void commit() noexcept {
        const std::uint64_t wide = log_.cells_wide();
        log_.each([&](std::uint64_t index, ConstMacroblockSamples samples, std::uint64_t next) {
            // The rows of a cell that does not follow this one in its row.
            if (next != index + 1 && next != index) log_.prefetch_rows(next);
            convert_and_place(ctx_->mode, ctx_->kernels, samples, index % wide, index / wide,
                              log_.picture());
        });
    }

    // After a frame that failed: nothing reached the picture.
    void abandon() noexcept {}

    std::vector<Rect> damage() const { return log_.damage(); }

private:
    CellLog log_;
    std::optional<FrameContext> ctx_;  // of the frame, from open()
};

}  // namespace corvane
