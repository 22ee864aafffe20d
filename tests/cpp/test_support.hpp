// Helpers for hand-built bit streams in the core tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::test {

// Packs a string of '0'/'1' (other characters ignored) into the stream format: bits most
// significant first into little-endian 32-bit words, zero-padded. `prefix` bytes (a frame
// header, for example) come first.
inline std::vector<std::uint8_t> pack_bits(std::string_view bits,
                                           std::vector<std::uint8_t> prefix = {}) {
    std::vector<std::uint32_t> words;
    unsigned n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 32 == 0) words.push_back(0);
        if (c == '1') words.back() |= 1u << (31 - n % 32);
        ++n;
    }
    std::vector<std::uint8_t> out = std::move(prefix);
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

}  // namespace corvane::test
