// What the kernel tests share: inputs with runs of the extremes, the sentinel written past
// every output, and the check that every set of this build has every slot filled.
#pragma once

#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <random>

#include "decode/kernels/kernels.hpp"
#include "encode/kernels/kernels.hpp"

namespace corvane::test {

// Random bytes, with runs of the extremes 0 and 255.
inline void fill(std::mt19937& rng, std::uint8_t* p, std::size_t n, int round) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned r = rng();
        p[i] = round == 0 ? 0 : round == 1 ? 255 : (r % 7 == 0 ? 0 : r % 7 == 1 ? 255 : r >> 8);
    }
    if (round == 2)
        for (std::size_t i = 0; i < n; ++i) p[i] = ((i / 3 + i / 48) & 1) ? 255 : 0;
}

inline constexpr std::uint8_t kSentinel = 0xA5;

// Calls check(set) for every decoder kernel set of this build but the first, the reference
// that the others are checked against.
template <typename Check>
void each_decode_set(Check&& check) {
    for (std::size_t i = 1; i < dsp::kernel_set_count(); ++i) {
        const dsp::Kernels& set = dsp::kernel_set(i);
        if (dsp::usable(set))
            check(set);
        else
            std::printf("[ skipped  ] kernel set %s: not on this CPU\n", set.name);
    }
}

// The same for the encoder's sets, checked against the first, the scalar set.
template <typename Check>
void each_encode_set(Check&& check) {
    for (std::size_t i = 1; i < dsp::encode_kernel_set_count(); ++i)
        check(dsp::encode_kernel_set(i));
}

}  // namespace corvane::test
