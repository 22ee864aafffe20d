#include "decode/entropy.hpp"

#include "decode/context.hpp"
#include "decode/entropy_fast.hpp"
#include "format/samples.hpp"

namespace corvane {
namespace {

// The prefix ranges of each code length of the built-in tables (format/huffman_tables.hpp),
// for the 16-bit tables below.

// (boundary, length) pairs, flattened.
// clang-format off
constexpr std::uint32_t DC_LUMA_BOUNDARIES[26] = {
    0x0000, 0, 0x4000, 2, 0x6000, 3, 0x8000, 3, 0xA000, 3, 0xC000, 3, 0xE000, 3,
    0xF000, 4, 0xF800, 5, 0xFC00, 6, 0xFE00, 7, 0xFF00, 8, 0xFFFF, 9,
};
constexpr std::uint32_t AC_LUMA_BOUNDARIES[78] = {
    0x0000, 0,  0x4000, 2,  0x8000, 2,  0xA000, 3,  0xB000, 4,  0xC000, 4,  0xD000, 4,
    0xD800, 5,  0xE000, 5,  0xE800, 5,  0xEC00, 6,  0xF000, 6,  0xF200, 7,  0xF400, 7,
    0xF600, 7,  0xF800, 7,  0xF900, 8,  0xFA00, 8,  0xFB00, 8,  0xFB80, 9,  0xFC00, 9,
    0xFC80, 9,  0xFD00, 9,  0xFD80, 9,  0xFDC0, 10, 0xFE00, 10, 0xFE40, 10, 0xFE80, 10,
    0xFEC0, 10, 0xFEE0, 11, 0xFF00, 11, 0xFF20, 11, 0xFF40, 11, 0xFF50, 12, 0xFF60, 12,
    0xFF70, 12, 0xFF80, 12, 0xFF82, 15, 0xFFFF, 16,
};
constexpr std::uint32_t DC_CHROMA_BOUNDARIES[26] = {
    0x0000, 0, 0x4000, 2, 0x8000, 2, 0xC000, 2, 0xE000, 3, 0xF000, 4,  0xF800, 5,
    0xFC00, 6, 0xFE00, 7, 0xFF00, 8, 0xFF80, 9, 0xFFC0, 10, 0xFFFF, 11,
};
constexpr std::uint32_t AC_CHROMA_BOUNDARIES[90] = {
    0x0000, 0,  0x4000, 2,  0x8000, 2,  0xA000, 3,  0xB000, 4,  0xC000, 4,  0xC800, 5,
    0xD000, 5,  0xD800, 5,  0xE000, 5,  0xE400, 6,  0xE800, 6,  0xEC00, 6,  0xF000, 6,
    0xF200, 7,  0xF400, 7,  0xF600, 7,  0xF700, 8,  0xF800, 8,  0xF900, 8,  0xFA00, 8,
    0xFA80, 9,  0xFB00, 9,  0xFB80, 9,  0xFC00, 9,  0xFC80, 9,  0xFD00, 9,  0xFD80, 9,
    0xFDC0, 10, 0xFE00, 10, 0xFE40, 10, 0xFE80, 10, 0xFEC0, 10, 0xFEE0, 11, 0xFF00, 11,
    0xFF20, 11, 0xFF40, 11, 0xFF50, 12, 0xFF60, 12, 0xFF70, 12, 0xFF80, 12, 0xFF84, 14,
    0xFF86, 15, 0xFF88, 15, 0xFFFF, 16,
};
// clang-format on

constexpr HuffmanTables make_tables() {
    return {
        HuffmanTable::build(DC_LUMA_COUNTS, DC_VALUES, DC_LUMA_BOUNDARIES),
        HuffmanTable::build(AC_LUMA_COUNTS, AC_LUMA_VALUES, AC_LUMA_BOUNDARIES),
        HuffmanTable::build(DC_CHROMA_COUNTS, DC_VALUES, DC_CHROMA_BOUNDARIES),
        HuffmanTable::build(AC_CHROMA_COUNTS, AC_CHROMA_VALUES, AC_CHROMA_BOUNDARIES),
    };
}

constexpr HuffmanTables BUILTIN = make_tables();
}  // namespace

constexpr EntropyLookups BUILTIN_ENTROPY_LOOKUPS = {
    {build_dc_lookup(BUILTIN[DC_LUMA], BUILTIN[AC_LUMA]),
     build_dc_lookup(BUILTIN[DC_CHROMA], BUILTIN[AC_CHROMA])},
    {build_ac_lookup(BUILTIN[AC_LUMA]), build_ac_lookup(BUILTIN[AC_CHROMA])},
};

// Every step the built-in AC lookups cannot decode lies in the windows that long_codes
// covers, so the fast decoder never reads the 16-bit tables for an AC code.
constexpr bool long_codes_cover(const AcLookup& lookup) {
    for (std::uint32_t p = 0; p < kLongBase >> (16 - kPairBits); ++p)
        if (lookup.steps[p].consumed == 0) return false;
    return true;
}
static_assert(long_codes_cover(BUILTIN_ENTROPY_LOOKUPS.ac[0]) &&
              long_codes_cover(BUILTIN_ENTROPY_LOOKUPS.ac[1]));

HuffmanTables build_huffman_tables() { return make_tables(); }

const HuffmanTables& builtin_huffman_tables() { return BUILTIN; }

const EntropyLookups& builtin_entropy_lookups() { return BUILTIN_ENTROPY_LOOKUPS; }

std::int32_t decode_block_fast(BitReader& reader, const HuffmanTable& dc_table,
                               const HuffmanLookup& dc_lookup, const HuffmanTable& ac_table,
                               const AcLookup& ac_lookup, std::int32_t dc_pred,
                               std::int32_t* coefficients, bool& has_ac) {
    FastBits bits = FastBits::take(reader);
    dc_pred =
        fast_block(bits, dc_table, dc_lookup, ac_table, ac_lookup, dc_pred, coefficients, has_ac);
    bits.give_back(reader);
    return dc_pred;
}

std::int32_t decode_block(BitReader& reader, const HuffmanTable& dc_table,
                          const HuffmanTable& ac_table, std::int32_t dc_pred,
                          std::span<std::int32_t, 384> coefficients, std::size_t base) {
    // DC: size category (0..11 with the built-in tables), then that many value bits. The
    // predictor is updated with wrap-around in 32 bits.
    const std::uint32_t s = decode_symbol(reader, dc_table);
    if (s > 0) {
        const std::int32_t d = extend(reader.window >> (32 - (s & 15)), s & 15);
        reader.skip(s & 15);
        dc_pred = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                            static_cast<std::uint32_t>(d));
    }
    at(coefficients, base) = dc_pred;

