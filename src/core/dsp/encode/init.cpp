#include <cstdlib>
#include <cstring>

#include "dsp/decode/kernels.hpp"
#include "dsp/encode/kernels.hpp"

namespace corvane::dsp {
namespace {

const EncodeKernels kSets[] = {
    {"scalar", rgb_to_444_scalar, rgb_to_420_scalar, fdct_quant_scalar, put_blocks_scalar,
     mark_changed_scalar, count_colours_scalar},
#if defined(CORVANE_HAVE_AVX2)
    {"avx2", rgb_to_444_avx2, rgb_to_420_avx2, fdct_quant_avx2, put_blocks_avx2, mark_changed_avx2,
     count_colours_avx2},
#endif
};

const EncodeKernels& choose() {
    const char* force = std::getenv("CORVANE_FORCE_SCALAR");
    if (force && *force && std::strcmp(force, "0") != 0) return kSets[0];
#if defined(CORVANE_HAVE_AVX2)
    // The AVX2 file also uses BMI1, BMI2 and LZCNT (tzcnt, shlx, bzhi, lzcnt), which every
    // processor with AVX2 has in practice; checked all the same.
    const X86Features& cpu = x86_features();
    if (cpu.avx2 && cpu.bmi1 && cpu.bmi2 && cpu.lzcnt) return kSets[1];
#endif
    return kSets[0];
}

}  // namespace

const EncodeKernels& encode_kernels() {
    static const EncodeKernels& chosen = choose();
    return chosen;
}

std::size_t encode_kernel_set_count() { return sizeof kSets / sizeof kSets[0]; }

const EncodeKernels& encode_kernel_set(std::size_t i) {
    return kSets[i < encode_kernel_set_count() ? i : 0];
}

}  // namespace corvane::dsp
