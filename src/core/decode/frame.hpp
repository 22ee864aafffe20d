// Frame driver: header and length checks, the picture target, the block-code loop with
// block positions and the block limit, and DCT macroblock assembly.
//
// Frame layout: bytes 0..1 unused, bytes 2..3 the big-endian mode word (0x01A6 4:2:0,
// 0x01BC 4:4:4), then the bit stream from byte 4 (at least 8 bytes of it must be present).
// Each block starts with a 4-bit code; the explicit-position codes carry 8-bit x and y.
//
// The driver is a template over the picture target, so that each target's bookkeeping is
// inlined into the block loop (see targets/target.hpp for the targets and their interface).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bits/bit_reader.hpp"
#include "decode/context.hpp"
#include "decode/place.hpp"
#include "decode/targets/damage.hpp"
#include "decode/targets/fresh.hpp"
#include "decode/targets/target.hpp"
#include "decode/vq.hpp"
#include "format/blocks.hpp"
#include "format/errors.hpp"
#include "format/samples.hpp"

namespace corvane {

// The coefficients of one macroblock's blocks, in natural order. All zero between
// macroblocks: the entropy decoder writes only the coefficients a block has, and a
// macroblock clears what it wrote once its transforms have read it, which costs a store of
// the DC for the many blocks that have no AC coefficient instead of clearing 1,536 bytes
// (4:2:0; 768 for 4:4:4) for every macroblock.
struct CoefficientBuffer {
    alignas(64) std::array<std::int32_t, 384> values{};
};

// Decodes one DCT macroblock with table set 0 or 2 into `samples` (in the layout of the
// context's mode). `coefficients` is all zero on entry and on return.
void decode_dct_macroblock(BitReader& reader, const FrameContext& ctx, std::uint64_t table_set,
                           DcPredictors& dc_pred, CoefficientBuffer& coefficients,
                           MacroblockSamples samples);

// Decodes the mode word: the mode, or the error for a frame without a known one.
Expected<SubsamplingMode> frame_mode(std::span<const std::uint8_t> codec_data);

// A target that also watches the block loop (inspect.hpp): told of every block code read,
// FRAME_END and unknown codes included, with the reader before the code is consumed, and of
// the reader after the block that reached the block limit. Other targets leave these calls
// out of their instantiation of the driver.
template <typename Target>
concept WatchesBlocks = requires(Target& t, std::uint32_t code, const BitReader& r) {
    t.block_code(code, r);
    t.block_limit_reached(r);
};

// A target that is told of the position of every block that gives one (target.hpp).
template <typename Target>
concept WatchesPositions =
    requires(Target& t, std::uint64_t x, std::uint64_t y) { t.positioned(x, y); };

// Decodes one frame into `target` with `kernels`. Returns nothing on success (every block
// is placed), or the DecodeError that ended the frame; what the target holds after an
// error is the target's business.
template <typename Target>
std::optional<DecodeError> decode_frame_with(std::span<const std::uint8_t> codec_data,
                                             std::uint64_t width, std::uint64_t height,
                                             const dsp::Kernels& kernels, Target& target) {
    const Expected<SubsamplingMode> mode = frame_mode(codec_data);
    if (!mode) return mode.error();
    const FrameContext ctx = make_context(mode.value(), kernels);

    const std::uint64_t size = macroblock_size(ctx.mode);
    const std::uint64_t shift = ctx.mode == SubsamplingMode::Yuv420 ? 4 : 3;
    const std::uint64_t blocks_wide = (width + size - 1) >> shift;
    const std::uint64_t blocks_high = (height + size - 1) >> shift;

    const std::optional<std::uint64_t> byte_count = picture_byte_count(width, height);
    if (!byte_count) fault("capacity overflow");
    target.open(ctx, width, height, *byte_count);

    if (codec_data.size() < 12) return DecodeError{DecodeErrorKind::TooShortForBitstream};

    BitReader reader = BitReader::open(codec_data, 4);
    DcPredictors dc_pred;
    CoefficientBuffer coefficients;
    VqPalette palette;
    std::uint64_t x = 0, y = 0;
    // width * height fits, since the byte count does.
    const std::uint64_t limit = block_limit(width, height);

    // x and y are below 2^60 (a grid position of a picture that fits in memory, or an
    // explicit 8-bit position), so the pixel origin cannot wrap.
    const auto place = [&](std::uint64_t bx, std::uint64_t by) {
        if (bx * size >= width || by * size >= height) return;
        target.place(ctx, bx, by);
    };

    for (std::uint64_t blocks_read = 0;; ++blocks_read) {
        const std::uint32_t window = reader.window;
        const std::uint32_t code = window >> 28;
        if constexpr (WatchesBlocks<Target>) target.block_code(code, reader);
        if (code == FRAME_END) return std::nullopt;
        if (code & kPositioned) {
            // Explicit position: 8-bit x and y right behind the code.
            x = (window >> 20) & 0xFF;
            y = (window >> 12) & 0xFF;
            reader.skip(20);
            if constexpr (WatchesPositions<Target>) target.positioned(x, y);
        } else {
            reader.skip(4);
        }
        const MacroblockSamples samples = target.samples();
        switch (code) {
            case DCT:
            case DCT_AT:
                decode_dct_macroblock(reader, ctx, 0, dc_pred, coefficients, samples);
                place(x, y);
                break;
            case DCT_SECONDARY:
            case DCT_SECONDARY_AT:
                decode_dct_macroblock(reader, ctx, 2, dc_pred, coefficients, samples);
                place(x, y);
                break;
            case VQ_ONE:
            case VQ_ONE_AT:
            case VQ_TWO:
            case VQ_TWO_AT:
            case VQ_FOUR:
            case VQ_FOUR_AT: {
                const std::uint32_t kind = code & 7;  // 5, 6, 7: one, two, four colours
                read_vq_entries(reader, palette, kind == 5 ? 1 : (kind == 6 ? 2 : 4));
                fill_vq_block(reader, palette, samples);
                place(x, y);
                break;
            }
            default:
                return DecodeError{DecodeErrorKind::UnknownBlockFlag, code};
        }
        if (++x >= blocks_wide) {
            x = 0;
            if (++y >= blocks_high) y = 0;
        }
        if (blocks_read == limit) {
            if constexpr (WatchesBlocks<Target>) target.block_limit_reached(reader);
            return DecodeError{DecodeErrorKind::BlockLimit};
        }
    }
}

// Decodes one frame into the zero-filled picture that `allocator` supplies. Returns nothing
// on success (the picture is complete), or the DecodeError that ended the frame.
std::optional<DecodeError> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                         std::uint64_t width, std::uint64_t height,
                                         PictureAllocator& allocator,
                                         const dsp::Kernels& kernels = dsp::kernels());

