// Huffman decoding of one 8x8 block's coefficients (baseline JPEG entropy coding with the
// four fixed tables: DC luma, AC luma, DC chroma, AC chroma).
//
// A table decodes a symbol from the next 16 stream bits in three reads: the code length
// by 16-bit prefix, then the symbol by (rank of the code among codes of its length,
// length). With the built-in data the rank is at most 124, so 256 * rank + length stays
// below 65536; the index is still checked because it is derived from stream bits.
//
// Quirks that the tables reproduce on purpose: prefix 0xFFFF has length 0 (nothing is
// consumed, symbol 0); in the DC tables the prefixes that begin with no code (nine 1 bits
// in luma, eleven in chroma) take the length of the longest code and decode as symbol 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bits/bit_reader.hpp"
#include "format/errors.hpp"
#include "format/huffman_tables.hpp"

namespace corvane {

struct HuffmanTable {
    std::array<std::uint8_t, 65536> code_length{};
    std::array<std::uint8_t, 65536> symbol{};
    std::array<std::uint16_t, 17> first_code{};

    // counts[L] (L = 1..16) codes of length L, `values` in code order, `boundaries` as
    // (16-bit prefix boundary, code length) pairs: prefixes from the previous boundary up to
    // this one minus 1 begin with a code of that length. The first pair is (0, 0).
    static constexpr HuffmanTable build(std::span<const std::int32_t, 17> counts,
                                        std::span<const std::uint8_t> values,
                                        std::span<const std::uint32_t> boundaries);
};

using HuffmanTables = std::array<HuffmanTable, 4>;

constexpr HuffmanTable HuffmanTable::build(std::span<const std::int32_t, 17> counts,
                                           std::span<const std::uint8_t> values,
                                           std::span<const std::uint32_t> boundaries) {
    HuffmanTable t;
    // Symbols by (rank, length).
    std::size_t j = 0;
    for (std::uint32_t len = 1; len <= 16; ++len)
        for (std::int32_t r = 0; r < counts[len]; ++r)
            at(t.symbol, 256 * static_cast<std::size_t>(r) + len) = at(values, j++);

    // Canonical code assignment: the first code of each length.
    std::uint32_t code = 0;
    for (std::uint32_t len = 1; len <= 16; ++len) {
        if (counts[len] > 0) {
            t.first_code[len] = static_cast<std::uint16_t>(code);
            code += static_cast<std::uint32_t>(counts[len]);
        } else {
            t.first_code[len] = 0xFFFF;
        }
        if (len < 16) code *= 2;
    }

    // Code length by 16-bit prefix, from the boundary pairs. Entry 0 is set directly and
    // entry 0xFFFF keeps 0.
    t.code_length[0] = 2;
    std::size_t i = 1;
    for (std::uint32_t p = 1; p <= 0xFFFE; ++p) {
        if (p >= at(boundaries, 2 * i)) ++i;
        t.code_length[p] = static_cast<std::uint8_t>(at(boundaries, 2 * i + 1) & 0xFF);
    }
    return t;
}

// Combined lookup of a DC table: indexed by the next kLookupBits stream bits, an entry says
// how long the code there is and, when its value bits fit in the same bits too, the value
// itself. An entry is resolved when its bits 0..4 are not 0:
//   bits 0..4    resolved: code length plus value size, the bits the step consumes (bit 5
//                stays 0, so the entry itself can serve as a 64-bit shift count)
//   bits 6..9    code length (1..kLookupBits); 0 in an entry with no short code, where no
//                code of at most kLookupBits bits begins or where the 16-bit table would
//                disagree with a short prefix (the prefix of sixteen 1 bits)
//   bits 16..31  resolved: the extended value, signed (|value| < 2^11); otherwise bits
//                16..23 hold the symbol of a short code
inline constexpr std::uint32_t kLookupBits = 10;
using HuffmanLookup = std::array<std::uint32_t, 1u << kLookupBits>;

// The code that begins `used` bits into the `bits`-bit window p, as the 16-bit table decodes
// it whatever bits follow the window; `length` 0 where that is not settled by the window.
struct ShortCode {
    std::uint32_t length = 0;
    std::uint32_t symbol = 0;
};

constexpr ShortCode short_code(const HuffmanTable& t, std::uint32_t p, std::uint32_t bits,
                               std::uint32_t used) {
    if (used >= bits) return {};
    const std::uint32_t rest = bits - used;
    // The window's remaining bits left-aligned in 16; `hi` with every unknown bit set.
    const std::uint32_t lo = ((p << used) & ((1u << bits) - 1)) << (16 - bits);
    const std::uint32_t hi = lo | ((1u << (16 - rest)) - 1);
    const std::uint32_t len = t.code_length[lo];
    // Every 16-bit window with these leading bits must decode alike.
    if (len == 0 || len > rest || t.code_length[hi] != len) return {};
    const std::uint32_t code = lo >> (16 - len);
    const std::uint32_t rank = (code - t.first_code[len]) & 0xFFFF;
    return {len, t.symbol[256 * rank + len]};
}

// The extended value of the `size` bits that begin `used` bits into the window p.
constexpr std::int32_t window_value(std::uint32_t p, std::uint32_t bits, std::uint32_t used,
                                    std::uint32_t size) {
    if (size == 0) return 0;
    return extend((p >> (bits - used - size)) & ((1u << size) - 1), size);
}

constexpr HuffmanLookup build_dc_lookup(const HuffmanTable& t) {
    HuffmanLookup out{};
    for (std::uint32_t p = 0; p < (1u << kLookupBits); ++p) {
        const ShortCode c = short_code(t, p, kLookupBits, 0);
        if (c.length == 0) continue;
        const std::uint32_t size = c.symbol;
        if (size > 15 || c.length + size > kLookupBits) {
            out[p] = c.length << 6 | c.symbol << 16;
            continue;
        }
        const std::int32_t value = window_value(p, kLookupBits, c.length, size);
        out[p] = (c.length + size) | c.length << 6 | static_cast<std::uint32_t>(value) << 16;
    }
    return out;
}

// Lookup of an AC table that decodes up to two coefficients a step: indexed by the next
// kPairBits stream bits, an entry holds the first code there with its value and, when they
// fit in the window too, the code and value bits of the second. Screen content is mostly
// short codes with small values: on the desktop pictures of the benchmark 47 to 50 % of the
// pairs of successive AC symbols fit in 11 bits. 2^11 entries of 8 bytes are 16 KiB a
// table. 12 bits would pair 53 to 60 % but measured no faster: the two tables would take
// 64 KiB, more than a 48 KiB first-level cache; 10 bits pair 42 %, and were slower.
//   bits 0..5    the bits the step consumes (1..21, so bit 5 stays 0 and the entry itself
//                can serve as a 64-bit shift count); 0 where no code of at most kPairBits
//                bits begins, or where the 16-bit table would disagree with the window (the
//                prefix of sixteen 1 bits): such a step goes through the 16-bit table
//   bits 6..9    length of the first code
//   bits 10..15  run of the first symbol; an end of block is given the run 63, which ends the
//                block like a run past position 63 after its code, and ZRL is run 15 with
//                the value 0 (storing 0 in the cleared buffer changes nothing)
//   bits 16..20  the bits consumed when the second symbol ends the block: both codes and
//                the first value (a second end of block, or a run past position 63)
//   bits 21..26  run of the second symbol, as bits 10..15 (0 when there is none)
//   bit 27       1 when there is a second symbol
//   bits 28..32  first code and value (up to 21 bits): what is consumed when the first
//                coefficient lands on position 63, which ends the block before the second
//                symbol is read; above kPairBits the value lies past the window
//   bits 33..36  size of the first value
//   bits 37..47  the first value, signed (|value| < 2^10), when it lies in the window
//   bits 48..63  the second value, signed (0 when there is none, or for an end of block or
//                ZRL)
inline constexpr std::uint32_t kPairBits = 11;
using PairLookup = std::array<std::uint64_t, 1u << kPairBits>;

constexpr std::uint32_t ac_run(std::uint32_t symbol) {
    return (symbol & 15) == 0 && symbol >> 4 != 15 ? 63 : symbol >> 4;
}

constexpr std::uint64_t packed_value(std::int32_t v, std::uint32_t bits) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v) & ((1u << bits) - 1));
}

