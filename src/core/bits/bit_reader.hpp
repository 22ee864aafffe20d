// Bit reader of the frame stream.
//
// The stream is a sequence of little-endian 32-bit words, each consumed from bit 31 down.
// `window` always holds the next 32 stream bits (next bit in bit 31); `lookahead` holds the
// `lookahead_bits` (1..32) bits after it, left-aligned, zero below. Bytes at or past the end
// of the data read as zero, so the reader never fails: a consumer looks at the top bits of
// `window` and then skips them.
//
// skip(n) is defined for 0 <= n <= 31; with 1 <= lookahead_bits <= 32 every shift count
// below lies in 0..31, so no shift is undefined.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace corvane {

// The little-endian 32-bit word at p (four readable bytes).
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint8_t b[4];
    std::memcpy(b, p, 4);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

struct BitReader {
    std::span<const std::uint8_t> data;
    std::uint64_t position = 0;    // index of the next byte to load; never passes data.size()
    std::uint64_t zero_bytes = 0;  // bytes read as zero past the end of the data
    std::uint32_t window = 0;
    std::uint32_t lookahead = 0;
    std::int32_t lookahead_bits = 32;

    static BitReader open(std::span<const std::uint8_t> data, std::uint64_t offset) {
        BitReader r;
        r.data = data;
        r.position = offset;
        r.window = r.load_word();
        r.lookahead = r.load_word();
        r.lookahead_bits = 32;
        return r;
    }

    // The little-endian word at `position`, zero-filled past the end; advances `position`
    // by the number of bytes actually present (0 to 4).
    std::uint32_t load_word() {
        const std::uint64_t size = data.size();
        if (position < size && size - position >= 4) [[likely]] {
            const std::uint32_t w = load_le32(data.data() + position);
            position += 4;
            return w;
        }
        std::uint32_t w = 0;
        unsigned i = 0;
        for (; i < 4 && position < size; ++i, ++position)
            w |= std::uint32_t{data[position]} << (8 * i);
        zero_bytes += 4 - i;
        return w;
    }

    // Stream bits consumed since the reader was opened at `offset`: the bytes loaded (those
    // read as zero included), less the 33..64 bits held in the window and look-ahead.
    std::uint64_t bits_consumed(std::uint64_t offset) const {
        return 8 * (position + zero_bytes - offset) - 32 -
               static_cast<std::uint64_t>(lookahead_bits);
    }

    void skip(std::uint32_t n) {
        if (n == 0) return;
        const auto a = static_cast<std::uint32_t>(lookahead_bits);
        if (n < a) {
            window = (window << n) | (lookahead >> (32 - n));
            lookahead <<= n;
            lookahead_bits -= static_cast<std::int32_t>(n);
            return;
        }
        // 1 <= a <= n <= 31: the bits after the window are the old look-ahead followed by
        // the next word.
        const std::uint32_t w = load_word();
        const std::uint32_t next = lookahead | (w >> a);
        window = (window << n) | (next >> (32 - n));
        lookahead = w << (n - a);
        lookahead_bits = static_cast<std::int32_t>(32 - (n - a));
    }
};

// Sign extension of a received value of s bits (1..15): values whose top bit is 0 stand
// for the negative range -(2^s - 1) .. -2^(s-1).
// clang-format off
inline constexpr std::int32_t EXTEND_OFFSETS[16] = {
    0,     -1,     -3,     -7,     -15,    -31,    -63,    -127,
    -255,  -511,   -1023,  -2047,  -4095,  -8191,  -16383, -32767,
};
// clang-format on

constexpr std::int32_t extend(std::uint32_t v, std::uint32_t s) {
    const auto value = static_cast<std::int32_t>(v);
    return ((v >> (s - 1)) & 1u) ? value : value + EXTEND_OFFSETS[s & 15];
}

}  // namespace corvane
