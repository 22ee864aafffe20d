#include "target.hpp"

namespace corvane {
namespace {

struct UndoChunkCache {
    UndoChunkCache() { chunks.reserve(kUndoKept / kUndoChunk); }
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
};

UndoChunkCache& cache() {
    thread_local UndoChunkCache c;
    return c;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> take_undo_chunk() {
    auto& chunks = cache().chunks;
    if (chunks.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kUndoChunk]);
    auto chunk = std::move(chunks.back());
    chunks.pop_back();
    return chunk;
}

void give_back_undo_chunk(std::unique_ptr<std::uint8_t[]> chunk) noexcept {
    auto& chunks = cache().chunks;
    // The capacity was reserved up front, so keeping a chunk never allocates.
    if (chunks.size() < chunks.capacity()) chunks.push_back(std::move(chunk));
}

}  // namespace corvane
