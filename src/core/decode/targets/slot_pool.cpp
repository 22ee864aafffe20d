#include "decode/targets/slot_pool.hpp"

namespace corvane {

namespace {

constexpr std::size_t kChunksKept = kSlotsKept / kSlotChunk;

}  // namespace

SlotChunkPool::SlotChunkPool() {
    for (Shelf& shelf : shelves_) shelf.chunks.reserve(kChunksKept);
}

SlotChunkPool& SlotChunkPool::shared() {
    static SlotChunkPool* const cache = new SlotChunkPool;
    return *cache;
}

std::size_t SlotChunkPool::my_shelf() {
    // Drawn in turn, so that the first kShelves threads each have a shelf of their own.
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t shelf = kShelves;
    if (shelf == kShelves) shelf = next.fetch_add(1, std::memory_order_relaxed) % kShelves;
    return shelf;
}

SlotChunk SlotChunkPool::take_from(Shelf& shelf) {
    const std::lock_guard lock(shelf.mutex);
    if (shelf.chunks.empty()) return nullptr;
    auto chunk = std::move(shelf.chunks.back());
    shelf.chunks.pop_back();
    kept_.fetch_sub(1, std::memory_order_relaxed);
    return chunk;
}

SlotChunk SlotChunkPool::take() {
    const std::size_t own = my_shelf();
    for (std::size_t k = 0; k < kShelves; ++k) {
        if (k > 0 && kept_.load(std::memory_order_relaxed) == 0) break;
        if (auto chunk = take_from(shelves_[(own + k) % kShelves])) return chunk;
    }
    return SlotChunk(static_cast<std::uint8_t*>(
        ::operator new[](kSlotChunk, std::align_val_t{kSlotChunkAlign})));
}

void SlotChunkPool::give_back(SlotChunk chunk) noexcept {
    // Every shelf has room for the whole cap, reserved up front, so keeping a chunk never
    // allocates; the count is raised before the chunk is shelved, so that the pool never
    // holds more than the cap.
    if (kept_.fetch_add(1, std::memory_order_relaxed) >= kChunksKept) {
        kept_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    Shelf& shelf = shelves_[my_shelf()];
    const std::lock_guard lock(shelf.mutex);
    shelf.chunks.push_back(std::move(chunk));
}

}  // namespace corvane
