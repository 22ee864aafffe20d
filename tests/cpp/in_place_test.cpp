// In-place decoding: the damage rectangles, the in-place target against decoding into a
// fresh picture, all-or-nothing on errors and faults, and threads decoding side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decode/frame.hpp"
#include "decode/targets/staged.hpp"
#include "decode/targets/undo.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

struct DamageCase {
    const char* name;
    std::vector<std::uint64_t> cells;  // y * cells_wide + x, ascending
    std::uint64_t cells_wide, cell, width, height;
    std::vector<Rect> want;
};

TEST(Damage, CanonicalRectangles) {
    const DamageCase cases[] = {
        {"nothing", {}, 4, 8, 32, 32, {}},
        {"whole picture, clipped", {0, 1, 2, 3}, 2, 16, 20, 17, {{0, 0, 20, 17}}},
        // 0 1 .
        // 0 . .
        {"L: the lower span differs", {0, 1, 3}, 3, 8, 24, 16, {{0, 0, 16, 8}, {0, 8, 8, 8}}},
        // one span in bands 0 and 2, nothing in band 1
        {"gap between bands", {1, 7}, 3, 8, 24, 24, {{8, 0, 8, 8}, {8, 16, 8, 8}}},
        // 0 0 0
        // 0 0 0
        // 1 . 2
        {"wide then split",
         {0, 1, 2, 3, 4, 5, 6, 8},
         3,
         8,
         24,
         24,
         {{0, 0, 24, 16}, {0, 16, 8, 8}, {16, 16, 8, 8}}},
        // two columns that grow side by side
        {"columns", {0, 2, 3, 5, 6, 8}, 3, 8, 24, 24, {{0, 0, 8, 24}, {16, 0, 8, 24}}},
        // 0 0 .
        // 1 1 1   a span that only begins where the rectangle above begins is new
        {"longer span below", {0, 1, 3, 4, 5}, 3, 8, 24, 16, {{0, 0, 16, 8}, {0, 8, 24, 8}}},
        // . . 0   a rectangle that started lower but further left comes after it
        // 1 . 0
        {"sorted by y then x", {2, 3, 5}, 3, 8, 24, 16, {{16, 0, 8, 16}, {0, 8, 8, 8}}},
        // a band-end cell followed by the next band's first cell is not one span
        {"no span across bands", {2, 3}, 3, 8, 24, 16, {{16, 0, 8, 8}, {0, 8, 8, 8}}},
        // 0 0 0
        // . 1 1   ends where the span above ends but starts a cell further right: merging
        //         it would drop cell (0, 0) from the damage
        {"same end, starts right", {0, 1, 2, 4, 5}, 3, 8, 24, 16, {{0, 0, 24, 8}, {8, 8, 16, 8}}},
        // 0 0 0
        // 1 1 .   the mirror: starts where the span above starts, ends a cell further left
        {"same start, ends left", {0, 1, 2, 3, 4}, 3, 8, 24, 16, {{0, 0, 24, 8}, {0, 8, 16, 8}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(damage_rectangles(c.cells, c.cells_wide, c.cell, c.width, c.height), c.want)
            << c.name;
}

std::vector<std::uint8_t> read_sample(const char* name) {
    std::ifstream in(std::string(CORVANE_SAMPLES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame of one-colour VQ blocks at explicit positions, then the end code.
std::vector<std::uint8_t> vq_frame(bool is420, const std::vector<std::pair<int, int>>& positions,
                                   const char* tail = "1001") {
    std::string bits;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits += (v >> i) & 1 ? '1' : '0';
    };
    std::uint32_t colour = 0x40A0C0;
    for (const auto& [x, y] : positions) {
        put(13, 4);  // VQ_ONE_AT
        put(static_cast<std::uint32_t>(x), 8);
        put(static_cast<std::uint32_t>(y), 8);
        put(1, 1);  // new colour into slot 0
        put(0, 2);
        put(colour, 24);
        colour = (colour * 2654435761u) & 0xFFFFFF;
    }
    bits += tail;
    bits += std::string(64, '0');
    return test::pack_bits(bits, {0, 0, 0x01, static_cast<std::uint8_t>(is420 ? 0xA6 : 0xBC)});
}

std::vector<std::uint8_t> random_picture(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> p(n);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    return p;
}

bool inside(const std::vector<Rect>& damage, std::uint64_t x, std::uint64_t y) {
    for (const Rect& r : damage)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
    return false;
}

struct Frame {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint64_t width, height;
};

std::vector<Frame> frames() {
    return {
        {"sample 4:2:0", read_sample("desktop-420.frame"), 1024, 768},
        {"sample 4:4:4", read_sample("desktop-444.frame"), 1024, 768},
        // positions beyond the grid, a cell written twice, clipped edge cells
        {"positioned 4:2:0", vq_frame(true, {{0, 0}, {2, 1}, {2, 1}, {3, 0}, {9, 9}, {1, 1}}), 50,
         30},
        {"positioned 4:4:4", vq_frame(false, {{6, 3}, {0, 0}, {1, 0}, {255, 255}, {0, 1}, {1, 0}}),
         53, 31},
    };
}

// On any picture, decode_in_place gives decode_to_rgb's pixel wherever the damage says, and
// leaves every other byte alone; the damage is exactly the written area, which decoding
// onto two different backgrounds shows independently.
TEST(InPlace, MatchesFreshPictureWhereWrittenAndNothingElse) {
    for (const Frame& f : frames()) {
        const auto fresh = decode_to_rgb(f.data, f.width, f.height);
        ASSERT_TRUE(fresh.has_value()) << f.name;
        const std::size_t n = fresh.value().size();
        std::vector<std::uint8_t> zero(n, 0), ones(n, 0xFF), noise = random_picture(n, 3);
        const auto old_noise = noise;
        const InPlaceResult a = decode_in_place(f.data, f.width, f.height, zero);
        const InPlaceResult b = decode_in_place(f.data, f.width, f.height, ones);
        const InPlaceResult c = decode_in_place(f.data, f.width, f.height, noise);
        ASSERT_FALSE(a.error || b.error || c.error) << f.name;
        EXPECT_EQ(zero, fresh.value()) << f.name;
        EXPECT_EQ(a.damage, c.damage) << f.name;
        for (std::uint64_t y = 0; y < f.height; ++y)
            for (std::uint64_t x = 0; x < f.width; ++x) {
                const std::size_t i = 3 * (y * f.width + x);
                // A pixel no block writes stays black on one picture and white on the other.
                const bool written = zero[i] == ones[i];
                ASSERT_EQ(written, inside(c.damage, x, y)) << f.name << " " << x << "," << y;
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(noise[i + ch],
                              inside(c.damage, x, y) ? fresh.value()[i + ch] : old_noise[i + ch])
                        << f.name << " " << x << "," << y;
            }
    }
}

TEST(InPlace, DamageOfPositionedBlocks) {
    std::vector<std::uint8_t> pic(3 * 50 * 30);
    // 4:2:0 cells of 16 pixels in a 50 x 30 picture: (0,0) (2,1) (3,0) (1,1); (9,9) is
    // beyond it.
    const auto r = decode_in_place(frames()[2].data, 50, 30, pic);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.damage, (std::vector<Rect>{{0, 0, 16, 16}, {48, 0, 2, 16}, {16, 16, 32, 14}}));
}

// Errors of every kind leave the picture as it was, byte for byte.
TEST(InPlace, ErrorsLeaveThePictureUnchanged) {
    // A cell written twice too: put back as it was before the frame, not after its first write.
    const std::vector<std::pair<int, int>> some = {{0, 0}, {1, 0}, {0, 0}, {2, 2}};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        DecodeErrorKind kind;
    } cases[] = {
        {"bad block code after blocks", vq_frame(false, some, "0001"),
         DecodeErrorKind::UnknownBlockFlag},
        {"block limit", vq_frame(false, some, ""), DecodeErrorKind::BlockLimit},
        {"short", {0, 0, 1}, DecodeErrorKind::TooShort},
        {"mode", {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeErrorKind::UnknownMode},
        {"no stream", {0, 0, 1, 0xBC, 0x90}, DecodeErrorKind::TooShortForBitstream},
    };
    for (auto& c : cases) {
        if (c.kind == DecodeErrorKind::BlockLimit) {
            // Zero bits after the blocks decode as DC-only macroblocks without end.
            c.data.resize(c.data.size() + 4096, 0);
        }
        auto pic = random_picture(3 * 40 * 24, 5);
        const auto old = pic;
        const InPlaceResult r = decode_in_place(c.data, 40, 24, pic);
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->kind, c.kind) << c.name;
        EXPECT_TRUE(r.damage.empty()) << c.name;
        EXPECT_EQ(pic, old) << c.name;
    }
}

// Slots beyond the chunks the process keeps (the old pixels of 92,160 4:4:4 cells, 192 bytes
// each, 17.7 MB, against 16 MiB kept): all of them are put back when the frame fails, and the
// next frame, which takes the kept chunks and fresh ones, decodes as onto any other picture.
TEST(InPlace, SlotsBeyondTheKeptChunks) {
    constexpr std::uint64_t w = 2880, h = 2048;
    static_assert((w / 8) * (h / 8) * 192 > kSlotsKept);
    // Zero bits decode as DC-only macroblocks without end: every cell is written, and the
    // first one again, before the block limit ends the frame.
    const std::vector<std::uint8_t> endless = {0, 0, 0x01, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0};
    auto pic = random_picture(3 * w * h, 13);
    const auto old = pic;
    const InPlaceResult r = decode_in_place(endless, w, h, pic);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, DecodeErrorKind::BlockLimit);
    EXPECT_TRUE(pic == old);

    const Frame f = frames()[0];
    const auto fresh = decode_to_rgb(f.data, f.width, f.height);
    ASSERT_TRUE(fresh.has_value());
    std::vector<std::uint8_t> onto(fresh.value().size(), 0);
    ASSERT_FALSE(decode_in_place(f.data, f.width, f.height, onto).error);
    EXPECT_TRUE(onto == fresh.value());
}

// A target that faults before its n-th write: nothing reaches the picture and the fault goes
// on to the caller.
template <typename Target>
class FaultingPicture : public Target {
public:
    FaultingPicture(std::span<std::uint8_t> bytes, int writes) : Target(bytes), left_(writes) {}
    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) {
        if (left_-- == 0) fault("injected");
        Target::place(ctx, x, y);
    }

private:
    int left_;
};

// The in-place target of the frame's mode, faulting before its n-th write.
template <typename Run>
void with_faulting_target(const std::vector<std::uint8_t>& frame, std::span<std::uint8_t> pic,
                          int writes, Run&& run) {
    if (frame_mode(frame).value() == SubsamplingMode::Yuv420) {
        FaultingPicture<StagedPicture> target(pic, writes);
        run(target);
    } else {
        FaultingPicture<UndoPicture> target(pic, writes);
        run(target);
    }
}

// With every kernel set this CPU runs.
TEST(InPlace, FaultLeavesThePictureUnchanged) {
    const auto all = frames();
    for (const dsp::Kernels& kernels : dsp::kernel_sets()) {
        if (!dsp::usable(kernels)) continue;
        for (const Frame& f : {all[0], all[1]})
            for (int writes : {0, 1, 700, 3000}) {
                auto pic = random_picture(3 * f.width * f.height, 9);
                const auto old = pic;
                with_faulting_target(f.data, pic, writes, [&](auto& target) {
                    EXPECT_THROW(decode_atomically(f.data, f.width, f.height, kernels, target),
                                 InternalFault)
                        << kernels.name << " " << f.name << " " << writes;
                });
                EXPECT_TRUE(pic == old) << kernels.name << " " << f.name << " " << writes;
            }
    }
}

// Several threads, each decoding every frame onto pictures of its own: the same bytes and
// damage as one thread alone. More threads than the slot pool has shelves, so that threads
// share shelves and take chunks from each other's. Run under ThreadSanitizer by
// scripts/sanitize.sh.
TEST(InPlace, ThreadsDecodeSideBySide) {
    const auto all = frames();
    std::vector<std::vector<std::uint8_t>> alone;
    std::vector<std::vector<Rect>> alone_damage;
    for (const Frame& f : all) {
        auto pic = random_picture(3 * f.width * f.height, 11);
        alone_damage.push_back(decode_in_place(f.data, f.width, f.height, pic).damage);
        alone.push_back(std::move(pic));
    }
    constexpr int kThreads = static_cast<int>(SlotChunkPool::kShelves) + 2;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < all.size(); ++i) {
                    // Half the threads walk the frames backwards, so different frames overlap.
                    const std::size_t k = t % 2 ? i : all.size() - 1 - i;
                    const Frame& f = all[k];
                    auto pic = random_picture(3 * f.width * f.height, 11);
                    const auto r = decode_in_place(f.data, f.width, f.height, pic);
                    mismatches[t] += pic != alone[k] || r.damage != alone_damage[k];
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A chunk that a thread gives back is the next one it takes, while another thread takes and
// gives back its own at the same time: a frame's slots are those its own core has just
// written, not lines in the other core's cache.
TEST(SlotChunkPool, AThreadTakesBackWhatItGaveBack) {
    SlotChunkPool& pool = SlotChunkPool::shared();
    constexpr int kThreads = 2, kRounds = 20000;
    std::vector<int> foreign(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto chunk = pool.take();
            // Both threads run their rounds at the same time.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::uint8_t* const mine = chunk.get();
                pool.give_back(std::move(chunk));
                chunk = pool.take();
                foreign[t] += chunk.get() != mine;
            }
            pool.give_back(std::move(chunk));
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(foreign[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace corvane
