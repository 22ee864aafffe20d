// libFuzzer target for the core: the frame decoder, its in-place form, its kernel sets, the
// inspection walk and the encoder, each checked against a second way to the same result.
//
// Input layout: a flags byte, two little-endian 16-bit sides, then the rest.
//   flags bits 0-2, the check:
//     0, 6  decode: decode_to_rgb, and inspect_frame, which must stop where it stops, with
//           the same error (and, at the block limit, after exactly limit + 1 blocks)
//     1     kernels: decode_to_rgb with the process's default kernel set against the
//           reference set, byte for byte and error for error; and decode_in_place with the
//           reference set against the default set's fresh decode
//     2, 7  in place: decode_in_place with the default set onto a random picture against
//           decode_to_rgb: inside the damage the fresh pixels, outside the old ones; after an
//           error the same error and the picture unchanged to the byte
//     3     extreme sides: one side from kHuge (bit 4 of the width's first byte picks
//           which), the other 0, through decode, inspection and in place
//     4     encode: encode_frame of a picture made from the rest (below); the frame must
//           decode without error, and in 4:4:4 with VQ every 8x8 block of at most four
//           colours must show each colour the decoder can show exactly
//     5     update: encode_frame of a changed picture against the previous one; decoded in
//           place over the previous picture's decode, the update must give the new
//           picture's decode in every changed macroblock and the old one everywhere else
//   Decoding checks (0-3, 6, 7): flags bit 3 mode 4:4:4 (else 4:2:0) of the built header;
//     bit 4 raw, the rest is the whole codec_data with its own header, so that the length
//     and mode checks see any bytes; bits 5-7 all set, no tail (except in the kernels
//     check): the stream ends where the input ends and usually runs on zero bits to the
//     block limit. Otherwise kTail follows it, which ends almost every stream early.
//   Encoding checks (4, 5): bit 3 mode 4:4:4, bit 4 table set 2, bit 5 VQ, bits 6-7 the
//     picture: 0 the rest's bytes as pixels (cycled), 1, 2, 3 a palette of 2, 4 or 8
//     colours (the first 3 bytes each of the rest) painted by 1-, 2- or 3-bit indices (the
//     bits of the bytes after it, cycled). An update input starts with a count byte c and
//     c changes of 3 bytes: pixel (16 bits) and value; the previous picture is made as
//     above, and each change adds 1 + value / 4 to one channel of one pixel.
//
// Sizes. Decoding: sides of up to 4096 pixels, so that every explicit 8-bit block position
// (x * 16 + 15 < 4096) can land inside the picture, and at most kMaxPixels = 2^14 pixels,
// so that the block limit is at most 256; the fuzzing build lowers its floor to 128
// (format/blocks.hpp), so an input that never ends costs 128 to 256 blocks, not 4096. Encoding:
// sides of 1..64, at most 4096 pixels; or, in 4:4:4 when the top three bits of the width
// are set, a strip of one row of 257 or 258 macroblocks (2049 to 2064 pixels wide, 8 high),
// which an update reaches past the last explicit position (255) by writing unchanged
// blocks. A picture of more macroblocks than the block limit (a strip whose width is not a
// multiple of 8) is refused by the encoder, and must be. 4:2:0 has no strips: one would be
// 4112 pixels wide and 16 high, and its updates cost some 20 ms each.
//
// An internal fault, or any other exception, is never acceptable with these sizes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/frame.hpp"
#include "decode/inspect.hpp"
#include "decode/place.hpp"
#include "encode/encoder.hpp"
#include "format/colour_tables.hpp"
#include "format/errors.hpp"
#include "format/mode.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using corvane::DecodeError;
using corvane::Expected;
using corvane::Rect;

constexpr std::uint64_t kMaxSide = 4096;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 14;
constexpr std::uint64_t kMaxEncodePixels = 4096;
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

enum Check : std::uint8_t { Decode, Kernels, InPlace, Extreme, Encode, Update };
constexpr Check kChecks[8] = {Decode, Kernels, InPlace, Extreme, Encode, Update, Decode, InPlace};

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "frame_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

