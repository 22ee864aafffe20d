// The fast entropy decoding of DCT macroblocks: the combined DC lookup and the AC step lookup
// of decode/entropy.hpp over a 64-bit buffer that a refill without a branch keeps full.
//
// Included by the files that build it, each for its instruction set: decode/entropy.cpp for
// every CPU and decode/kernels/x86/entropy_bmi2.cpp with BMI1 and BMI2. Everything here has
// internal linkage, so each file keeps its own build, and it calls no inline function of the
// other core headers: an out-of-line copy emitted in the wider file could be the one the
// linker keeps for the whole program.
#pragma once

#include <cstdint>
#include <cstring>

#include "bits/bit_reader.hpp"
#include "decode/entropy.hpp"
#include "format/samples.hpp"

#if defined(__BMI2__)
#include <immintrin.h>
#endif

namespace corvane {
namespace {  // one build per including file

// The most bytes after `next` at the start that the decoding of one block, and of one
// macroblock, can read. A block consumes at most 22 bits of DC (an 11-bit code and 11 value
// bits) and 63 * 26 bits of AC (16-bit codes and 10 value bits), 1660 bits; six blocks 9960.
// `next` moves a word at a time past bits the buffer has taken in, of which it holds at most
// 63 and at least 32 at the start: after C bits it has moved at most (C + 63 - 32) / 32
// words, and a refill reads 8 bytes there.
constexpr std::uint64_t kBlockMaxLoad = 4 * ((1660 + 31) / 32) + 8;
constexpr std::uint64_t kMacroblockMaxLoad = 4 * ((6 * 1660 + 31) / 32) + 8;

#if defined(__GNUC__)
#define CORVANE_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define CORVANE_ALWAYS_INLINE inline
#endif

// The low n bits of v (n <= 63).
CORVANE_ALWAYS_INLINE std::uint64_t low_bits(std::uint64_t v, std::uint32_t n) {
#if defined(__BMI2__)
    return _bzhi_u64(v, n);
#else
    return v & ((std::uint64_t{1} << n) - 1);
#endif
}

// The 64 stream bits of the two little-endian words at p, the first word's in the top half.
CORVANE_ALWAYS_INLINE std::uint64_t two_words(const std::uint8_t* p) {
    std::uint8_t b[8];
    std::memcpy(b, p, 8);
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = w << 8 | b[i];
    return w << 32 | w >> 32;
}

// A bit buffer in which all 64 bits of `acc` are the next stream bits, the next one in bit
// 63. `count` of them come from the words before `next`; the others were ORed in from the
// words at `next`, which a later refill reads again and ORs in at the same places, so a
// refill needs no branch and no mask: after the consumed bits are shifted out, the 64 bits
// from `next` shifted right by `count` land exactly below the counted ones. `next` then moves
// by a word when fewer than 32 bits were counted, which keeps `count` in 32..63 after every
// refill. `top` is `acc` before the last refill's load was merged in: a refill follows a
// consumption of at most 32 bits, so at least the top 32 bits of `top` are those of `acc`,
// and a lookup indexed from them does not wait for the load.
struct FastBits {
    std::uint64_t acc;
    std::uint64_t top;
    std::uint32_t count;
    const std::uint8_t* next;

    // From the reader's 33..64 bits (zero below them); with all 64 the look-ahead word
    // counts as not yet taken, so that count stays below 64.
    static FastBits take(const BitReader& r) {
        FastBits b{std::uint64_t{r.window} << 32 | r.lookahead, 0,
                   32 + static_cast<std::uint32_t>(r.lookahead_bits), r.data.data() + r.position};
        if (b.count == 64) {
            b.count = 32;
            b.next -= 4;
        }
        b.consume(0);
        return b;
    }

    // Consumes n bits (at most 32, so count stays >= 0) and refills.
    CORVANE_ALWAYS_INLINE void consume(std::uint32_t n) {
        acc <<= n;
        top = acc;
        count -= n;
        acc |= two_words(next) >> count;
        next += count < 32 ? 4 : 0;
        count |= 32;
    }

