// libFuzzer target for the frame decoder core.
//
// Input layout (the first five bytes choose how the rest is fed in):
//   byte 0     flags: bit 0 mode (0: 4:2:0, 1: 4:4:4)
//                     bit 1 raw: the rest is the whole codec_data, header included, so that
//                           the length and mode checks see arbitrary bytes (the tail below
//                           is still added)
//                     bits 2, 5, 6, 7 all set: the stream ends where the input ends (zero
//                           bits follow, so it usually runs to the block limit); otherwise
//                           kTail follows it, which ends almost every stream early. A frame
//                           that runs to the limit costs some milliseconds under the
//                           sanitizers; keeping it to a sixteenth of the inputs keeps
//                           executions fast.
//                     bit 3 extreme size: one side from kHuge (bit 4 picks which), the other 0
//   bytes 1-2  width, little-endian, reduced to 0..kMaxSide
//   bytes 3-4  height, the same
//   rest       the bit stream after a built header (or the raw codec_data)
//
// Sizes are capped so that one execution stays small: a side of up to 4096 pixels lets every
// explicit 8-bit block position (x * 16 + 15 < 4096) land inside the picture, and the pixel
// count is held to kMaxPixels, below which the block limit is its floor of 4096.
//
// Every successful result must have exactly 3 * width * height bytes, and every byte is read;
// every failure must be one of the decoder's five messages. An internal fault is never
// acceptable with these sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "frame.hpp"

namespace {

constexpr std::uint64_t kMaxSide = 4096;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 18;
// Mostly FRAME_END nibbles (1001), with 1011 (code 11, an error) mixed in so that no bit
// phase settles into endless macroblocks. Of random streams followed by this word repeated
// 128 times, about 0.3% still reached the block limit (0x99 alone: 5%).
constexpr std::uint8_t kTailWord[4] = {0x99, 0x9B, 0x99, 0xB9};
constexpr std::size_t kTailWords = 128;

// Sides whose block-grid arithmetic wraps or comes close to it; paired with 0 their byte
// count is 0, so they are valid sizes.
constexpr std::uint64_t kHuge[8] = {
    ~std::uint64_t{0},
    ~std::uint64_t{0} - 7,
    ~std::uint64_t{0} - 15,
    std::uint64_t{1} << 63,
    (std::uint64_t{1} << 63) - 1,
    std::uint64_t{1} << 32,
    (std::uint64_t{1} << 32) + 1,
    std::uint64_t{1} << 48,
};

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "frame_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

bool is_decoder_message(std::string_view m) {
    if (m == "codec_data too short (< 4 bytes)" || m == "codec_data too short for bitstream init" ||
        m == "exceeded block limit without FRAME_END marker")
        return true;
    for (std::string_view prefix : {"unknown mode ", "unknown block flag: "}) {
        if (m.size() <= prefix.size() || m.substr(0, prefix.size()) != prefix) continue;
        for (char c : m.substr(prefix.size()))
            if (c < '0' || c > '9') return false;
        return true;
    }
    return false;
}

volatile std::uint8_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return -1;  // not a unit of this layout; keeps it out of the corpus
    const std::uint8_t flags = data[0];
    std::uint64_t width = (data[1] | data[2] << 8) % (kMaxSide + 1);
    std::uint64_t height = (data[3] | data[4] << 8) % (kMaxSide + 1);
    if (flags & 8) {
        if (flags & 16) {
            width = kHuge[data[1] & 7];
            height = 0;
        } else {
            width = 0;
            height = kHuge[data[3] & 7];
        }
    } else if (width * height > kMaxPixels) {
        height = kMaxPixels / width;
    }
    const std::span<const std::uint8_t> rest(data + 5, size - 5);

    // A stream without the tail is passed in storage of exactly its size, so that a read
    // past its end is caught (the raw form is libFuzzer's own buffer).
    const bool raw = flags & 2;
    const bool tail = (flags & 0xE4) != 0xE4;
    std::vector<std::uint8_t> built;
    std::span<const std::uint8_t> codec_data = rest;
    if (!raw || tail) {
        if (!raw) {
            const std::uint16_t mode = flags & 1 ? 0x01BC : 0x01A6;
            built = {0, 0, static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode)};
        }
        built.insert(built.end(), rest.begin(), rest.end());
        if (tail)
            for (std::size_t i = 0; i < kTailWords; ++i)
                built.insert(built.end(), std::begin(kTailWord), std::end(kTailWord));
        built.shrink_to_fit();
        codec_data = built;
    }

    try {
        auto result = corvane::decode_to_rgb(codec_data, width, height);
        if (result.has_value()) {
            const std::vector<std::uint8_t>& picture = result.value();
            if (picture.size() != 3 * width * height) fail("wrong picture size", "");
            std::uint8_t acc = 0;
            for (std::uint8_t b : picture) acc ^= b;
            g_sink = acc;
        } else if (!is_decoder_message(result.error().message)) {
            fail("unexpected decode error", result.error().message);
        }
    } catch (const corvane::InternalFault& f) {
        fail("internal fault", f.message());
    } catch (const std::exception& e) {
        fail("exception", e.what());
    }
    return 0;
}
