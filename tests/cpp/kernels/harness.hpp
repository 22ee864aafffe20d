// What the kernel tests share: inputs with runs of the extremes, the sentinel written past
// every output, and the check that every set of this build has every slot filled.
#pragma once

#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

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

// Calls check(set) for every set of `sets` that this CPU runs but the first, the reference
// that the others are checked against.
template <typename Set, typename Check>
void each_set(std::span<const Set> sets, Check&& check) {
    for (const Set& set : sets.subspan(1)) {
        if (dsp::usable(set))
            check(set);
        else
            std::printf("[ skipped  ] kernel set %s: not on this CPU\n", set.name);
    }
}

// The decoder's sets, checked against the reference set.
template <typename Check>
void each_decode_set(Check&& check) {
    each_set(dsp::kernel_sets(), check);
}

// The encoder's sets, checked against the scalar set.
template <typename Check>
void each_encode_set(Check&& check) {
    each_set(dsp::encode_kernel_sets(), check);
}

}  // namespace corvane::test