    // The reader's state after the same skips: it loads a word whenever it holds no more
    // than 32 bits, so it holds 33..64, zero below them.
    void give_back(BitReader& r) const {
        std::uint32_t held = count;
        const std::uint8_t* at = next;
        if (held == 32) {
            held = 64;
            at += 4;
        }
        const std::uint64_t bits = acc & ~std::uint64_t{0} << (64 - held);
        r.window = static_cast<std::uint32_t>(bits >> 32);
        r.lookahead = static_cast<std::uint32_t>(bits);
        r.lookahead_bits = static_cast<std::int32_t>(held - 32);
        r.position = static_cast<std::uint64_t>(at - r.data.data());
    }
};

// Whether the data holds `bytes` more bytes after the reader's position.
inline bool room_for(const BitReader& r, std::uint64_t bytes) {
    const std::uint64_t size = r.data.size();
    return r.position <= size && size - r.position >= bytes;
}

// The symbol of the code that begins `bits` through the 16-bit table, as decode_symbol reads
// it, with the code's length: full_symbol (decode/entropy.hpp) again. A copy of its own
// rather than decode_symbol, the checked at() or full_symbol, which are inline functions of
// the core: this file is built once per instruction set, and an inline function the linker
// merges across those builds could run one set's instructions on a CPU without them. With the
// built-in tables every index is below 65536 (tests/cpp/kernels/decode_kernels_test.cpp), so
// the mask changes nothing.
inline FullSymbol table_symbol(std::uint64_t bits, const HuffmanTable& table) {
    const auto p = static_cast<std::uint32_t>(bits >> 48);
    const std::uint32_t len = table.code_length[p];
    const std::uint32_t code = len ? p >> (16 - len) : 0;
    const std::uint32_t rank = (code - table.first_code[len]) & 0xFFFF;
    return {table.symbol[(256 * rank + len) & 0xFFFF], len};
}

// The same through the AC lookup's copy of the top of the 16-bit table, where the bits lie
// in it (for the built-in tables, every step the 11-bit lookup cannot decode).
CORVANE_ALWAYS_INLINE FullSymbol long_symbol(std::uint64_t bits, const AcLookup& ac,
                                             const HuffmanTable& table) {
    const auto p = static_cast<std::uint32_t>(bits >> 48);
    if (p >= kLongBase) [[likely]] {
        const std::uint32_t e = ac.long_codes[p - kLongBase];
        return {e & 0xFF, e >> 8};
    }
    return table_symbol(bits, table);
}

// The extended value of the top `size` bits of `bits` (size 1..15).
CORVANE_ALWAYS_INLINE std::int32_t top_value(std::uint64_t bits, std::uint32_t size) {
    const auto v = static_cast<std::int32_t>(bits >> (64 - size));
    return bits >> 63 ? v : v + EXTEND_OFFSETS[size];
}

// One block: DC through the combined lookup, AC a step at a time through the step lookup.
CORVANE_ALWAYS_INLINE std::int32_t fast_block(FastBits& state, const HuffmanTable& dc_table,
                                              const HuffmanLookup& dc_lookup,
                                              const HuffmanTable& ac_table, const AcLookup& ac,
                                              std::int32_t dc_pred, std::int32_t* coefficients,
                                              bool& has_ac) {
    // A local copy stays in registers: the coefficient stores may alias the 32-bit count.
    FastBits b = state;
    std::int32_t d = 0;
    if (const std::uint32_t e = dc_lookup[b.top >> (64 - kLookupBits)]; e & 31) [[likely]] {
        d = static_cast<std::int32_t>(e) >> 16;
        b.consume(e & 31);
        if (e & 32) {
            // The end of block followed: no AC coefficients.
            dc_pred = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                                static_cast<std::uint32_t>(d));
            coefficients[0] = dc_pred;
            has_ac = false;
            state = b;
            return dc_pred;
        }
    } else {
        // A code whose value does not fit in the window, or a long code: at most 16 + 11 bits.
        std::uint32_t size = 0, used = 0;
        if (const std::uint32_t len = (e >> 6) & 15) {
            size = (e >> 16) & 15;
            used = len;
        } else {
            const FullSymbol s = table_symbol(b.acc, dc_table);
            size = s.symbol & 15;
            used = s.length;
        }
        if (size > 0) {
            d = top_value(b.acc << used, size);
            used += size;
        }
        b.consume(used);
    }
    dc_pred = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                        static_cast<std::uint32_t>(d));
    coefficients[0] = dc_pred;

