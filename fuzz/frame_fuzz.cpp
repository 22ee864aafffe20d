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
//                     bit 5 in place: also decode onto a random picture (decode_in_place)
//                           and check it against the fresh decode: on success the pixels
//                           inside the damage are the fresh ones and every other byte is
//                           the old one; on an error nothing changed and the error is the
//                           same
//   bytes 1-2  width, little-endian, reduced to 0..kMaxSide
//   bytes 3-4  height, the same
//   rest       the bit stream after a built header (or the raw codec_data)
//
// Sizes are capped so that one execution stays small: a side of up to 4096 pixels lets every
// explicit 8-bit block position (x * 16 + 15 < 4096) land inside the picture, and the pixel
// count is held to kMaxPixels, below which the block limit is its floor of 4096.
//
// Every successful result must have exactly 3 * width * height bytes, and every byte is read;
// every failure must be one of the decoder's five kinds of error, with a code only where the
// kind carries one. An internal fault is never acceptable with these sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "format/errors.hpp"
#include "decode/frame.hpp"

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

bool is_decoder_error(const corvane::DecodeError& e) {
    using corvane::DecodeErrorKind;
    switch (e.kind) {
        case DecodeErrorKind::TooShort:
        case DecodeErrorKind::TooShortForBitstream:
        case DecodeErrorKind::BlockLimit:
            return e.code == 0;
        case DecodeErrorKind::UnknownMode:
            return e.code <= 0xFFFF && e.code != corvane::MODE_WORD_YUV420 &&
                   e.code != corvane::MODE_WORD_YUV444;
        case DecodeErrorKind::UnknownBlockFlag:
            return e.code == 1 || e.code == 2 || e.code == 3 || e.code == 10 || e.code == 11;
    }
    return false;
}

// Decodes onto a picture of random bytes and checks the result against the fresh decode.
void check_in_place(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                    std::uint64_t height,
                    const corvane::Expected<std::vector<std::uint8_t>>& fresh) {
    const std::uint64_t n = 3 * width * height;
    std::minstd_rand rng(static_cast<std::uint32_t>(codec_data.size() * 2654435761u + n));
    std::vector<std::uint8_t> picture(n);
    for (auto& b : picture) b = static_cast<std::uint8_t>(rng() >> 7);
    const std::vector<std::uint8_t> old = picture;
    const corvane::InPlaceResult r = corvane::decode_in_place(codec_data, width, height, picture);
    if (r.error) {
        if (fresh.has_value() || !(fresh.error() == *r.error)) fail("in place: other error", "");
        if (picture != old) fail("in place: picture changed by a failed frame", "");
        return;
    }
    if (!fresh.has_value()) fail("in place: no error", corvane::message(fresh.error()));
    if (n == 0) {
        if (!r.damage.empty()) fail("in place: damage in an empty picture", "");
        return;
    }
    // The pixels inside the damage, marked from the rectangles, which must lie in the
    // picture and must not overlap.
    std::vector<std::uint8_t> damaged(n / 3, 0);
    for (const corvane::Rect& d : r.damage) {
        if (d.w == 0 || d.h == 0 || d.x >= width || d.y >= height || d.w > width - d.x ||
            d.h > height - d.y)
            fail("in place: damage outside the picture", "");
        for (std::uint64_t y = d.y; y < d.y + d.h; ++y)
            for (std::uint64_t x = d.x; x < d.x + d.w; ++x)
                if (damaged[y * width + x]++) fail("in place: overlapping damage", "");
    }
    for (std::uint64_t i = 0; i < n; ++i)
        if (picture[i] != (damaged[i / 3] ? fresh.value()[i] : old[i]))
            fail("in place: wrong byte", "");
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
        } else if (!is_decoder_error(result.error())) {
            fail("unexpected decode error", corvane::message(result.error()));
        }
        if (flags & 32) check_in_place(codec_data, width, height, result);
    } catch (const corvane::InternalFault& f) {
        fail("internal fault", f.message());
    } catch (const std::exception& e) {
        fail("exception", e.what());
    }
    return 0;
}
