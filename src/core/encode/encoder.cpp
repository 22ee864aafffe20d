// The encoder's entry: arguments checked against a closed set of errors, then every macroblock
// in raster order, or only those that changed against a previous picture (update_plan.hpp),
// through the macroblock coder.
#include "encode/encoder.hpp"

#include <string>

#include "encode/macroblock_coder.hpp"
#include "encode/update_plan.hpp"
#include "format/blocks.hpp"

namespace corvane {
namespace {

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// Each case reads only the fields encode_frame fills for that kind, so a new kind needs a case
// here or its text is empty.
std::string message(const EncodeError& e) {
    switch (e.kind) {
        case EncodeErrorKind::EmptySize:
            return "width and height must be positive, not " + size_text(e.width, e.height);
        case EncodeErrorKind::TableSet:
            return std::string(kTableSetRule) + ", not " + std::to_string(e.got);
        case EncodeErrorKind::RgbSize:
            return "rgb has " + std::to_string(e.got) + " bytes; a " +
                   size_text(e.width, e.height) + " picture needs width * height * 3";
        case EncodeErrorKind::PreviousSize:
            return "previous has " + std::to_string(e.got) +
                   " bytes; it must have the size of rgb (" + std::to_string(e.want) + ")";
        case EncodeErrorKind::TooManyBlocks:
            return "a " + size_text(e.width, e.height) + " picture has " + std::to_string(e.got) +
                   " macroblocks, more than the " + std::to_string(e.want) +
                   " blocks a frame of that size may hold";
    }
    return {};
}

// The checks run in a fixed order, each relying on those before it, and the first that fails
// decides the error.
std::variant<EncodedFrame, EncodeError> encode_frame(
    std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
    const EncodeOptions& options, std::optional<std::span<const std::uint8_t>> previous) {
    if (width == 0 || height == 0) return EncodeError{EncodeErrorKind::EmptySize, width, height};
    // MacroblockCoder treats whatever is not 2 as set 0, so another value would be coded as set 0
    // unnoticed.
    if (options.table_set != 0 && options.table_set != 2)
        return EncodeError{EncodeErrorKind::TableSet, width, height, options.table_set};
    // A picture that fits in memory has fewer than 2^61 bytes, so these products hold.
    if (width > (std::uint64_t{1} << 40) / height || 3 * width * height != rgb.size())
        return EncodeError{EncodeErrorKind::RgbSize, width, height, rgb.size()};
    if (previous && previous->size() != rgb.size())
        return EncodeError{EncodeErrorKind::PreviousSize, width, height, previous->size(),
                           rgb.size()};
    // Built before the last check because the grid size comes from it. A 1x40000 picture in 4:4:4
    // has 1 * 5000 macroblocks, over the limit of 4096.
    MacroblockCoder enc(rgb, width, height, options);
    const std::uint64_t bw = enc.blocks_wide(), bh = enc.blocks_high();
    const std::uint64_t limit = block_limit(width, height);
    if (bw * bh > limit)
        return EncodeError{EncodeErrorKind::TooManyBlocks, width, height, bw * bh, limit};

    if (!previous) {
        for (std::uint64_t y = 0; y < bh; ++y) {
            std::uint64_t x = 0;
            // With bw = 5, pairs start at x = 0 and 2 and the loop below writes x = 4; without
            // pairs it writes the whole row.
            if (enc.pairs())
                for (; x + 1 < bw; x += 2) enc.macroblock_pair(x, y);
            for (; x < bw; ++x) enc.macroblock(x, y, false);
        }
        return enc.finish();
    }

    const std::size_t size = static_cast<std::size_t>(macroblock_size(options.mode));
    // Calls must reach the coder in stream order, since DC predictors and palette carry over. An
    // unchanged macroblock is still coded in full from rgb, then counted.
    plan_update(changed_macroblocks(rgb.data(), previous->data(), width, height, size, bw), bw,
                [&](std::uint64_t x, std::uint64_t y, bool positioned, bool unchanged) {
                    enc.macroblock(x, y, positioned);
                    if (unchanged) enc.count_unchanged();
                });
    return enc.finish();
}

}  // namespace corvane