    // The AC loop keeps the buffer in registers. A step consumes at most 21 bits (an 11-bit
    // code and 10 value bits), so the next step's index can be read from the bits before the
    // refill merges its load: the next lookup waits for one shift, not for the refill.
    // k moves past 1 exactly when a coefficient is stored (a ZRL's zero included): that is
    // has_ac, without a register of its own.
    std::uint32_t k = 1;
    std::uint64_t acc = b.acc;
    std::uint32_t count = b.count;
    const std::uint8_t* next = b.next;
    std::uint64_t index = b.top >> (64 - kPairBits);
    for (;;) {
        const AcStep& s = ac.steps[index];
        const std::uint32_t k1 = k + s.run;
        const std::uint32_t k2 = k1 + s.second;
        if (k2 > 63) [[unlikely]] {
            // The block ends in this step, or has ended, or the step needs the 16-bit table.
            b = {acc, acc, count, next};
            if (k > 63) break;
            if (s.consumed == 0) {
                const FullSymbol f = long_symbol(acc, ac, ac_table);
                const std::uint32_t size = f.symbol & 15, run = f.symbol >> 4;
                std::uint32_t used = f.length;
                bool end = false;
                if (size == 0) {
                    if (run == 15)
                        k += 16;
                    else
                        end = true;
                } else {
                    k += run;
                    end = k > 63;
                    if (!end) {
                        coefficients[NATURAL_ORDER[k]] = top_value(acc << used, size);
                        used += size;
                        ++k;
                    }
                }
                b.consume(used);
                if (end || k > 63) break;
                acc = b.acc;
                count = b.count;
                next = b.next;
                index = b.top >> (64 - kPairBits);
                continue;
            }
            if (k1 > 63) {
                // The first code only; any value bits stay unread.
                b.consume(64u - s.value_start - s.value_size);
                break;
            }
            coefficients[ac.natural[k1]] =
                static_cast<std::int32_t>(low_bits(acc >> s.value_start, s.value_size)) +
                ac.offsets[s.sizes];
            k = k1 + 1;
            // Position 63 ends the block before the second code is read; otherwise the
            // second symbol ends it after its code.
            b.consume(k1 == 63 ? 64u - s.value_start : s.consumed - (s.sizes >> 4));
            break;
        }
        const std::int32_t v1 =
            static_cast<std::int32_t>(low_bits(acc >> s.value_start, s.value_size)) +
            ac.offsets[s.sizes];
        coefficients[ac.natural[k2]] = s.second_value;
        coefficients[ac.natural[k1]] = v1;
        k = k2 + 1;
        acc <<= s.consumed;
        count -= s.consumed;
        index = acc >> (64 - kPairBits);
        acc |= two_words(next) >> count;
        next += count < 32 ? 4 : 0;
        count |= 32;
    }
    has_ac = k > 1;
    state = b;
    return dc_pred;
}

// One macroblock, its blocks in stream order, written out: through a lambda that captures
// the buffer, GCC kept the buffer in memory between blocks. The data must hold
// kMacroblockMaxLoad bytes after the reader's position. The lookups are the built-in ones
// that every frame context holds, read at their fixed address: the loop then needs no
// register to hold where they are, which is faster than reading them through the context
// (docs/performance.md).
CORVANE_ALWAYS_INLINE void fast_macroblock(BitReader& reader, const HuffmanTables& h,
                                           std::size_t luma, DcPredictors& dc_pred,
                                           std::int32_t* coefficients, bool* has_ac) {
    FastBits bits = FastBits::take(reader);
    const EntropyLookups& lookup = BUILTIN_ENTROPY_LOOKUPS;
    for (std::size_t k = 0; k < luma; ++k)
        dc_pred.y = fast_block(bits, h[DC_LUMA], lookup.dc[0], h[AC_LUMA], lookup.ac[0], dc_pred.y,
                               coefficients + 64 * k, has_ac[k]);
    dc_pred.cb = fast_block(bits, h[DC_CHROMA], lookup.dc[1], h[AC_CHROMA], lookup.ac[1],
                            dc_pred.cb, coefficients + 64 * luma, has_ac[luma]);
    dc_pred.cr = fast_block(bits, h[DC_CHROMA], lookup.dc[1], h[AC_CHROMA], lookup.ac[1],
                            dc_pred.cr, coefficients + 64 * (luma + 1), has_ac[luma + 1]);
    bits.give_back(reader);
}

#undef CORVANE_ALWAYS_INLINE

}  // namespace
}  // namespace corvane
