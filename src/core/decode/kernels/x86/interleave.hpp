// The pshufb masks that the x86 placement kernels (place_avx2.cpp, place_avx512.cpp) use to
// spread sixteen bytes of one channel over 48 bytes of packed RGB: byte i of the 48 is
// channel i % 3 of pixel i / 3; -128 leaves a zero for the other channels. Constant data
// only, so the files built for different instruction sets can share it.
#pragma once

#include <cstdint>

namespace corvane::dsp {

struct InterleaveMasks {
    alignas(16) std::int8_t mask[3][3][16];  // [16-byte part][channel][byte]
};

constexpr InterleaveMasks make_interleave_masks() {
    InterleaveMasks k{};
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i) {
                const int n = 16 * j + i;
                k.mask[j][c][i] = static_cast<std::int8_t>(n % 3 == c ? n / 3 : -128);
            }
    return k;
}

inline constexpr InterleaveMasks kInterleave = make_interleave_masks();

}  // namespace corvane::dsp
