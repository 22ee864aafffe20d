// Picture targets: where the frame driver writes a frame's pixels.
//
// A target has
//   void open(const FrameContext& ctx, uint64 width, uint64 height, uint64 byte_count)
//       once, after the header checks, with the frame's context (whose tables and kernels
//       outlive the frame); byte_count = 3 * width * height, checked to fit in 63 bits;
//   span<uint8, 768> samples(uint64 x, uint64 y, bool positioned)
//       before each block, at grid position (x, y) (any position, also one outside the
//       picture; `positioned` when the block gave it explicitly): where the block is to be
//       decoded (the SampleBuffer layout of the mode), valid until the next call; the
//       target may start loading what taking that block will touch;
//   void place(const FrameContext& ctx, uint64 x, uint64 y)
//       takes the block just decoded into samples() at grid position (x, y), to be placed
//       as convert_and_place places it; only for blocks whose area meets the picture, so
//       x * cell < width and y * cell < height.
// FreshPicture writes into a new zero-filled picture and keeps no record. InPlacePicture
// changes a caller's picture all or nothing, recording what it wrote (damage); after the
// driver, it is told whether the frame decoded (commit) or not (abandon).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/damage.hpp"
#include "format/errors.hpp"
#include "format/mode.hpp"
#include "format/samples.hpp"

namespace corvane {

// 3 * width * height, or nothing when it does not fit in a signed 64-bit number (no picture
// that large can exist). Checked by division, so no product wraps.
constexpr std::optional<std::uint64_t> picture_byte_count(std::uint64_t width,
                                                          std::uint64_t height) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (width == 0 || height == 0) return 0;
    if (width > kMax / 3 / height) return std::nullopt;
    return 3 * width * height;
}

// Supplies the output picture: `size` zero bytes that stay valid until the caller is done
// with them. Throws std::bad_alloc when they cannot be had. Called at most once per frame,
// and never for size 0.
class PictureAllocator {
public:
    virtual std::uint8_t* allocate(std::uint64_t size) = 0;

protected:
    ~PictureAllocator() = default;
};

class FreshPicture {
public:
    explicit FreshPicture(PictureAllocator& allocator) : allocator_(allocator) {}
    void open(const FrameContext&, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        picture_ = {{}, width, height};
        if (byte_count > 0)
            picture_.bytes = {allocator_.allocate(byte_count),
                              static_cast<std::size_t>(byte_count)};
    }
    MacroblockSamples samples(std::uint64_t, std::uint64_t, bool) { return samples_; }
    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) const {
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, picture_);
    }

private:
    PictureAllocator& allocator_;
    Picture picture_;
    MacroblockSampleBuffer samples_;
};

// Storage for the slots of in-place decoding (below): chunks of kSlotChunk bytes. The
// process keeps the chunks that frames gave back, up to kSlotsKept bytes in all, and hands
// them to the next frames: a viewer that applies frame after frame onto its picture keeps its
// slots in memory that is already mapped (and, for a frame of a few hundred blocks, still in
// the cache), instead of taking fresh pages (a page fault and a cleared page each) for every
// frame; without that reuse the slots of a whole 1920x1080 frame cost about 20 % of its time.
// kSlotsKept covers the slots of two whole 1920x1080 4:4:4 frames (32,400 slots of 192 bytes,
// 6.2 MB each) in flight at once, or four 4:2:0 ones (8,160 slots of 384 bytes, 3.1 MB); a
// larger frame takes the rest of its chunks fresh. Only chunks that frames have used are
// kept, so a process that only ever applies small updates keeps a few. One pool for the
// process rather than one per thread: a viewer with many threads keeps no more than one with
// two, and a thread-local cache with a destructor would need a C library newer than the one
// the wheels are built for. A mutex guards it; a frame takes and gives back its chunks once
// each, so a whole 1920x1080 4:4:4 frame locks it about 200 times.
inline constexpr std::size_t kSlotChunk = std::size_t{1} << 16;
inline constexpr std::size_t kSlotsKept = std::size_t{16} << 20;