    // AC: run/size symbols in zig-zag order. A run past position 63 ends the block after its
    // code and leaves its value bits unread; a ZRL reaching 64 ends it without an end code.
    for (std::uint32_t k = 1; k < 64; ++k) {
        const std::uint32_t rs = decode_symbol(reader, ac_table);
        const std::uint32_t size = rs & 0x0F;
        const std::uint32_t run = rs >> 4;
        if (size == 0) {
            if (run != 15) break;
            k += 15;
            continue;
        }
        k += run;
        if (k >= 64) break;
        const std::int32_t v = extend(reader.window >> (32 - size), size);
        reader.skip(size);
        at(coefficients, base + NATURAL_ORDER[k]) = v;
    }
    return dc_pred;
}

namespace {

// Calls decode(k, DC table, AC table, predictor) for the blocks of a macroblock in stream order
// (the luma blocks, then Cb, then Cr) and keeps the predictor each returns.
template <typename Decode>
void each_block(SubsamplingMode mode, DcPredictors& dc_pred, Decode&& decode) {
    const std::size_t luma = luma_blocks(mode);
    for (std::size_t k = 0; k < luma; ++k) dc_pred.y = decode(k, DC_LUMA, AC_LUMA, dc_pred.y);
    dc_pred.cb = decode(luma, DC_CHROMA, AC_CHROMA, dc_pred.cb);
    dc_pred.cr = decode(luma + 1, DC_CHROMA, AC_CHROMA, dc_pred.cr);
}

}  // namespace

void entropy_decode_reference(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                              std::int32_t* coefficients, bool*) {
    const HuffmanTables& h = ctx.huffman;
    const std::span<std::int32_t, 384> all(coefficients, 384);
    each_block(ctx.mode, dc_pred,
               [&](std::size_t k, HuffmanIndex dc, HuffmanIndex ac, std::int32_t pred) {
                   return decode_block(reader, h[dc], h[ac], pred, all, 64 * k);
               });
}

void entropy_decode_fast(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                         std::int32_t* coefficients, bool* has_ac) {
    const HuffmanTables& h = ctx.huffman;
    const EntropyLookups& lookup = ctx.lookups;
    if (room_for(reader, kMacroblockMaxLoad)) [[likely]] {
        fast_macroblock(reader, h, luma_blocks(ctx.mode), dc_pred, coefficients, has_ac);
        return;
    }
    // Near the end of the data, block by block: the fast path while one block's worth of
    // words is left, then the reference reader, which supplies the zero bits.
    const std::span<std::int32_t, 384> all(coefficients, 384);
    each_block(
        ctx.mode, dc_pred, [&](std::size_t k, HuffmanIndex dc, HuffmanIndex ac, std::int32_t pred) {
            if (!room_for(reader, kBlockMaxLoad))
                return decode_block(reader, h[dc], h[ac], pred, all, 64 * k);
            return decode_block_fast(reader, h[dc], lookup.dc[dc / 2], h[ac], lookup.ac[ac / 2],
                                     pred, coefficients + 64 * k, has_ac[k]);
        });
}

}  // namespace corvane
