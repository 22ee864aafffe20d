#include "decode/entropy.hpp"

#include "decode/context.hpp"
#include "format/samples.hpp"

namespace corvane {
namespace {

// The most bytes that the entropy decoding of one macroblock can read. A block consumes at
// most 22 bits of DC (an 11-bit code and 11 value bits) and 63 * 26 bits of AC (16-bit codes
// and 10 value bits), 1660 bits; six blocks 9960 bits. A BitBuffer64 holds at least one bit
// when it loads and at most 64 afterwards, so it loads at most (9960 + 63) / 32 words; the
// AC loop also reads the word after the last one it loads (its refill reads a word every
// step and keeps it only when it needs it), one more.
constexpr std::uint64_t kBlockMaxLoad = 4 * ((1660 + 63) / 32 + 1);
constexpr std::uint64_t kMacroblockMaxLoad = 4 * ((6 * 1660 + 63) / 32 + 1);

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
constexpr EntropyLookups BUILTIN_LOOKUPS = {
    {build_dc_lookup(BUILTIN[DC_LUMA]), build_dc_lookup(BUILTIN[DC_CHROMA])},
    {build_pair_lookup(BUILTIN[AC_LUMA]), build_pair_lookup(BUILTIN[AC_CHROMA])},
};

// A symbol through the full 16-bit tables, exactly as decode_symbol does it.
inline std::uint32_t decode_symbol_full(BitBuffer64& bits, const HuffmanTable& table) {
    const std::uint32_t p = bits.peek(16);
    const std::uint32_t len = table.code_length[p];
    bits.skip(len);
    const std::uint32_t code = len ? p >> (16 - len) : 0;
    const std::uint32_t rank = (code - table.first_code[len]) & 0xFFFF;
    return at(table.symbol, 256 * std::size_t{rank} + len);
}

}  // namespace

HuffmanTables build_huffman_tables() { return make_tables(); }

const HuffmanTables& builtin_huffman_tables() { return BUILTIN; }

const EntropyLookups& builtin_entropy_lookups() { return BUILTIN_LOOKUPS; }

namespace {

// decode_block_fast, inlined into the macroblock loop below so that the bit buffer stays in
// registers from block to block.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline std::int32_t
block_fast(BitBuffer64& state, const HuffmanTable& dc_table, const HuffmanLookup& dc_lookup,
           const HuffmanTable& ac_table, const PairLookup& ac_lookup, std::int32_t dc_pred,
           std::int32_t* coefficients, bool& has_ac) {
    // A local copy stays in registers: the coefficient stores may alias the 32-bit count.
    BitBuffer64 bits = state;
    // Every step below refills first and then consumes at most 16 + 11 bits, so the 33 bits
    // a refill guarantees always suffice.
    bits.refill();
    std::int32_t d;
    if (const std::uint32_t e = dc_lookup[bits.peek(kLookupBits)]; e & 31) [[likely]] {
        d = static_cast<std::int32_t>(e) >> 16;
        bits.skip(e & 31);
    } else {
        std::uint32_t s;
        if (const std::uint32_t len = (e >> 6) & 15) {
            s = (e >> 16) & 0xFF;
            bits.skip(len);
        } else {
            s = decode_symbol_full(bits, dc_table);
        }
        s &= 15;
        d = 0;
        if (s > 0) {
            d = extend(bits.peek(s), s);
            bits.skip(s);
        }
    }
    dc_pred = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                        static_cast<std::uint32_t>(d));
    coefficients[0] = dc_pred;