class SlotChunkPool {
public:
    // The pool of the process; never destroyed, so that a thread still decoding while the
    // process exits finds it intact.
    static SlotChunkPool& shared();
    std::unique_ptr<std::uint8_t[]> take();
    void give_back(std::unique_ptr<std::uint8_t[]> chunk) noexcept;

private:
    SlotChunkPool() { chunks_.reserve(kSlotsKept / kSlotChunk); }
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

// Slots of a fixed size in chunks from the pool, numbered in the order they were added.
// Every slot has a whole sample buffer (768 bytes) of its chunk behind it, so that a block can
// be decoded into it and handed to the placement as one, although only the first slot_size
// bytes of it are the slot's own: a decoder writes, and a placement reads, no further than
// the layout of the mode (384 bytes in 4:2:0, the size of a staged slot).
class CellSlots {
public:
    static constexpr std::size_t kView = 768;

    CellSlots() = default;
    CellSlots(const CellSlots&) = delete;
    CellSlots& operator=(const CellSlots&) = delete;
    ~CellSlots() {
        for (auto& c : chunks_) pool_->give_back(std::move(c));
    }

    // Before the first add. Slots k * slot_size of a chunk for k < per_chunk, the last one
    // ending at (per_chunk - 1) * slot_size + 768 <= kSlotChunk: 169 slots of 384 bytes,
    // 338 of 192.
    void set_slot_size(std::size_t slot_size) {
        slot_size_ = slot_size;
        per_chunk_ = (kSlotChunk - kView) / slot_size + 1;
    }
    std::size_t size() const { return count_; }
    std::size_t slot_size() const { return slot_size_; }

    // The slot that the next add() makes, with the view behind it: taking a new chunk when
    // the last one is full (throws std::bad_alloc when none can be had). Kept as a pointer
    // and the room left in its chunk, so that the one or two calls per block need no
    // division (a 64-bit one costs more than the rest of the bookkeeping of a block).
    std::span<std::uint8_t, kView> next() {
        if (room_ == 0) {
            if (!pool_) pool_ = &SlotChunkPool::shared();
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back(pool_->take());
            next_ = chunks_.back().get();
            room_ = per_chunk_;
        }
        return std::span<std::uint8_t, kView>(next_, kView);
    }
    // Makes the slot of next() the last one; after a call of next().
    void add() {
        next_ += slot_size_;
        --room_;
        ++count_;
    }
    std::uint8_t* slot(std::size_t k) const {
        return chunks_[k / per_chunk_].get() + (k % per_chunk_) * slot_size_;
    }

