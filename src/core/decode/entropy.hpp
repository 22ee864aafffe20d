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
// itself, and whether the block's end-of-block code follows within the same bits. An entry
// is resolved when its bits 0..4 are not 0:
//   bits 0..4    resolved: code length plus value size, the bits the step consumes, and
//                the end-of-block code's length when bit 5 is set
//   bit 5        resolved: the AC table's end-of-block code follows the value in the window,
//                so the block has no AC coefficients and ends here. Many blocks of screen
//                content have none (docs/performance.md has the share), and this saves
//                them an AC lookup and the exit from the AC loop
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

// `ac` is the AC table of the same component, for the end-of-block code.
constexpr HuffmanLookup build_dc_lookup(const HuffmanTable& t, const HuffmanTable& ac) {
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
        std::uint32_t used = c.length + size, end = 0;
        if (const ShortCode eob = short_code(ac, p, kLookupBits, used);
            eob.length != 0 && eob.symbol == 0 && used + eob.length <= kLookupBits) {
            used += eob.length;
            end = 32;
        }
        out[p] = used | end | c.length << 6 | static_cast<std::uint32_t>(value) << 16;
    }
    return out;
}

// Lookup of an AC table that decodes up to two coefficients a step: indexed by the next
// kPairBits stream bits, an entry holds the first code there with where its value lies and,
// when they fit in the window too, the code and value of the second. Screen content is mostly
// short codes with small values, so about half of the pairs of successive AC symbols fit in
// 11 bits. 12 bits pair more but are no faster, the two tables no longer fitting a 48 KiB
// first-level cache with the DC ones; 10 bits pair fewer, and are slower (docs/performance.md
// has the shares and times).
//
// An entry is eight bytes that the decoding loop reads one at a time: a byte load costs one
// instruction, where taking a field out of a 64-bit register costs two or three, and the
// loop is bound by its instruction count once the lookups no longer wait for each other.
// With k the position of the next coefficient, a step writes the first value at k + run and
// the second at k + run + second; one compare of that second position against 63 sends every
// step that ends the block, or that the entry cannot decode, to a slower path.
inline constexpr std::uint32_t kPairBits = 11;

struct AcStep {
    // The first value's bits in a 64-bit buffer whose top bit is the next stream bit: they
    // begin at bit value_start (64 less its code and value bits) and are value_size long. A
    // value past the window is read from there too; an end of block and ZRL have size 0.
    std::uint8_t value_start;
    std::uint8_t value_size;
    // The bits the step consumes when neither symbol ends the block: both codes and values.
    // 0 where no code of at most kPairBits bits begins, where an 11-bit code has value
    // bits (its value's top bit lies past the window), or where the 16-bit table would
    // disagree with the window (the prefix of sixteen 1 bits): such a step goes through the
    // 16-bit table.
    std::uint8_t consumed;
    // Positions from k to the first coefficient: the symbol's run; 63 for an end of block,
    // which ends the block like a run past position 63 after its code; ZRL is run 15 with
    // the value 0 (storing 0 in the cleared buffer changes nothing); 64 where consumed is 0.
    std::uint8_t run;
    // Positions from the first coefficient to the second, 1 + its run (64 for an end of
    // block); 0 without a second symbol, which stores second_value (0) on the first
    // coefficient's position just before the first value is stored there.
    std::uint8_t second;
    // Bits 0..3: the first value's size when its top bit is 0, which makes it stand for
    // itself minus 2^size - 1 (its top bit always lies in the window); otherwise 0. Bits
    // 4..7: the size of the second value, for the bits a step consumes when the second
    // symbol ends the block (its code, not its value).
    std::uint8_t sizes;
    // The second value, signed; 0 when there is none, or for an end of block or ZRL.
    std::int16_t second_value;
};

// The steps with consumed 0 (codes of more than kPairBits bits, 11-bit codes with value
// bits, the prefix of sixteen 1 bits) lie at the top of the 11-bit windows, since longer
// canonical codes are numerically larger; in the built-in tables all of them lie in the
// top 64 (entropy.cpp checks it at compile time). For the last kLongCodes values of the
// next 16 stream bits, `long_codes` holds what the 16-bit table decodes there, the symbol
// in bits 0..7 and the code length in bits 8..12: one load from a small table in place of
// the 16-bit table's three dependent loads from 64 KiB ones.
inline constexpr std::uint32_t kLongCodes = 2048;
inline constexpr std::uint32_t kLongBase = 0x10000 - kLongCodes;

// What the 16-bit table decodes at the 16-bit prefix p: symbol and code length (0 where no
// code begins).
struct FullSymbol {
    std::uint32_t symbol;
    std::uint32_t length;
};
constexpr FullSymbol full_symbol(const HuffmanTable& table, std::uint32_t p) {
    const std::uint32_t len = table.code_length[p];
    const std::uint32_t code = len ? p >> (16 - len) : 0;
    const std::uint32_t rank = (code - table.first_code[len]) & 0xFFFF;
    return {table.symbol[(256 * rank + len) & 0xFFFF], len};
}

