// Picture targets: where the frame driver writes a frame's pixels.
//
// A target has
//   void open(SubsamplingMode mode, uint64 width, uint64 height, uint64 byte_count)
//       once, after the header checks; byte_count = 3 * width * height, checked to fit in
//       63 bits;
//   void prefetch(uint64 x, uint64 y, bool positioned)
//       a hint, before the block at grid position (x, y) is decoded (any position, also
//       one outside the picture; `positioned` when the block gave it explicitly): the
//       target may start loading what placing that block will touch;
//   void place(const FrameContext& ctx, span<const uint8, 768> samples, uint64 x, uint64 y)
//       places the decoded block at grid position (x, y) as convert_and_place does, doing
//       first whatever the target keeps for a write there; only for blocks whose area
//       meets the picture, so x * cell < width and y * cell < height;
//   void restore() noexcept
//       after an error: undoes whatever the target promises to undo.
// FreshPicture writes into a new zero-filled picture and keeps no record. InPlacePicture
// writes into a caller's picture, saving the old bytes of each cell the first time a block
// touches it, so that it can put them back (restore) or tell what changed (damage).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "colour.hpp"
#include "damage.hpp"
#include "errors.hpp"
#include "mode.hpp"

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
    void open(SubsamplingMode, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        picture_ = {{}, width, height};
        if (byte_count > 0)
            picture_.bytes = {allocator_.allocate(byte_count),
                              static_cast<std::size_t>(byte_count)};
    }
    void prefetch(std::uint64_t, std::uint64_t, bool) const {}
    void place(const FrameContext& ctx, std::span<const std::uint8_t, 768> samples, std::uint64_t x,
               std::uint64_t y) const {
        convert_and_place(ctx, samples, x, y, picture_);
    }
    void restore() noexcept {}

private:
    PictureAllocator& allocator_;
    Picture picture_;
};

// Storage for undo logs: chunks of kUndoChunk bytes. The process keeps the chunks that logs
// gave back, up to kUndoKept bytes in all, and hands them to the next logs: a viewer that
// applies frame after frame onto its picture saves into memory that is already mapped,
// instead of taking fresh pages (a page fault and a cleared page each) for every frame;
// without it the log of a whole 1920x1080 frame cost about 20 % of the frame's time.
// kUndoKept covers the logs of two whole 1920x1080 frames (6.2 MB each) in flight at once,
// or one up to 2560x1920; a larger log takes the rest of its chunks fresh. Only chunks that
// logs have used are kept, so a process that only ever applies small updates keeps a few.
// One pool for the process rather than one per thread: a viewer with many threads keeps no
// more than one with two, and a thread-local cache with a destructor would need a C library
// newer than the one the wheels are built for. A mutex guards it; a log takes and gives
// back its chunks once each, so a whole frame locks it about 200 times.
inline constexpr std::size_t kUndoChunk = std::size_t{1} << 16;
inline constexpr std::size_t kUndoKept = std::size_t{16} << 20;

class UndoChunkCache {
public:
    // The pool of the process; never destroyed, so that a thread still decoding while the
    // process exits finds it intact.
    static UndoChunkCache& shared();
    std::unique_ptr<std::uint8_t[]> take();
    void give_back(std::unique_ptr<std::uint8_t[]> chunk) noexcept;

private:
    UndoChunkCache() { chunks_.reserve(kUndoKept / kUndoChunk); }
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

// The old bytes of the touched cells, in touch order, in chunks: a frame that writes little
// takes one chunk, a whole picture's worth comes in pieces. An entry never straddles two
// chunks.
class UndoLog {
public:
    UndoLog() = default;
    UndoLog(const UndoLog&) = delete;
    UndoLog& operator=(const UndoLog&) = delete;
    ~UndoLog() {
        for (Chunk& c : chunks_) cache_->give_back(std::move(c.data));
    }

    // Room for n <= kMaxEntry bytes at the end of the log.
    std::uint8_t* append(std::size_t n) {
        if (chunks_.empty() || kUndoChunk - chunks_.back().used < n) {
            if (!cache_) cache_ = &UndoChunkCache::shared();
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back({cache_->take(), 0});
        }
        Chunk& c = chunks_.back();
        std::uint8_t* p = c.data.get() + c.used;
        c.used += n;
        return p;
    }

