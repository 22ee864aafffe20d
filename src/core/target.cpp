/*
 * Recycles fixed-size byte chunks through one mutex-guarded, process-wide stack; a taken chunk
 * belongs to its caller until given back.
 */
#include "target.hpp"

namespace corvane {

StagingChunkPool& StagingChunkPool::shared() {
    static StagingChunkPool* const cache = new StagingChunkPool;
    return *cache;
}

std::unique_ptr<std::uint8_t[]> StagingChunkPool::take() {
    const std::lock_guard lock(mutex_);
    // Callers must write before reading: a new chunk is uninitialised, a reused one keeps its old
    // bytes.
    if (chunks_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kStagingChunk]);
    auto chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
}

void StagingChunkPool::give_back(std::unique_ptr<std::uint8_t[]> chunk) noexcept {
    // The room was reserved up front, so keeping a chunk never allocates.
    const std::lock_guard lock(mutex_);
    // When the pool is full, the chunk stays in the parameter and is freed with it.
    if (chunks_.size() < kStagingKept / kStagingChunk && chunks_.size() < chunks_.capacity())
        chunks_.push_back(std::move(chunk));
}

}  // namespace corvane
