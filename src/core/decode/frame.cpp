#include "decode/frame.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "decode/idct.hpp"
#include "format/samples.hpp"

namespace corvane {
namespace {

// The most bytes that the entropy decoding of one macroblock can load. A block consumes at
// most 22 bits of DC (an 11-bit code and 11 value bits) and 63 * 26 bits of AC (16-bit codes
// and 10 value bits), 1660 bits; six blocks 9960 bits. A BitBuffer64 holds at least one bit
// when it loads and at most 64 afterwards, so it loads at most (9960 + 63) / 32 words.
constexpr std::uint64_t kBlockMaxLoad = 4 * ((1660 + 63) / 32);
constexpr std::uint64_t kMacroblockMaxLoad = 4 * ((6 * 1660 + 63) / 32);

}  // namespace

void decode_dct_macroblock(BitReader& reader, const FrameContext& ctx, std::uint64_t table_set,
                           DcPredictors& dc_pred, MacroblockSamples samples) {
    // Only the slots of this mode's blocks are cleared, written and read: every sample of
    // them is written by its transform before the placement reads it.
    std::array<std::int32_t, 384> coefficients;
    const SubsamplingMode mode = ctx.mode;
    const DequantTable& luma = at(ctx.dequant, table_set);
    const DequantTable& chroma = at(ctx.dequant, table_set + 1);
    const HuffmanTables& huffman = ctx.huffman;
    const HuffmanTable& dc_luma = huffman[DC_LUMA];
    const HuffmanTable& ac_luma = huffman[AC_LUMA];
    const HuffmanTable& dc_chroma = huffman[DC_CHROMA];
    const HuffmanTable& ac_chroma = huffman[AC_CHROMA];

    // All blocks are entropy-decoded first, in stream order; the four luma blocks of a 4:2:0
    // macroblock form one prediction chain.
    const std::size_t luma_blocks = mode == SubsamplingMode::Yuv420 ? 4 : 1;
    const std::size_t blocks = luma_blocks + 2;
    // Constant sizes, so the clearing is inlined.
    if (mode == SubsamplingMode::Yuv420)
        std::memset(coefficients.data(), 0, 6 * 64 * sizeof(std::int32_t));
    else
        std::memset(coefficients.data(), 0, 3 * 64 * sizeof(std::int32_t));
    bool has_ac[6] = {true, true, true, true, true, true};
    const std::uint64_t size = reader.data.size();
    // The reference kernel set reads every block through the reference reader.
    const bool fast = ctx.kernels.fast_entropy;
    const HuffmanLookups& lookup = ctx.lookups;
    if (fast && reader.position <= size && size - reader.position >= kMacroblockMaxLoad)
        [[likely]] {
        BitBuffer64 bits = BitBuffer64::take(reader);
        for (std::size_t k = 0; k < luma_blocks; ++k)
            dc_pred.y = decode_block_fast(bits, dc_luma, lookup[DC_LUMA], ac_luma, lookup[AC_LUMA],
                                          dc_pred.y, coefficients.data() + 64 * k, has_ac[k]);
        dc_pred.cb = decode_block_fast(bits, dc_chroma, lookup[DC_CHROMA], ac_chroma,
                                       lookup[AC_CHROMA], dc_pred.cb,
                                       coefficients.data() + 64 * luma_blocks, has_ac[luma_blocks]);
        dc_pred.cr = decode_block_fast(
            bits, dc_chroma, lookup[DC_CHROMA], ac_chroma, lookup[AC_CHROMA], dc_pred.cr,
            coefficients.data() + 64 * (luma_blocks + 1), has_ac[luma_blocks + 1]);
        bits.give_back(reader);
    } else {
        // Near the end of the data, block by block: the fast path while one block's worth of
        // words is left, then the reference reader, which supplies the zero bits.
        const auto decode_one = [&](std::size_t k, bool luma_block, std::int32_t pred) {
            const HuffmanTable& dc = luma_block ? dc_luma : dc_chroma;
            const HuffmanTable& ac = luma_block ? ac_luma : ac_chroma;
            if (fast && reader.position <= size && size - reader.position >= kBlockMaxLoad) {
                BitBuffer64 bits = BitBuffer64::take(reader);
                pred = decode_block_fast(bits, dc, lookup[luma_block ? DC_LUMA : DC_CHROMA], ac,
                                         lookup[luma_block ? AC_LUMA : AC_CHROMA], pred,
                                         coefficients.data() + 64 * k, has_ac[k]);
                bits.give_back(reader);
                return pred;
            }
            return decode_block(reader, dc, ac, pred, coefficients, 64 * k);
        };
        for (std::size_t k = 0; k < luma_blocks; ++k) dc_pred.y = decode_one(k, true, dc_pred.y);
        dc_pred.cb = decode_one(luma_blocks, false, dc_pred.cb);
        dc_pred.cr = decode_one(luma_blocks + 1, false, dc_pred.cr);
    }

    const dsp::IdctFn idct = ctx.kernels.idct;
    for (std::size_t k = 0; k < blocks; ++k) {
        const DequantTable& table = k < luma_blocks ? luma : chroma;
        if (has_ac[k])
            idct(coefficients.data() + 64 * k, table.data(), samples.data() + 64 * k);
        else
            idct_block_dc_only(coefficients[64 * k], table, samples.data() + 64 * k, RANGE_LIMIT);
    }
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
    FreshPicture target(allocator);
    return decode_frame_with(codec_data, width, height, kernels, target);
}

namespace {

class VectorAllocator final : public PictureAllocator {
public:
    std::uint8_t* allocate(std::uint64_t size) override {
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
    InPlacePicture target(picture);
    if (auto error = decode_atomically(codec_data, width, height, kernels, target))
        return {error, {}};
    return {std::nullopt, target.damage()};
}

}  // namespace corvane
