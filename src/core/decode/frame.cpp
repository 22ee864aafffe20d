#include "decode/frame.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "decode/idct.hpp"
#include "decode/targets/staged.hpp"
#include "decode/targets/undo.hpp"
#include "format/samples.hpp"

namespace corvane {
namespace {

// Zeroes `blocks` blocks of coefficients in 16-byte stores. A memset of 256 or 512 bytes
// compiles to `rep stos` under GCC's generic tuning, whose start-up took about a fifth of
// this function's time in a profile of whole 4:4:4 frames.
template <std::size_t blocks>
void clear_blocks(std::int32_t* p) {
    static constexpr std::int32_t zero[4] = {};
#if defined(__GNUC__)
#pragma GCC unroll 32
#endif
    for (std::size_t i = 0; i < 16 * blocks; ++i) std::memcpy(p + 4 * i, zero, sizeof zero);
}

}  // namespace

void decode_dct_macroblock(BitReader& reader, const FrameContext& ctx, std::uint64_t table_set,
                           DcPredictors& dc_pred, CoefficientBuffer& coefficients,
                           MacroblockSamples samples) {
    // Only the slots of this mode's blocks are written and read: every sample of them is
    // written by its transform before the placement reads it.
    std::int32_t* const coef = coefficients.values.data();
    const SubsamplingMode mode = ctx.mode;
    const DequantTable& luma = at(ctx.dequant, table_set);
    const DequantTable& chroma = at(ctx.dequant, table_set + 1);

    // All blocks are entropy-decoded first, then transformed.
    const std::size_t luma_blocks = corvane::luma_blocks(mode);
    const std::size_t blocks = luma_blocks + 2;
    bool has_ac[6] = {true, true, true, true, true, true};
    ctx.kernels.entropy(reader, ctx, dc_pred, coef, has_ac);

    const auto transform = [&](std::size_t k) {
        const DequantTable& table = k < luma_blocks ? luma : chroma;
        std::int32_t* const block = coef + 64 * k;
        if (has_ac[k]) {
            ctx.kernels.idct(block, table.data(), samples.data() + 64 * k);
            clear_blocks<1>(block);
        } else {
            // Without an AC coefficient only the DC was written.
            idct_block_dc_only(block[0], table, samples.data() + 64 * k, RANGE_LIMIT);
            block[0] = 0;
        }
    };

    // 4:2:0: blocks two by two (luma 0 and 1, 2 and 3, then Cb with Cr), in one call where
    // both have AC coefficients, for the sets that transform two blocks at once; a block
    // without AC coefficients takes the shortcut instead. 4:4:4 macroblocks transform one
    // block at a time: only Y and Cb could pair there, both with AC coefficients less
    // often, and the two-block AVX-512 kernel made whole 4:4:4 frames no faster
    // (docs/performance.md).
    std::size_t k = 0;
    for (; mode == SubsamplingMode::Yuv420 && k + 1 < blocks; k += 2) {
        if (has_ac[k] && has_ac[k + 1]) {
            const DequantTable& t0 = k < luma_blocks ? luma : chroma;
            const DequantTable& t1 = k + 1 < luma_blocks ? luma : chroma;
            ctx.kernels.idct2(coef + 64 * k, t0.data(), t1.data(), samples.data() + 64 * k);
            clear_blocks<2>(coef + 64 * k);
        } else {
            transform(k);
            transform(k + 1);
        }
    }
    for (; k < blocks; ++k) transform(k);
}

Expected<SubsamplingMode> frame_mode(std::span<const std::uint8_t> codec_data) {
    if (codec_data.size() < 4) return DecodeError{DecodeErrorKind::TooShort};
    const std::uint32_t mode_word = std::uint32_t{codec_data[2]} << 8 | codec_data[3];
    if (mode_word == MODE_WORD_YUV420) return SubsamplingMode::Yuv420;
    if (mode_word == MODE_WORD_YUV444) return SubsamplingMode::Yuv444;
    return DecodeError{DecodeErrorKind::UnknownMode, mode_word};
}

std::optional<DecodeError> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                         std::uint64_t width, std::uint64_t height,
                                         PictureAllocator& allocator, const dsp::Kernels& kernels) {
    FreshPicture target(allocator, codec_data.size());
    if (auto error = decode_frame_with(codec_data, width, height, kernels, target)) return error;
    target.finish();
    return std::nullopt;
}

namespace {

class VectorAllocator final : public PictureAllocator {
public:
    std::uint8_t* allocate(std::uint64_t size, bool) override {
        if (size > buffer.max_size()) throw std::bad_alloc();
        buffer.assign(static_cast<std::size_t>(size), 0);
        return buffer.data();
    }
    std::vector<std::uint8_t> buffer;
};

}  // namespace

Expected<std::vector<std::uint8_t>> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                                  std::uint64_t width, std::uint64_t height,
                                                  const dsp::Kernels& kernels) {
    VectorAllocator allocator;
    if (auto error = decode_to_rgb(codec_data, width, height, allocator, kernels)) return *error;
    return std::move(allocator.buffer);
}

InPlaceResult decode_in_place(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                              std::uint64_t height, std::span<std::uint8_t> picture,
                              const dsp::Kernels& kernels) {
    // The driver reads the mode again and fails the same way on a frame without one.
    const Expected<SubsamplingMode> mode = frame_mode(codec_data);
    if (!mode) return {mode.error(), {}};
    const auto decode = [&](auto&& target) -> InPlaceResult {
        if (auto error = decode_atomically(codec_data, width, height, kernels, target))
            return {error, {}};
        return {std::nullopt, target.damage()};
    };
    if (mode.value() == SubsamplingMode::Yuv420) return decode(StagedPicture(picture));
    return decode(UndoPicture(picture));
}

}  // namespace corvane