bool is_decoder_error(const DecodeError& e) {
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

std::uint64_t block_limit(std::uint64_t width, std::uint64_t height) {
    return corvane::block_limit(width, height);
}

// --- in place -------------------------------------------------------------------------

// The starting picture of an in-place decode: byte i is old_byte(seed, i), so that it need
// not be kept to be compared with. Random-looking, so that a byte left alone cannot pass for
// a decoded one by chance in more than a few places.
std::uint8_t old_byte(std::uint64_t seed, std::uint64_t i) {
    return static_cast<std::uint8_t>(((i + seed) * 0x9E3779B97F4A7C15ull) >> 56);
}

void fill_old(std::span<std::uint8_t> picture, std::uint64_t seed) {
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = old_byte(seed, i);
}

// Checks a picture decoded in place from old_byte(seed, .) against the fresh decode of the
// same frame and the damage the call returned. The rectangles must lie in the picture and
// not overlap; every pixel inside them must be the fresh one. Outside them a pixel must
// keep its old bytes: checked for the pixels next to each rectangle (where an off-by-one of
// the placement or of the damage would show) and for every eighth pixel elsewhere.
void check_applied(std::span<const std::uint8_t> picture, std::uint64_t seed,
                   std::span<const std::uint8_t> fresh, const std::vector<Rect>& damage,
                   std::uint64_t width, std::uint64_t height) {
    const std::uint64_t pixels = width * height;
    if (pixels == 0) {
        if (!damage.empty()) fail("in place: damage in an empty picture");
        return;
    }
    std::vector<std::uint8_t> inside(pixels, 0);
    for (const Rect& d : damage) {
        if (d.w == 0 || d.h == 0 || d.x >= width || d.y >= height || d.w > width - d.x ||
            d.h > height - d.y)
            fail("in place: damage outside the picture");
        for (std::uint64_t y = d.y; y < d.y + d.h; ++y)
            for (std::uint64_t x = d.x; x < d.x + d.w; ++x) {
                const std::uint64_t p = y * width + x;
                if (inside[p]++) fail("in place: overlapping damage");
                if (std::memcmp(&picture[3 * p], &fresh[3 * p], 3) != 0)
                    fail("in place: wrong pixel inside the damage");
            }
    }
    const auto check_outside = [&](std::uint64_t x, std::uint64_t y) {
        if (x >= width || y >= height) return;
        const std::uint64_t p = y * width + x;
        if (inside[p]) return;
        for (std::uint64_t k = 3 * p; k < 3 * p + 3; ++k)
            if (picture[k] != old_byte(seed, k)) fail("in place: pixel changed outside the damage");
    };
    for (const Rect& d : damage) {
        for (std::uint64_t x = d.x ? d.x - 1 : 0; x <= d.x + d.w; ++x) {
            if (d.y) check_outside(x, d.y - 1);
            check_outside(x, d.y + d.h);
        }
        for (std::uint64_t y = d.y; y < d.y + d.h; ++y) {
            if (d.x) check_outside(d.x - 1, y);
            check_outside(d.x + d.w, y);
        }
    }
    for (std::uint64_t p = seed & 7; p < pixels; p += 8) check_outside(p % width, p / width);
}

void check_unchanged(std::span<const std::uint8_t> picture, std::uint64_t seed) {
    for (std::size_t i = 0; i < picture.size(); ++i)
        if (picture[i] != old_byte(seed, i)) fail("in place: picture changed by a failed frame");
}

// Decodes in place with `kernels` and checks the outcome against the fresh decode.
void check_in_place(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                    std::uint64_t height, const Expected<Bytes>& fresh,
                    const corvane::dsp::Kernels& kernels) {
    const std::uint64_t n = 3 * width * height;
    const std::uint64_t seed = codec_data.size() * 2654435761u + n;
    Bytes picture(n);
    fill_old(picture, seed);
    const corvane::InPlaceResult r =
        corvane::decode_in_place(codec_data, width, height, picture, kernels);
    if (r.error) {
        if (fresh.has_value() || !(fresh.error() == *r.error)) fail("in place: other error");
        check_unchanged(picture, seed);
        return;
    }
    if (!fresh.has_value()) fail("in place: no error", corvane::message(fresh.error()));
    check_applied(picture, seed, fresh.value(), r.damage, width, height);
}

// --- decoding checks -------------------------------------------------------------------

Expected<Bytes> decode(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                       std::uint64_t height,
                       const corvane::dsp::Kernels& kernels = corvane::dsp::kernels()) {
    auto result = corvane::decode_to_rgb(codec_data, width, height, kernels);
    if (result.has_value()) {
        if (result.value().size() != 3 * width * height) fail("wrong picture size");
    } else if (!is_decoder_error(result.error())) {
        fail("unexpected decode error", corvane::message(result.error()));
    }
    return result;
}

void check_inspection(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                      std::uint64_t height, const Expected<Bytes>& fresh) {
    const corvane::FrameInspection r = corvane::inspect_frame(codec_data, width, height);
    if (fresh.has_value() ? r.error.has_value() : !(r.error && *r.error == fresh.error()))
        fail("inspection: other outcome");
    if (r.error && r.error->kind == corvane::DecodeErrorKind::BlockLimit) {
        std::uint64_t blocks = 0;
        for (std::uint64_t b : r.blocks) blocks += b;
        if (blocks != block_limit(width, height) + 1) fail("inspection: blocks at the limit");
    }
}

void check_decoding(Check check, std::span<const std::uint8_t> codec_data, std::uint64_t width,
                    std::uint64_t height) {
    const Expected<Bytes> fresh = decode(codec_data, width, height);
    switch (check) {
        case Decode:
            check_inspection(codec_data, width, height, fresh);
            break;
        case Kernels: {
            const corvane::dsp::Kernels& reference = *corvane::dsp::kernel_set("reference");
            const Expected<Bytes> ref = decode(codec_data, width, height, reference);
            const bool same = fresh.has_value() ? ref.has_value() && fresh.value() == ref.value()
                                                : !ref.has_value() && fresh.error() == ref.error();
            if (!same) fail("kernels: the default set and the reference set differ");
            check_in_place(codec_data, width, height, fresh, reference);
            break;
        }
        case InPlace:
            check_in_place(codec_data, width, height, fresh, corvane::dsp::kernels());
            break;
        case Extreme:
            check_inspection(codec_data, width, height, fresh);
            check_in_place(codec_data, width, height, fresh, corvane::dsp::kernels());
            break;
        default:
            break;
    }
}

void fuzz_decoding(Check check, std::uint8_t flags, const std::uint8_t* data,
                   std::span<const std::uint8_t> rest) {
    std::uint64_t width = (data[1] | data[2] << 8) % (kMaxSide + 1);
    std::uint64_t height = (data[3] | data[4] << 8) % (kMaxSide + 1);
    if (check == Extreme) {
        if (data[1] & 16) {
            width = kHuge[data[1] & 7];
            height = 0;
        } else {
            width = 0;
            height = kHuge[data[3] & 7];
        }
    } else if (width * height > kMaxPixels) {
        height = kMaxPixels / width;
    }

    // A stream without the tail is passed in storage of exactly its size, so that a read
    // past its end is caught (the raw form is libFuzzer's own buffer).
    const bool raw = flags & 16;
    // The kernel sets read the zero bits past the data through the same reference reader,
    // so the kernels check always has the tail: a stream to the block limit would cost it
    // three decodes, one of them per pixel.
    const bool tail = (flags & 0xE0) != 0xE0 || check == Kernels;
    Bytes built;
    std::span<const std::uint8_t> codec_data = rest;
    if (!raw || tail) {
        if (!raw) {
            const std::uint32_t mode =
                flags & 8 ? corvane::MODE_WORD_YUV444 : corvane::MODE_WORD_YUV420;
            built = {0, 0, static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode)};
        }
        built.insert(built.end(), rest.begin(), rest.end());
        if (tail)
            for (std::size_t i = 0; i < kTailWords; ++i)
                built.insert(built.end(), std::begin(kTailWord), std::end(kTailWord));
        built.shrink_to_fit();
        codec_data = built;
    }
    check_decoding(check, codec_data, width, height);
}

