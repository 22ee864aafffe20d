#include "frame.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "dsp/dsp.hpp"
#include "idct.hpp"
#include "vq.hpp"

namespace corvane {
namespace {

// The most bytes that the entropy decoding of one macroblock can load. A block consumes at
// most 22 bits of DC (an 11-bit code and 11 value bits) and 63 * 26 bits of AC (16-bit codes
// and 10 value bits), 1660 bits; six blocks 9960 bits. A BitBuffer64 holds at least one bit
// when it loads and at most 64 afterwards, so it loads at most (9960 + 63) / 32 words.
constexpr std::uint64_t kBlockMaxLoad = 4 * ((1660 + 63) / 32);
constexpr std::uint64_t kMacroblockMaxLoad = 4 * ((6 * 1660 + 63) / 32);

}  // namespace

void decode_dct_macroblock(BitReader& reader, std::uint64_t x, std::uint64_t y,
                           const Picture& picture, const DequantTables& dequant,
                           std::uint64_t table_set, const HuffmanTables& huffman,
                           DcPredictors& dc_pred, SubsamplingMode mode, const ColorTables& colour,
                           const RangeLimitTable& range_limit) {
    // Only the slots of this mode's blocks are cleared, written and read: every sample of
    // them is written by its transform before the placement reads it.
    std::array<std::int32_t, 384> coefficients;
    std::array<std::uint8_t, 768> samples;
    const DequantTable& luma = at(dequant, table_set);
    const DequantTable& chroma = at(dequant, table_set + 1);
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
    // The short-code lookups are those of the built-in tables.
    const bool builtin = &huffman == &builtin_huffman_tables();
    const HuffmanLookups& lookup = builtin_huffman_lookups();
    if (builtin && reader.position <= size && size - reader.position >= kMacroblockMaxLoad)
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
            if (builtin && reader.position <= size && size - reader.position >= kBlockMaxLoad) {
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

    // The fastest kernel of this CPU serves the built-in tables, chosen once per macroblock;
    // any other table goes through the scalar reference.
    const dsp::NarrowMultipliers* narrow_luma = dsp::narrow_multipliers(luma);
    const dsp::NarrowMultipliers* narrow_chroma = dsp::narrow_multipliers(chroma);
    const dsp::IdctFn kernel = narrow_luma && narrow_chroma && &range_limit == &RANGE_LIMIT
                                   ? dsp::kernels().idct
                                   : nullptr;
    for (std::size_t k = 0; k < blocks; ++k) {
        const bool is_luma = k < luma_blocks;
        const DequantTable& table = is_luma ? luma : chroma;
        if (has_ac[k] && kernel)
            kernel(coefficients.data() + 64 * k, table, is_luma ? *narrow_luma : *narrow_chroma,
                   samples.data() + 64 * k);
        else if (has_ac[k])
            idct_block_scalar(coefficients, 64 * k, table, samples, 64 * k, range_limit);
        else
            idct_block_dc_only(coefficients[64 * k], table, samples.data() + 64 * k, range_limit);
    }
    convert_and_place(samples, x, y, picture, mode, colour, range_limit);
}

namespace {

// Product of two sizes, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

}  // namespace

std::optional<DecodeError> decode_to_rgb(std::span<const std::uint8_t> codec_data,
                                         std::uint64_t width, std::uint64_t height,
                                         PictureAllocator& allocator) {
    if (codec_data.size() < 4) return DecodeError{"codec_data too short (< 4 bytes)"};
    const std::uint32_t mode_word = std::uint32_t{codec_data[2]} << 8 | codec_data[3];
    SubsamplingMode mode;
    if (mode_word == MODE_WORD_YUV420)
        mode = SubsamplingMode::Yuv420;
    else if (mode_word == MODE_WORD_YUV444)
        mode = SubsamplingMode::Yuv444;
    else
        return DecodeError{"unknown mode " + std::to_string(mode_word)};

    // The fixed tables are built at compile time by the same build functions.
    const DequantTables& dequant =
        mode == SubsamplingMode::Yuv420 ? DEQUANT_YUV420 : DEQUANT_YUV444;
    const HuffmanTables& huffman = builtin_huffman_tables();
    const RangeLimitTable& range_limit = RANGE_LIMIT;
    const ColorTables& colour = COLOR_TABLES;

    const std::uint64_t size = macroblock_size(mode);
    const std::uint64_t shift = mode == SubsamplingMode::Yuv420 ? 4 : 3;
    const std::uint64_t blocks_wide = (width + size - 1) >> shift;
    const std::uint64_t blocks_high = (height + size - 1) >> shift;

    // A picture whose byte count does not fit in a signed 64-bit number cannot exist; the
    // true product is checked, so a size whose product would wrap is refused as well.
    const auto pixels = checked_mul(width, height);
    const auto byte_count = pixels ? checked_mul(*pixels, 3) : std::nullopt;
    if (!byte_count || *byte_count > static_cast<std::uint64_t>(INT64_MAX))
        fault("capacity overflow");
    Picture picture{{}, width, height};
    if (*byte_count > 0)
        picture.bytes = {allocator.allocate(*byte_count), static_cast<std::size_t>(*byte_count)};

    if (codec_data.size() < 12) return DecodeError{"codec_data too short for bitstream init"};

    BitReader reader = BitReader::open(codec_data, 4);
    DcPredictors dc_pred;
    VqPalette palette;
    std::uint64_t x = 0, y = 0;
    const std::uint64_t block_limit = std::max<std::uint64_t>(4096, *pixels >> 6);

    for (std::uint64_t blocks_read = 0;; ++blocks_read) {
        const std::uint32_t window = reader.window;
        const std::uint32_t code = window >> 28;
        if (code == FRAME_END) return std::nullopt;
        if (code & 8) {
            // Explicit position: 8-bit x and y right behind the code.
            x = (window >> 20) & 0xFF;
            y = (window >> 12) & 0xFF;
            reader.skip(20);
        } else {
            reader.skip(4);
        }
        switch (code) {
            case DCT:
            case DCT_AT:
                decode_dct_macroblock(reader, x, y, picture, dequant, 0, huffman, dc_pred, mode,
                                      colour, range_limit);
                break;
            case DCT_SECONDARY:
            case DCT_SECONDARY_AT:
                decode_dct_macroblock(reader, x, y, picture, dequant, 2, huffman, dc_pred, mode,
                                      colour, range_limit);
                break;
            case VQ_ONE:
            case VQ_ONE_AT:
            case VQ_TWO:
            case VQ_TWO_AT:
            case VQ_FOUR:
            case VQ_FOUR_AT: {
                const std::uint32_t kind = code & 7;  // 5, 6, 7: one, two, four colours
                read_vq_entries(reader, palette, kind == 5 ? 1 : (kind == 6 ? 2 : 4));
                fill_vq_block(reader, palette, x, y, picture, mode, colour, range_limit);
                break;
            }
            default:
                return DecodeError{"unknown block flag: " + std::to_string(code)};
        }
        if (++x >= blocks_wide) {
            x = 0;
            if (++y >= blocks_high) y = 0;
        }
        if (blocks_read == block_limit)
            return DecodeError{"exceeded block limit without FRAME_END marker"};
    }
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
                                                  std::uint64_t width, std::uint64_t height) {
    VectorAllocator allocator;
    if (auto error = decode_to_rgb(codec_data, width, height, allocator)) return *error;
    return std::move(allocator.buffer);
}

}  // namespace corvane