constexpr PairLookup build_pair_lookup(const HuffmanTable& t) {
    PairLookup out{};
    for (std::uint32_t p = 0; p < (1u << kPairBits); ++p) {
        const ShortCode a = short_code(t, p, kPairBits, 0);
        if (a.length == 0) continue;
        const std::uint32_t run1 = ac_run(a.symbol), size1 = a.symbol & 15;
        const std::uint32_t t1 = a.length + size1;
        const std::int32_t v1 = t1 <= kPairBits ? window_value(p, kPairBits, a.length, size1) : 0;
        const std::uint64_t first = std::uint64_t{a.length} << 6 | std::uint64_t{run1} << 10 |
                                    std::uint64_t{t1} << 28 | std::uint64_t{size1} << 33 |
                                    packed_value(v1, 11) << 37;
        std::uint64_t e = std::uint64_t{t1} | std::uint64_t{t1} << 16 | first;
        const ShortCode b =
            t1 > kPairBits || run1 == 63 ? ShortCode{} : short_code(t, p, kPairBits, t1);
        const std::uint32_t size2 = b.symbol & 15;
        if (b.length != 0 && t1 + b.length + size2 <= kPairBits) {
            const std::int32_t v2 = window_value(p, kPairBits, t1 + b.length, size2);
            e = std::uint64_t{t1 + b.length + size2} | std::uint64_t{t1 + b.length} << 16 |
                std::uint64_t{ac_run(b.symbol)} << 21 | std::uint64_t{1} << 27 | first |
                packed_value(v2, 16) << 48;
        }
        out[p] = e;
    }
    return out;
}