// The same into a vector; for tests and tools that do not need the picture elsewhere.
Expected<std::vector<std::uint8_t>> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                                  std::uint64_t width, std::uint64_t height,
                                                  const dsp::Kernels& kernels = dsp::kernels());

// Decodes one frame through `target` all or nothing: after the driver, the target's commit()
// runs when the whole frame decoded, its abandon() after a DecodeError or an exception (which
// then goes on its way).
template <typename Target>
std::optional<DecodeError> decode_atomically(std::span<const std::uint8_t> codec_data,
                                             std::uint64_t width, std::uint64_t height,
                                             const dsp::Kernels& kernels, Target& target) {
    std::optional<DecodeError> error;
    try {
        error = decode_frame_with(codec_data, width, height, kernels, target);
    } catch (...) {
        target.abandon();
        throw;
    }
    if (error)
        target.abandon();
    else
        target.commit();
    return error;
}

struct InPlaceResult {
    std::optional<DecodeError> error;
    std::vector<Rect> damage;  // empty after an error
};

// decode_atomically onto a caller's picture, returning the damage (targets/damage.hpp):
// staged for a 4:2:0 frame, undone for a 4:4:4 one (targets/staged.hpp, targets/undo.hpp).
InPlaceResult decode_in_place(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                              std::uint64_t height, std::span<std::uint8_t> picture,
                              const dsp::Kernels& kernels = dsp::kernels());

}  // namespace corvane