    bool any = false;
    std::uint32_t k = 1;
    // The AC loop keeps the buffer in three registers and refills after every step without a
    // branch: a word is loaded whenever no more than 32 bits are left, as refill() does, so
    // every step starts with at least 33 bits. A step consumes at most 21 (an 11-bit code and
    // 10 value bits), which leaves at least 12, enough for the next step's 11-bit index: that
    // index is read from the bits before the refill merges the new word in, so the load of
    // the next entry waits only for the shift, not for the refill.
    bits.refill();
    std::uint64_t acc = bits.acc;
    std::uint32_t count = bits.bits;
    const std::uint8_t* next = bits.next;
    std::uint64_t index = acc >> (64 - kPairBits);
    for (;;) {
        const std::uint64_t e = ac_lookup[index];
        if (!(e & 63)) [[unlikely]] {
            // A code longer than kPairBits: through the 16-bit table.
            bits = {acc, count, next};
            const std::uint32_t rs = decode_symbol_full(bits, ac_table);
            const std::uint32_t size = rs & 0x0F;
            const std::uint32_t run = rs >> 4;
            if (size == 0) {
                if (run != 15) break;
                k += 16;
            } else {
                k += run;
                if (k >= 64) break;
                coefficients[NATURAL_ORDER[k]] = extend(bits.peek(size), size);
                any = true;
                bits.skip(size);
                ++k;
            }
            if (k >= 64) break;
            bits.refill();
            acc = bits.acc;
            count = bits.bits;
            next = bits.next;
            index = acc >> (64 - kPairBits);
            continue;
        }
        const std::uint32_t k1 = k + ((e >> 10) & 63);  // run; 63 for an end of block
        if (k1 >= 64) {
            // The code only; any value bits stay unread.
            const std::uint32_t n = (e >> 6) & 15;
            bits = {acc << n, count - n, next};
            break;
        }
        if (((e >> 28) & 31) > kPairBits) [[unlikely]] {
            // A value that did not fit in the window: from the bits after the code. A value
            // whose top bit is 0 stands for itself minus 2^size - 1.
            const std::uint32_t size = (e >> 33) & 15;
            const std::uint64_t after = acc << ((e >> 6) & 15);
            const std::uint64_t value = (after >> 1) >> (63 - size);
            const std::uint64_t negative =
                ~static_cast<std::uint64_t>(static_cast<std::int64_t>(after) >> 63);
            coefficients[NATURAL_ORDER[k1]] =
                static_cast<std::int32_t>(value - (negative & ((std::uint64_t{1} << size) - 1)));
        } else {
            coefficients[NATURAL_ORDER[k1]] =
                static_cast<std::int32_t>(static_cast<std::int64_t>(e << 16) >> 53);
        }
        any = true;
        // Without a second symbol its run and value are 0: position k1 + 1 receives a zero
        // and is where the next symbol starts.
        const std::uint32_t k2 = k1 + 1 + ((e >> 21) & 63);
        if (k2 >= 64) {
            // Position 63 ends the block before the second code is read.
            const std::uint32_t n = k1 == 63 ? (e >> 28) & 31 : (e >> 16) & 31;
            bits = {acc << n, count - n, next};
            break;
        }
        coefficients[NATURAL_ORDER[k2]] = static_cast<std::int16_t>(e >> 48);
        k = k2 + ((e >> 27) & 1);
        // Bit 5 is 0, so e & 63 is the length, and a 64-bit shift by e does the masking.
        const std::uint64_t shifted = acc << (e & 63);
        count -= e & 31;
        index = shifted >> (64 - kPairBits);
        const std::uint64_t load = count <= 32;
        acc = shifted | ((std::uint64_t{load_le32(next)} << 32 >> count) & (0 - load));
        count += 32 * static_cast<std::uint32_t>(load);
        next += 4 * load;
        if (k >= 64) {
            bits = {acc, count, next};
            break;
        }
    }
    has_ac = any;
    state = bits;
    return dc_pred;
}

}  // namespace

std::int32_t decode_block_fast(BitBuffer64& state, const HuffmanTable& dc_table,
                               const HuffmanLookup& dc_lookup, const HuffmanTable& ac_table,
                               const PairLookup& ac_lookup, std::int32_t dc_pred,
                               std::int32_t* coefficients, bool& has_ac) {
    return block_fast(state, dc_table, dc_lookup, ac_table, ac_lookup, dc_pred, coefficients,
                      has_ac);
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
    const std::uint64_t size = reader.data.size();
    const auto room = [&](std::uint64_t bytes) {
        return reader.position <= size && size - reader.position >= bytes;
    };
    if (room(kMacroblockMaxLoad)) [[likely]] {
        // The blocks in stream order as each_block has them, written out: through a lambda
        // that captures the bit buffer, GCC kept the buffer in memory between blocks.
        BitBuffer64 bits = BitBuffer64::take(reader);
        const std::size_t luma = luma_blocks(ctx.mode);
        for (std::size_t k = 0; k < luma; ++k)
            dc_pred.y = block_fast(bits, h[DC_LUMA], lookup.dc[0], h[AC_LUMA], lookup.ac[0],
                                   dc_pred.y, coefficients + 64 * k, has_ac[k]);
        dc_pred.cb = block_fast(bits, h[DC_CHROMA], lookup.dc[1], h[AC_CHROMA], lookup.ac[1],
                                dc_pred.cb, coefficients + 64 * luma, has_ac[luma]);
        dc_pred.cr = block_fast(bits, h[DC_CHROMA], lookup.dc[1], h[AC_CHROMA], lookup.ac[1],
                                dc_pred.cr, coefficients + 64 * (luma + 1), has_ac[luma + 1]);
        bits.give_back(reader);
        return;
    }
    // Near the end of the data, block by block: the fast path while one block's worth of
    // words is left, then the reference reader, which supplies the zero bits.
    const std::span<std::int32_t, 384> all(coefficients, 384);
    each_block(
        ctx.mode, dc_pred, [&](std::size_t k, HuffmanIndex dc, HuffmanIndex ac, std::int32_t pred) {
            if (!room(kBlockMaxLoad)) return decode_block(reader, h[dc], h[ac], pred, all, 64 * k);
            BitBuffer64 bits = BitBuffer64::take(reader);
            pred = decode_block_fast(bits, h[dc], lookup.dc[dc / 2], h[ac], lookup.ac[ac / 2], pred,
                                     coefficients + 64 * k, has_ac[k]);
            bits.give_back(reader);
            return pred;
        });
}

}  // namespace corvane
