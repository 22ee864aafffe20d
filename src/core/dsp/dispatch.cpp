/*
 * Picks one table of decode kernels for the process and finds tables by name or index; kernels()
 * chooses on its first call and keeps the result, so later environment changes have no effect.
 */
#include <cstdlib>
#include <cstring>

#include "dsp.hpp"

namespace corvane::dsp {
namespace {

const Kernels kSets[] = {
    {"reference", false, idct_scalar, nullptr, nullptr},
    {"scalar", true, idct_scalar, place_420_scalar, place_444_scalar},
#if defined(CORVANE_HAVE_AVX2)
    {"avx2", true, idct_avx2, place_420_avx2, place_444_avx2},
#endif
};

const Kernels& choose() {
    const Kernels& scalar = *kernel_set("scalar");
    const char* force = std::getenv("CORVANE_FORCE_SCALAR");
    if (force && *force && std::strcmp(force, "0") != 0) return scalar;
#if defined(CORVANE_HAVE_AVX2)
    // Needed when the first call comes from a static initialiser, which may run before the runtime
    // has gathered the CPU data.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return *kernel_set("avx2");
#endif
    return scalar;
}

}  // namespace

const Kernels& kernels() {
    static const Kernels& chosen = choose();
    return chosen;
}

const Kernels* kernel_set(std::string_view name) {
    for (const Kernels& k : kSets)
        if (name == k.name) return &k;
    return nullptr;
}

std::size_t kernel_set_count() { return sizeof kSets / sizeof kSets[0]; }

// An index past the end gives entry 0, whose placement pointers are null, not the scalar set.
const Kernels& kernel_set(std::size_t i) { return kSets[i < kernel_set_count() ? i : 0]; }

}  // namespace corvane::dsp