// The steps of one AC table, with the small tables the loop reads next to them, so that
// one base register reaches all of them.
struct AcLookup {
    std::array<AcStep, 1u << kPairBits> steps;
    std::array<std::uint8_t, 64> natural;              // NATURAL_ORDER
    std::array<std::int32_t, 256> offsets;             // EXTEND_OFFSETS of bits 0..3 of `sizes`
    std::array<std::uint16_t, kLongCodes> long_codes;  // full_symbol at kLongBase + i
};

constexpr std::uint32_t ac_run(std::uint32_t symbol) {
    return (symbol & 15) == 0 && symbol >> 4 != 15 ? 63 : symbol >> 4;
}

constexpr AcLookup build_ac_lookup(const HuffmanTable& t) {
    AcLookup out{};
    for (std::size_t i = 0; i < 64; ++i)
        out.natural[i] = static_cast<std::uint8_t>(NATURAL_ORDER[i]);
    for (std::size_t i = 0; i < 256; ++i) out.offsets[i] = EXTEND_OFFSETS[i & 15];
    for (std::uint32_t i = 0; i < kLongCodes; ++i) {
        const FullSymbol f = full_symbol(t, kLongBase + i);
        out.long_codes[i] = static_cast<std::uint16_t>(f.symbol | f.length << 8);
    }
    for (std::uint32_t p = 0; p < (1u << kPairBits); ++p) {
        AcStep s{0, 0, 0, 64, 0, 0, 0};
        const ShortCode a = short_code(t, p, kPairBits, 0);
        const std::uint32_t size1 = a.symbol & 15;
        if (a.length == 0 || (a.length == kPairBits && size1 > 0)) {
            out.steps[p] = s;
            continue;
        }
        const std::uint32_t run1 = ac_run(a.symbol), t1 = a.length + size1;
        const bool top = size1 > 0 && ((p >> (kPairBits - 1 - a.length)) & 1) != 0;
        s.value_start = static_cast<std::uint8_t>(64 - t1);
        s.value_size = static_cast<std::uint8_t>(size1);
        s.consumed = static_cast<std::uint8_t>(t1);
        s.run = static_cast<std::uint8_t>(run1);
        s.sizes = static_cast<std::uint8_t>(size1 > 0 && !top ? size1 : 0);
        const ShortCode b =
            t1 > kPairBits || run1 == 63 ? ShortCode{} : short_code(t, p, kPairBits, t1);
        const std::uint32_t size2 = b.symbol & 15;
        if (b.length != 0 && t1 + b.length + size2 <= kPairBits) {
            const std::uint32_t run2 = ac_run(b.symbol);
            s.consumed = static_cast<std::uint8_t>(t1 + b.length + size2);
            s.second = static_cast<std::uint8_t>(1 + run2);
            s.sizes = static_cast<std::uint8_t>(s.sizes | size2 << 4);
            s.second_value = static_cast<std::int16_t>(
                run2 == 63 ? 0 : window_value(p, kPairBits, t1 + b.length, size2));
        }
        out.steps[p] = s;
    }
    return out;
}

// The lookups of the built-in tables, luma then chroma, built at compile time; the object
// itself too, for the fast decoder, which reads it at its fixed address.
struct EntropyLookups {
    std::array<HuffmanLookup, 2> dc;
    std::array<AcLookup, 2> ac;
};

const EntropyLookups& builtin_entropy_lookups();
extern const EntropyLookups BUILTIN_ENTROPY_LOOKUPS;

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

// The same decoding through the fast decoder of decode/entropy_fast.hpp, which takes over the
// reader's state and hands back the state the same skips would have left there; the caller
// guarantees that the data holds every byte the block may read (kBlockMaxLoad after the
// reader's position, entropy_fast.hpp). Returns the new DC predictor. `has_ac` is true when
// any AC coefficient was stored, and may be true when none was (a ZRL may store a zero).
std::int32_t decode_block_fast(BitReader& reader, const HuffmanTable& dc_table,
                               const HuffmanLookup& dc_lookup, const HuffmanTable& ac_table,
                               const AcLookup& ac_lookup, std::int32_t dc_pred,
                               std::int32_t* coefficients, bool& has_ac);

// The coefficients of one DCT macroblock, its blocks in stream order (the luma blocks of a
// 4:2:0 macroblock form one prediction chain): block k into coefficients[64 k .. 64 k + 63],
// natural order, which the caller has zeroed for the mode's blocks; has_ac[k] as in
// decode_block_fast (true wherever the reference reader decoded the block). The two entries
// of the kernel sets' `entropy` slot (decode/kernels/kernels.hpp):
//  - reference: every block through the reference reader (decode_block);
//  - fast: through the fast decoder and the lookups while the data holds every byte the
//    blocks may read, and the reference reader near the end of the data, which supplies its
//    zero bits; dsp::entropy_bmi2 is the same code built with BMI1 and BMI2
//    (decode/kernels/x86/entropy_bmi2.cpp). All decode exactly the same coefficients.
struct FrameContext;
void entropy_decode_reference(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                              std::int32_t* coefficients, bool* has_ac);
void entropy_decode_fast(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                         std::int32_t* coefficients, bool* has_ac);

}  // namespace corvane