    // Calls visit(k, view) for the slots k = 0 .. size() - 1 in order.
    template <typename Visit>
    void each(Visit&& visit) const {
        std::size_t k = 0;
        for (const auto& chunk : chunks_)
            for (std::size_t i = 0; i < per_chunk_ && k < count_; ++i, ++k)
                visit(k, std::span<const std::uint8_t, kView>(chunk.get() + i * slot_size_, kView));
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::size_t slot_size_ = 0, per_chunk_ = 0, count_ = 0;
    std::uint8_t* next_ = nullptr;   // the slot of next(), in the last chunk
    std::size_t room_ = 0;           // slots left in the last chunk, next_'s included
    SlotChunkPool* pool_ = nullptr;  // set with the first chunk
};

// Decodes onto a caller's picture all or nothing, recording the cells that the frame writes
// (damage). Cells are kept one slot each, in the order they are first written, in one of
// two ways:
//  - 4:2:0, staged: a slot holds the cell's samples, the frame is placed only once it has
//    decoded (commit), and a failing frame leaves the picture untouched. A slot is half the
//    size of the pixels it becomes (384 bytes for 768), and a whole 1920x1080 frame's
//    slots (3.1 MB) stay in a 4 MiB second-level cache until the commit reads them.
//  - 4:4:4, undone: a slot holds the cell's old pixels, saved the first time a block writes
//    the cell, which is then written in place; a failing frame is put back (abandon). A
//    sample slot would be as large as the pixels (192 bytes), and a whole frame's 6.2 MB of
//    them would be read back from memory by the commit, in a pass of its own (measured: a
//    whole 1920x1080 4:4:4 frame 5-7 % slower staged than undone); the old pixels are read
//    anyway by the placement's stores, and saving them overlaps with the decoding.
// A cell written again keeps its first slot: a staged one gets the new samples (a placement
// writes every pixel of its cell, so only the last write shows), an undone one already holds
// the pixels from before the frame.
class InPlacePicture {
public:
    explicit InPlacePicture(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    void open(const FrameContext& ctx, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        if (byte_count != bytes_.size()) fault("picture size does not match its sides");
        picture_ = {bytes_, width, height};
        ctx_.emplace(ctx);
        cell_ = macroblock_size(ctx.mode);
        staged_ = ctx.mode == SubsamplingMode::Yuv420;
        slots_.set_slot_size(staged_ ? 6 * 64 : 8 * 8 * 3);
        if (byte_count == 0) return;
        cells_wide_ = (width - 1) / cell_ + 1;
        cells_high_ = (height - 1) / cell_ + 1;
        // One bit per cell, from calloc: the pages of a large bitmap are mapped lazily, so
        // only those of touched cells cost anything. A cell holds at least 64 bytes of
        // picture, so the bitmap is below 1/500 of it.
        const std::uint64_t words = (cells_wide_ * cells_high_ + 63) / 64;
        bitmap_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
        if (!bitmap_) throw std::bad_alloc();
    }

    // Staged, a block is decoded right into the next free slot, which place() then keeps;
    // undone, into a buffer of the target's own. Loaded now, so that the misses overlap with
    // the block's entropy decoding and transforms (about 0.6 us for a typical 4:2:0
    // macroblock, several memory latencies):
    //  - the next slot, whose stores would otherwise each wait for a read of their line
    //    first; about 5 % of a whole frame's time without this;
    //  - undone, the cell's rows, for a block at an explicit position only. Blocks in raster
    //    order walk the rows of cells left to right, which the hardware prefetchers follow,
    //    and 16 more prefetches per block would only compete with theirs; a positioned block
    //    jumps, and in a wide picture each of its rows lies in a page of its own (a row of
    //    1920 pixels is 5,760 bytes), so this also takes the page walks off the critical
    //    path. Staged cells get the same at the commit.
    MacroblockSamples samples(std::uint64_t x, std::uint64_t y, bool positioned) {
        const MacroblockSamples slot = slots_.next();
#if defined(__GNUC__)
        for (std::size_t k = 0; k < slots_.slot_size(); k += 64)
            __builtin_prefetch(slot.data() + k, 1);
        if (!staged_ && positioned && x < cells_wide_ && y < cells_high_)
            prefetch_rows(y * cells_wide_ + x);
#else
        (void)x;
        (void)y;
        (void)positioned;
#endif
        return staged_ ? slot : MacroblockSamples(samples_);
    }

    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) {
        if (x >= cells_wide_ || y >= cells_high_) [[unlikely]]
            fault("cell outside the picture");
        const std::uint64_t index = y * cells_wide_ + x;
        std::uint64_t& word = bitmap_.get()[index >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (index & 63);
        if (!(word & bit)) [[likely]] {
            // Recorded before anything of the cell is written: after a failure here nothing
            // of it has changed, and every recorded cell has its slot.
            std::uint8_t* slot = slots_.next().data();
            cells_.push_back(index);
            slots_.add();
            word |= bit;
            if (!slot_of_.empty()) slot_of_[index] = cells_.size() - 1;
            if (!staged_) save_and_place(ctx, index, slot);
            return;
        }
        // A cell written before: staged, the new samples replace those of its slot; undone,
        // its slot holds the pixels from before the frame already.
        if (staged_) {
            std::memcpy(slots_.slot(slot_number(index)), slots_.next().data(), slots_.slot_size());
            return;
        }
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, picture_);
    }

    // After a frame that decoded: places the staged cells. Cannot fail: nothing is allocated
    // or checked here.
    void commit() noexcept {
        if (!staged_) return;
        slots_.each([&](std::size_t k, ConstMacroblockSamples samples) {
            const std::uint64_t index = cells_[k];
#if defined(__GNUC__)
            // The rows of a cell that does not follow this one in its row (see samples()).
            if (k + 1 < cells_.size() && cells_[k + 1] != index + 1) prefetch_rows(cells_[k + 1]);
#endif
            convert_and_place(ctx_->mode, ctx_->kernels, samples, index % cells_wide_, index / cells_wide_, picture_);
        });
    }

    // After a frame that failed: puts back the undone cells.
    void abandon() noexcept {
        if (staged_) return;
        slots_.each([&](std::size_t k, ConstMacroblockSamples saved) {
            const CellArea a = area_of(cells_[k]);
            copy_cell(a, saved.data(), slot_stride(a), cell_start(a), stride());
        });
    }

