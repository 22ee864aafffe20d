/*
 * Recycles slot chunks last in, first out, and falls back to the heap when none is kept.
 */
#include "decode/targets/slot_pool.hpp"

namespace corvane {

SlotChunkPool& SlotChunkPool::shared() {
    static SlotChunkPool* const cache = new SlotChunkPool;
    return *cache;
}

std::unique_ptr<std::uint8_t[]> SlotChunkPool::take() {
    const std::lock_guard lock(mutex_);
    // The bytes start uninitialised, and a reused chunk still holds old ones: write before
    // reading.
    if (chunks_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kSlotChunk]);
    auto chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
}

void SlotChunkPool::give_back(std::unique_ptr<std::uint8_t[]> chunk) noexcept {
    // The room was reserved up front, so keeping a chunk never allocates.
    const std::lock_guard lock(mutex_);
    // Keeps at most 16 MiB / 64 KiB = 256 chunks; a surplus one is freed with the parameter.
    if (chunks_.size() < kSlotsKept / kSlotChunk && chunks_.size() < chunks_.capacity())
        chunks_.push_back(std::move(chunk));
}

}  // namespace corvane