    // Where the next append of n bytes will be, or nullptr when it takes a new chunk.
    const std::uint8_t* next(std::size_t n) const {
        if (chunks_.empty() || kUndoChunk - chunks_.back().used < n) return nullptr;
        return chunks_.back().data.get() + chunks_.back().used;
    }

    // Calls visit(k, pointer) for the entries k = 0 .. entries - 1, whose sizes
    // visit.size(k) must repeat those of the appends, in order.
    template <typename Visit>
    void replay(std::size_t entries, Visit&& visit) const {
        std::size_t chunk = 0, offset = 0;
        for (std::size_t k = 0; k < entries; ++k) {
            const std::size_t n = visit.size(k);
            if (offset + n > chunks_[chunk].used) {
                ++chunk;
                offset = 0;
            }
            visit(k, chunks_[chunk].data.get() + offset);
            offset += n;
        }
    }

    static constexpr std::size_t kMaxEntry = 16 * 16 * 3;

private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t used = 0;
    };

    std::vector<Chunk> chunks_;
    UndoChunkCache* cache_ = nullptr;  // set with the first chunk
};

class InPlacePicture {
public:
    explicit InPlacePicture(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    void open(SubsamplingMode mode, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        if (byte_count != bytes_.size()) fault("picture size does not match its sides");
        picture_ = {bytes_, width, height};
        cell_ = macroblock_size(mode);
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

    // Starts loading what the save and placement of cell (x, y) will touch, so that the
    // misses overlap with the block's entropy decoding and transforms (about 0.6 us for a
    // typical macroblock, several memory latencies):
    //  - the room in the undo log, whose stores would otherwise each wait for a read of
    //    their line first; about 5 % of a full frame's time without this;
    //  - the cell's rows, for a block at an explicit position only. Blocks in raster order
    //    walk the rows of cells left to right, which the hardware prefetchers follow, and
    //    32 more prefetches per block would only compete with theirs; a positioned block
    //    jumps, and in a wide picture each of its rows lies in a page of its own (a row of
    //    1920 pixels is 5,760 bytes), so this also takes the page walks off the critical
    //    path.
    void prefetch(std::uint64_t x, std::uint64_t y, bool positioned) const {
#if defined(__GNUC__)
        if (x >= cells_wide_ || y >= cells_high_) return;
        const CellArea a = area(x, y);
        const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
        const std::size_t n = row_bytes * static_cast<std::size_t>(a.rows);
        if (const std::uint8_t* log = undo_.next(n))
            for (std::size_t k = 0; k < n; k += 64) __builtin_prefetch(log + k, 1);
        if (!positioned) return;
        const std::size_t stride = static_cast<std::size_t>(3 * picture_.width);
        const std::uint8_t* row = bytes_.data() + 3 * (a.row0 * picture_.width + a.col0);
        for (std::uint64_t r = 0; r < a.rows; ++r, row += stride) {
            __builtin_prefetch(row, 1);
            __builtin_prefetch(row + row_bytes - 1, 1);
        }
#else
        (void)x;
        (void)y;
        (void)positioned;
#endif
    }

    // The first write to a cell saves its old bytes: for a whole cell through the kernel set's
    // place_save kernel, which saves the square and places it in one call, else by copying
    // the rows and then placing.
    void place(const FrameContext& ctx, std::span<const std::uint8_t, 768> samples, std::uint64_t x,
               std::uint64_t y) {
        if (x >= cells_wide_ || y >= cells_high_) [[unlikely]]
            fault("cell outside the picture");
        const std::uint64_t index = y * cells_wide_ + x;
        std::uint64_t& word = bitmap_.get()[index >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (index & 63);
        if (!(word & bit)) {
            const dsp::PlaceSaveFn place_save = ctx.mode == SubsamplingMode::Yuv420
                                                    ? ctx.kernels.place_save_420
                                                    : ctx.kernels.place_save_444;
            const CellArea a = area(x, y);
            if (place_save && a.rows == cell_ && a.cols == cell_) {
                // The cell is recorded before anything of it is written: a failing append
                // leaves the picture as it was, an entry without a cell is never replayed.
                std::uint8_t* saved = undo_.append(static_cast<std::size_t>(3 * cell_ * cell_));
                cells_.push_back(index);
                word |= bit;
                place_save(samples.data(), bytes_.data() + 3 * (a.row0 * picture_.width + a.col0),
                           static_cast<std::size_t>(3 * picture_.width), saved);
                return;
            }
            save(x, y);
            cells_.push_back(index);
            word |= bit;
        }
        convert_and_place(ctx, samples, x, y, picture_);
    }

    void restore() noexcept {
        copy_cells([](std::uint8_t* picture, std::uint8_t* saved, std::size_t n) {
            std::memcpy(picture, saved, n);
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

    // The touched cells, y * cells_wide + x, in the order they were first written.
    const std::vector<std::uint64_t>& cells() const { return cells_; }

private:
    struct CellArea {
        std::uint64_t row0, col0, rows, cols;
    };

    CellArea area(std::uint64_t x, std::uint64_t y) const {
        const std::uint64_t col0 = x * cell_, row0 = y * cell_;
        return {row0, col0, std::min(cell_, picture_.height - row0),
                std::min(cell_, picture_.width - col0)};
    }

    void save(std::uint64_t x, std::uint64_t y) {
        const CellArea a = area(x, y);
        const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
        std::uint8_t* out = undo_.append(row_bytes * a.rows);
        const std::uint8_t* src = bytes_.data() + 3 * (a.row0 * picture_.width + a.col0);
        const std::size_t stride = static_cast<std::size_t>(3 * picture_.width);
        if (a.rows == cell_ && a.cols == cell_)
            save_whole_cell(out, src, stride);
        else
            for (std::uint64_t r = 0; r < a.rows; ++r, out += row_bytes, src += stride)
                std::memcpy(out, src, row_bytes);
    }

    // Whole cells, nearly all of them: 16 rows of 48 bytes or 8 rows of 24, copies of
    // constant size that the compiler turns into a few vector moves.
    void save_whole_cell(std::uint8_t* out, const std::uint8_t* src, std::size_t stride) const {
        if (cell_ == 16)
            copy_rows<16, 48>(out, src, stride);
        else
            copy_rows<8, 24>(out, src, stride);
    }

    template <std::size_t Rows, std::size_t RowBytes>
    static void copy_rows(std::uint8_t* out, const std::uint8_t* src, std::size_t stride) {
        for (std::size_t r = 0; r < Rows; ++r, out += RowBytes, src += stride) {
            std::memcpy(out, src, RowBytes);
#if defined(__GNUC__)
            // Blocks mostly come in raster order: the rows of the cells to the right follow.
            __builtin_prefetch(src + 2 * RowBytes);
#endif
        }
    }

    template <typename Copy>
    void copy_cells(Copy copy) const {
        struct Visit {
            const InPlacePicture& self;
            Copy& copy;
            std::size_t size(std::size_t k) const {
                const CellArea a = self.area_of(self.cells_[k]);
                return static_cast<std::size_t>(3 * a.cols * a.rows);
            }
            void operator()(std::size_t k, std::uint8_t* saved) const {
                const CellArea a = self.area_of(self.cells_[k]);
                const std::size_t row_bytes = static_cast<std::size_t>(3 * a.cols);
                std::uint8_t* dst =
                    self.bytes_.data() + 3 * (a.row0 * self.picture_.width + a.col0);
                for (std::uint64_t r = 0; r < a.rows;
                     ++r, saved += row_bytes, dst += 3 * self.picture_.width)
                    copy(dst, saved, row_bytes);
            }
        };
        undo_.replay(cells_.size(), Visit{*this, copy});
    }

    CellArea area_of(std::uint64_t index) const {
        return area(index % cells_wide_, index / cells_wide_);
    }

    struct FreeDeleter {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };

    std::span<std::uint8_t> bytes_;
    Picture picture_;
    std::uint64_t cell_ = 16;
    std::uint64_t cells_wide_ = 0;
    std::uint64_t cells_high_ = 0;
    std::unique_ptr<std::uint64_t, FreeDeleter> bitmap_;
    std::vector<std::uint64_t> cells_;
    UndoLog undo_;
};

}  // namespace corvane