    // The written area in canonical form (damage.hpp).
    std::vector<Rect> damage() const {
        // Blocks in raster order touch their cells in order already.
        if (std::is_sorted(cells_.begin(), cells_.end()))
            return damage_rectangles(cells_, cells_wide_, cell_, picture_.width, picture_.height);
        std::vector<std::uint64_t> sorted = cells_;
        std::sort(sorted.begin(), sorted.end());
        return damage_rectangles(sorted, cells_wide_, cell_, picture_.width, picture_.height);
    }

private:
    struct CellArea {
        std::uint64_t row0, col0, rows, cols;
    };

    CellArea area_of(std::uint64_t index) const {
        const std::uint64_t col0 = index % cells_wide_ * cell_, row0 = index / cells_wide_ * cell_;
        return {row0, col0, std::min(cell_, picture_.height - row0),
                std::min(cell_, picture_.width - col0)};
    }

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

    std::size_t stride() const { return static_cast<std::size_t>(3 * picture_.width); }
    std::uint8_t* cell_start(const CellArea& a) const {
        return bytes_.data() + 3 * (a.row0 * picture_.width + a.col0);
    }
    // An undone cell's rows lie in its slot without gaps.
    static std::size_t slot_stride(const CellArea& a) {
        return static_cast<std::size_t>(3 * a.cols);
    }

    // Saves the old rows of an undone cell into its slot, gapless, and places the block: for
    // a whole cell through the kernel set's place_save_444, which does both in one call,
    // else (a cell cut by the picture's edge) by copying the rows and then placing.
    void save_and_place(const FrameContext& ctx, std::uint64_t index, std::uint8_t* slot) {
        const CellArea a = area_of(index);
        std::uint8_t* cell = cell_start(a);
        if (a.rows == 8 && a.cols == 8) {
            ctx.kernels.place_save_444(samples_.data(), cell, stride(), slot);
            return;
        }
        copy_cell(a, cell, stride(), slot, slot_stride(a));
        convert_and_place(ctx.mode, ctx.kernels, samples_, a.col0 / 8, a.row0 / 8, picture_);
    }

    // The rows of a cell from `src` to `dst`, rows src_stride and dst_stride bytes apart:
    // between the picture and a slot (gapless), either way. A whole 4:4:4 cell (8 rows of 24
    // bytes) copies in constant sizes, a few vector moves each.
    static void copy_cell(const CellArea& a, const std::uint8_t* src, std::size_t src_stride,
                          std::uint8_t* dst, std::size_t dst_stride) {
        if (a.rows == 8 && a.cols == 8) {
            for (int r = 0; r < 8; ++r, src += src_stride, dst += dst_stride)
                std::memcpy(dst, src, 24);
            return;
        }
        const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
        for (std::uint64_t r = 0; r < a.rows; ++r, src += src_stride, dst += dst_stride)
            std::memcpy(dst, src, row_bytes);
    }

    // The slot of a staged cell written before. Frames rarely write a cell twice, so the map
    // from cells to slots is made only then: 8 bytes a cell, 1/96 of the picture (4:2:0).
    std::size_t slot_number(std::uint64_t index) {
        if (slot_of_.empty()) {
            slot_of_.assign(static_cast<std::size_t>(cells_wide_ * cells_high_), 0);
            for (std::size_t k = 0; k < cells_.size(); ++k) slot_of_[cells_[k]] = k;
        }
        return static_cast<std::size_t>(slot_of_[index]);
    }

    struct FreeDeleter {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };

    std::span<std::uint8_t> bytes_;
    Picture picture_;
    std::optional<FrameContext> ctx_;  // of the frame, from open()
    bool staged_ = true;
    std::uint64_t cell_ = 16;
    std::uint64_t cells_wide_ = 0;
    std::uint64_t cells_high_ = 0;
    std::unique_ptr<std::uint64_t, FreeDeleter> bitmap_;
    std::vector<std::uint64_t> cells_;  // the written cells, y * cells_wide + x, slot order
    std::vector<std::uint64_t> slot_of_;
    CellSlots slots_;
    MacroblockSampleBuffer samples_;  // undone: the block being decoded
};

}  // namespace corvane
