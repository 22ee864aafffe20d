// The encoder's kernel sets, each built from the one it extends, and the choice of the
// process's default set.
#include "encode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

constexpr EncodeKernels scalar_set() {
    return {"scalar",
            0,
            rgb_to_444_scalar,
            rgb_to_420_scalar,
            fdct_quant_scalar,
            put_blocks_scalar,
            mark_changed_scalar,
            count_colours_scalar};
}

#if defined(CORVANE_HAVE_AVX2)
// The AVX2 files also use BMI1, BMI2 and LZCNT (tzcnt, shlx, bzhi, lzcnt), which every
// processor with AVX2 has in practice; needed all the same.
constexpr EncodeKernels avx2_set() {
    EncodeKernels k = scalar_set();
    k.name = "avx2";
    k.needs = cpu::kAvx2 | cpu::kBmi1 | cpu::kBmi2 | cpu::kLzcnt;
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

}  // namespace

const EncodeKernels& encode_kernels() {
    static const EncodeKernels& chosen = cpu::best_of(encode_kernel_sets());
    return chosen;
}

std::span<const EncodeKernels> encode_kernel_sets() { return kSets; }

}  // namespace corvane::dsp