// The lookups of the built-in tables, luma then chroma, built at compile time.
struct EntropyLookups {
    std::array<HuffmanLookup, 2> dc;
    std::array<PairLookup, 2> ac;
};

const EntropyLookups& builtin_entropy_lookups();

HuffmanTables build_huffman_tables();

// The four tables, built once at compile time by the same function.
const HuffmanTables& builtin_huffman_tables();

// The DC predictors of the three components, carried from macroblock to macroblock.
struct DcPredictors {
    std::int32_t y = 0;
    std::int32_t cb = 0;
    std::int32_t cr = 0;
};

// Decode one symbol: look at the next 16 bits, consume the code, return its symbol.
inline std::uint32_t decode_symbol(BitReader& reader, const HuffmanTable& table) {
    const std::uint32_t p = reader.window;
    const std::uint32_t len = table.code_length[p >> 16];
    reader.skip(len);
    const std::uint32_t code = len ? p >> (32 - len) : 0;
    const std::uint32_t rank = (code - table.first_code[len]) & 0xFFFF;
    return at(table.symbol, 256 * std::size_t{rank} + len);
}

// Decode one block into coefficients[base .. base + 63] (natural order); the caller has
// zeroed the slot. Returns the new DC predictor, which is also stored at coefficients[base].
std::int32_t decode_block(BitReader& reader, const HuffmanTable& dc_table,
                          const HuffmanTable& ac_table, std::int32_t dc_pred,
                          std::span<std::int32_t, 384> coefficients, std::size_t base);

// The same decoding through a BitBuffer64, the DC table's combined lookup and the AC table's
// pair lookup; the caller guarantees that the data holds every word the block may load (a block
// consumes at most 22 + 63 * 26 bits). Returns the new DC predictor. `has_ac` is true when any AC
// coefficient was stored, and may be true when none was (a ZRL may store a zero).
std::int32_t decode_block_fast(BitBuffer64& bits, const HuffmanTable& dc_table,
                               const HuffmanLookup& dc_lookup, const HuffmanTable& ac_table,
                               const PairLookup& ac_lookup, std::int32_t dc_pred,
                               std::int32_t* coefficients, bool& has_ac);

// The coefficients of one DCT macroblock, its blocks in stream order (the luma blocks of a
// 4:2:0 macroblock form one prediction chain): block k into coefficients[64 k .. 64 k + 63],
// natural order, which the caller has zeroed for the mode's blocks; has_ac[k] as in
// decode_block_fast (true wherever the reference reader decoded the block). The two entries
// of the kernel sets' `entropy` slot (dsp/decode/kernels.hpp):
//  - reference: every block through the reference reader (decode_block);
//  - fast: through a BitBuffer64 and the lookups while the data holds every word
//    the blocks may load, and the reference reader near the end of the data, which supplies
//    its zero bits. Both decode exactly the same coefficients.
struct FrameContext;
void entropy_decode_reference(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                              std::int32_t* coefficients, bool* has_ac);
void entropy_decode_fast(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                         std::int32_t* coefficients, bool* has_ac);

}  // namespace corvane
