#include "target.hpp"

namespace corvane {

UndoChunkCache& UndoChunkCache::shared() {
    static UndoChunkCache* const cache = new UndoChunkCache;
    return *cache;
}

std::unique_ptr<std::uint8_t[]> UndoChunkCache::take() {
    const std::lock_guard lock(mutex_);
    if (chunks_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kUndoChunk]);
    auto chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
}

void UndoChunkCache::give_back(std::unique_ptr<std::uint8_t[]> chunk) noexcept {
    // The room was reserved up front, so keeping a chunk never allocates.
    const std::lock_guard lock(mutex_);
    if (chunks_.size() < kUndoKept / kUndoChunk && chunks_.size() < chunks_.capacity())
        chunks_.push_back(std::move(chunk));
}

}  // namespace corvane
