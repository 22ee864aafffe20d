#include <cstdlib>
#include <cstring>

#include "dsp.hpp"

namespace corvane::dsp {
namespace {

const Kernels kSets[] = {
    {"scalar", idct_scalar, place_420_scalar, place_444_scalar},
#if defined(CORVANE_HAVE_AVX2)
    {"avx2", idct_avx2, place_420_avx2, place_444_avx2},
#endif
};

const Kernels& choose() {
    const char* force = std::getenv("CORVANE_FORCE_SCALAR");
    if (force && *force && std::strcmp(force, "0") != 0) return kSets[0];
#if defined(CORVANE_HAVE_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kSets[1];
#endif
    return kSets[0];
}

constexpr std::array<NarrowMultipliers, 8> narrow_tables() {
    std::array<NarrowMultipliers, 8> out{};
    for (std::size_t t = 0; t < 8; ++t) {
        const DequantTable& wide = t < 4 ? DEQUANT_YUV420[t] : DEQUANT_YUV444[t - 4];
        for (std::size_t i = 0; i < 64; ++i) {
            if (wide[i] < 0 || wide[i] >= (std::int64_t{1} << 25)) throw "multiplier out of range";
            out[t].m[i] = static_cast<std::int32_t>(wide[i]);
        }
    }
    return out;
}

constexpr std::array<NarrowMultipliers, 8> kNarrow = narrow_tables();

}  // namespace

const NarrowMultipliers* narrow_multipliers(const DequantTable& dequant) {
    for (std::size_t t = 0; t < 4; ++t) {
        if (&dequant == &DEQUANT_YUV420[t]) return &kNarrow[t];
        if (&dequant == &DEQUANT_YUV444[t]) return &kNarrow[4 + t];
    }
    return nullptr;
}

const Kernels& kernels() {
    static const Kernels& chosen = choose();
    return chosen;
}

std::size_t kernel_set_count() { return sizeof kSets / sizeof kSets[0]; }

const Kernels& kernel_set(std::size_t i) { return kSets[i < kernel_set_count() ? i : 0]; }

}  // namespace corvane::dsp
