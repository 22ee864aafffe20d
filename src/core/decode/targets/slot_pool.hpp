// Slots for the cells of in-place decoding, in chunks that a process-wide pool keeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "format/samples.hpp"

namespace corvane {

// Storage for the slots of in-place decoding (staged.hpp, undo.hpp): chunks of kSlotChunk
// bytes. The process keeps the chunks that frames gave back, up to kSlotsKept bytes in all,
// and hands them to the next frames: a viewer that applies frame after frame onto its
// picture keeps its slots in memory that is already mapped (and, for a frame of a few
// hundred blocks, still in the cache), instead of taking fresh pages (a page fault and a
// cleared page each) for every frame, a cost docs/performance.md measures.
// kSlotsKept covers the slots of two whole 1920x1080 4:4:4 frames (32,400 slots of 192 bytes,
// 6.2 MB each) in flight at once, or four 4:2:0 ones (8,160 slots of 384 bytes, 3.1 MB); a
// larger frame takes the rest of its chunks fresh. Only chunks that frames have used are
// kept, so a process that only ever applies small updates keeps a few.
//
// One pool for the process, its chunks on kShelves shelves, each behind a mutex of its own.
// A thread gives its chunks back to its shelf and takes from it first (from the others only
// when its own is empty): a chunk that one thread's frame has just written and read is in
// that core's cache, and handed to a frame on another core every line of it would move
// between the cores' caches before the new frame could write it (what that costs two threads
// applying whole frames is in docs/performance.md). The cap is on the pool, not on a shelf,
// so a viewer with many threads keeps no more than one with two. A thread's shelf is a
// number it draws once, kept in a thread-local integer: a thread-local object with a
// destructor would need a C library newer than the one the wheels are built for, and a
// thread that ends leaves its chunks on its shelf for the threads after it.
inline constexpr std::size_t kSlotChunk = std::size_t{1} << 16;
inline constexpr std::size_t kSlotsKept = std::size_t{16} << 20;

// Chunks start on a cache line, and the slots (384 and 192 bytes, multiples of 64) with them,
// so that a block's 64 samples are one line: from the allocator's 16-byte alignment every
// block's stores and loads would straddle two lines.
inline constexpr std::size_t kSlotChunkAlign = 64;
struct SlotChunkDelete {
    void operator()(std::uint8_t* p) const noexcept {
        ::operator delete[](p, std::align_val_t{kSlotChunkAlign});
    }
};
using SlotChunk = std::unique_ptr<std::uint8_t[], SlotChunkDelete>;

class SlotChunkPool {
public:
    static constexpr std::size_t kShelves = 8;

    // The pool of the process; never destroyed, so that a thread still decoding while the
    // process exits finds it intact.
    static SlotChunkPool& shared();
    SlotChunk take();
    void give_back(SlotChunk chunk) noexcept;

private:
    SlotChunkPool();
    struct Shelf {
        std::mutex mutex;
        std::vector<SlotChunk> chunks;  // room for the whole cap
    };
    static std::size_t my_shelf();
    SlotChunk take_from(Shelf& shelf);

    Shelf shelves_[kShelves];
    std::atomic<std::size_t> kept_{0};  // chunks on all shelves; at most kSlotsKept / kSlotChunk
};

// Slots of a fixed size in chunks from the pool, numbered in the order they were added.
// Every slot has a whole sample buffer (768 bytes) of its chunk behind it, so that a block can
// be decoded into it and handed to the placement as one, although only the first slot_size
// bytes of it are the slot's own: a decoder writes, and a placement reads, no further than
// the layout of the mode (384 bytes in 4:2:0, the size of a staged slot).
class CellSlots {
public:
    static constexpr std::size_t kView = kMacroblockSampleBytes;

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
    std::vector<SlotChunk> chunks_;
    std::size_t slot_size_ = 0, per_chunk_ = 0, count_ = 0;
    std::uint8_t* next_ = nullptr;   // the slot of next(), in the last chunk
    std::size_t room_ = 0;           // slots left in the last chunk, next_'s included
    SlotChunkPool* pool_ = nullptr;  // set with the first chunk
};

}  // namespace corvane
