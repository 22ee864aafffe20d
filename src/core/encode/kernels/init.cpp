// The encoder's kernel sets, each built from the one it extends, and the choice of the
// process's default set.
#include "cpu/cpu.hpp"
#include "encode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

constexpr EncodeKernels scalar_set() {
    return {"scalar",          rgb_to_444_scalar,   rgb_to_420_scalar,   fdct_quant_scalar,
            put_blocks_scalar, mark_changed_scalar, count_colours_scalar};
}

#if defined(CORVANE_HAVE_AVX2)
constexpr EncodeKernels avx2_set() {
    EncodeKernels k = scalar_set();
    k.name = "avx2";
    k.rgb_to_444 = rgb_to_444_avx2;
    k.rgb_to_420 = rgb_to_420_avx2;
    k.fdct_quant = fdct_quant_avx2;
    k.put_blocks = put_blocks_avx2;
    k.mark_changed = mark_changed_avx2;
    k.count_colours = count_colours_avx2;
    return k;
}
#endif

const EncodeKernels kSets[] = {
    scalar_set(),
#if defined(CORVANE_HAVE_AVX2)
    avx2_set(),
#endif
};

const EncodeKernels& choose() {
    if (scalar_forced()) return kSets[0];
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