// --- encoding checks -------------------------------------------------------------------

// Reads the rest of an input as a cycle of bits, MSB first; all zeros when it is empty.
class BitCycle {
public:
    explicit BitCycle(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint32_t take(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned k = 0; k < n; ++k) {
            std::uint32_t bit = 0;
            if (!bytes_.empty()) {
                bit = bytes_[pos_ / 8 % bytes_.size()] >> (7 - pos_ % 8) & 1;
                ++pos_;
            }
            v = v << 1 | bit;
        }
        return v;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

Bytes make_picture(std::uint8_t style, std::span<const std::uint8_t> src, std::uint64_t pixels) {
    Bytes rgb(3 * pixels, 0);
    if (style == 0) {
        if (!src.empty())
            for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = src[i % src.size()];
        return rgb;
    }
    const std::size_t colours = std::size_t{1} << style;  // 2, 4, 8, painted by style bits
    std::uint8_t palette[8][3] = {};
    for (std::size_t c = 0; c < colours; ++c)
        for (std::size_t k = 0; k < 3; ++k)
            if (3 * c + k < src.size()) palette[c][k] = src[3 * c + k];
    BitCycle indices(src.size() > 3 * colours ? src.subspan(3 * colours)
                                              : std::span<const std::uint8_t>{});
    for (std::uint64_t p = 0; p < pixels; ++p)
        std::memcpy(&rgb[3 * p], palette[indices.take(style)], 3);
    return rgb;
}

// Whether the decoder shows RGB colour c exactly for some YCbCr triple: a bit per colour,
// filled once by converting all 2^24 triples as the decoder converts them.
bool reachable(std::uint32_t rgb) {
    static const std::unique_ptr<std::uint64_t[]> bits = [] {
        auto b = std::make_unique<std::uint64_t[]>((std::size_t{1} << 24) / 64);
        for (std::uint32_t t = 0; t < (1u << 24); ++t) {
            std::uint8_t px[3];
            corvane::convert_pixel(static_cast<std::uint8_t>(t >> 16),
                                   static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t),
                                   corvane::COLOR_TABLES, corvane::RANGE_LIMIT, px);
            const std::uint32_t c = std::uint32_t{px[0]} << 16 | px[1] << 8 | px[2];
            b[c / 64] |= std::uint64_t{1} << (c % 64);
        }
        return b;
    }();
    return bits[rgb / 64] >> (rgb % 64) & 1;
}

// Every 8x8 block of at most four colours, which the encoder writes as a VQ block, shows
// each colour the decoder can show exactly as it is in the source.
void check_vq_exact(const Bytes& rgb, const Bytes& decoded, std::uint64_t width,
                    std::uint64_t height) {
    for (std::uint64_t by = 0; by < height; by += 8)
        for (std::uint64_t bx = 0; bx < width; bx += 8) {
            std::uint32_t colours[5];
            std::size_t n = 0;
            const std::uint64_t y1 = std::min(height, by + 8), x1 = std::min(width, bx + 8);
            for (std::uint64_t y = by; y < y1 && n <= 4; ++y)
                for (std::uint64_t x = bx; x < x1 && n <= 4; ++x) {
                    const std::uint8_t* p = &rgb[3 * (y * width + x)];
                    const std::uint32_t c = std::uint32_t{p[0]} << 16 | p[1] << 8 | p[2];
                    if (std::find(colours, colours + n, c) == colours + n) colours[n++] = c;
                }
            if (n > 4) continue;
            for (std::uint64_t y = by; y < y1; ++y)
                for (std::uint64_t x = bx; x < x1; ++x) {
                    const std::uint64_t p = 3 * (y * width + x);
                    const std::uint32_t c =
                        std::uint32_t{rgb[p]} << 16 | rgb[p + 1] << 8 | rgb[p + 2];
                    if (reachable(c) && std::memcmp(&rgb[p], &decoded[p], 3) != 0)
                        fail("encode: a VQ colour the decoder can show is not exact");
                }
        }
}

// The frame of an encode that must succeed.
Bytes encoded(const std::variant<corvane::EncodedFrame, corvane::EncodeError>& r) {
    if (const auto* e = std::get_if<corvane::EncodeError>(&r))
        fail("encode: error", corvane::message(*e));
    return std::get<corvane::EncodedFrame>(r).bytes;
}

Bytes decoded(const Bytes& frame, std::uint64_t width, std::uint64_t height) {
    Expected<Bytes> r = decode(frame, width, height);
    if (!r.has_value()) fail("encode: the frame does not decode", corvane::message(r.error()));
    return std::move(r.value());
}

void fuzz_encoding(Check check, std::uint8_t flags, const std::uint8_t* data,
                   std::span<const std::uint8_t> rest) {
    corvane::EncodeOptions options;
    options.mode = flags & 8 ? corvane::SubsamplingMode::Yuv444 : corvane::SubsamplingMode::Yuv420;
    options.table_set = flags & 16 ? 2 : 0;
    options.vq = flags & 32;
    const std::uint8_t style = flags >> 6;
    const std::uint64_t size = corvane::macroblock_size(options.mode);

    const std::uint32_t w16 = data[1] | data[2] << 8, h16 = data[3] | data[4] << 8;
    std::uint64_t width = 1 + w16 % 64, height = 1 + h16 % 64;
    if ((w16 & 0xE000) == 0xE000 && options.mode == corvane::SubsamplingMode::Yuv444) {
        // One row of 257 or 258 macroblocks: under the block limit, width / 8, only when the
        // width is a whole number of them (2056, 2064); the other widths are refused.
        width = 2049 + w16 % 16;
        height = 8;
    } else if (width * height > kMaxEncodePixels) {
        height = kMaxEncodePixels / width;
    }
    const std::uint64_t cells = ((width + size - 1) / size) * ((height + size - 1) / size);
    const bool fits = cells <= block_limit(width, height);

    std::vector<std::array<std::uint8_t, 3>> changes;
    if (check == Update && !rest.empty()) {
        const std::size_t count = std::min<std::size_t>(rest[0], (rest.size() - 1) / 3);
        for (std::size_t i = 0; i < count; ++i)
            changes.push_back({rest[1 + 3 * i], rest[2 + 3 * i], rest[3 + 3 * i]});
        rest = rest.subspan(1 + 3 * count);
    }
    const Bytes rgb = make_picture(style, rest, width * height);
    const auto full = corvane::encode_frame(rgb, width, height, options);
    if (!fits) {
        // Refused for its size, the only error a valid picture can meet.
        const auto* e = std::get_if<corvane::EncodeError>(&full);
        if (!e || e->kind != corvane::EncodeErrorKind::TooManyBlocks)
            fail("encode: a picture beyond the block limit was not refused");
        return;
    }
    const Bytes frame = encoded(full);
    const Bytes picture = decoded(frame, width, height);
    if (check == Encode) {
        if (options.mode == corvane::SubsamplingMode::Yuv444 && options.vq)
            check_vq_exact(rgb, picture, width, height);
        return;
    }

    Bytes changed_rgb = rgb;
    for (const auto& c : changes) {
        const std::uint64_t p = (c[0] | c[1] << 8) % (width * height);
        changed_rgb[3 * p + c[2] % 3] += static_cast<std::uint8_t>(1 + c[2] / 4);
    }
    const Bytes wanted_new =
        decoded(encoded(corvane::encode_frame(changed_rgb, width, height, options)), width, height);
    const Bytes update = encoded(corvane::encode_frame(changed_rgb, width, height, options,
                                                       std::span<const std::uint8_t>(rgb)));
    Bytes shown = picture;
    const corvane::InPlaceResult r = corvane::decode_in_place(update, width, height, shown);
    if (r.error) fail("update: does not decode", corvane::message(*r.error));
    // A macroblock changed where any of its source pixels did.
    const std::uint64_t cells_wide = (width + size - 1) / size;
    std::vector<std::uint8_t> differs(cells, 0);
    for (std::uint64_t p = 0; p < width * height; ++p)
        if (std::memcmp(&rgb[3 * p], &changed_rgb[3 * p], 3) != 0)
            differs[p / width / size * cells_wide + p % width / size] = 1;
    for (std::uint64_t p = 0; p < width * height; ++p) {
        const bool changed = differs[p / width / size * cells_wide + p % width / size];
        if (std::memcmp(&shown[3 * p], &(changed ? wanted_new : picture)[3 * p], 3) != 0)
            fail(changed ? "update: a changed macroblock is not the new picture's"
                         : "update: an unchanged macroblock is not the old picture's");
    }
}

// With FRAME_FUZZ_EVERY_CHECK set (to anything but "" or "0"), every input runs under each
// of the six checks in turn, its other flag bits kept: a replay of the corpus then puts every
// input through every check, also those a campaign found for one of them.
bool every_check() {
    static const bool every = [] {
        const char* v = std::getenv("FRAME_FUZZ_EVERY_CHECK");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return every;
}

void run(Check check, std::uint8_t flags, const std::uint8_t* data,
         std::span<const std::uint8_t> rest) {
    try {
        if (check == Encode || check == Update)
            fuzz_encoding(check, flags, data, rest);
        else
            fuzz_decoding(check, flags, data, rest);
    } catch (const corvane::InternalFault& f) {
        fail("internal fault", f.message());
    } catch (const std::exception& e) {
        fail("exception", e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return -1;  // not a unit of this layout; keeps it out of the corpus
    const std::span<const std::uint8_t> rest(data + 5, size - 5);
    if (!every_check()) {
        run(kChecks[data[0] & 7], data[0], data, rest);
        return 0;
    }
    for (std::uint8_t check = 0; check < 6; ++check)
        run(kChecks[check], static_cast<std::uint8_t>((data[0] & ~7) | check), data, rest);
    return 0;
}
