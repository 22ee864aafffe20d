// The decoder's kernel sets, each built from the one it extends, and the choice of the
// process's default set.
#include <iterator>

#include "cpu/cpu.hpp"
#include "decode/entropy.hpp"
#include "decode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

// The two-block transform of a set whose transform takes one block at a time.
template <IdctFn idct>
void idct_twice(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                std::uint8_t* out) {
    idct(coefficients, m0, out);
    idct(coefficients + 64, m1, out + 64);
}

constexpr Kernels reference_set() {
    return {"reference",
            entropy_decode_reference,
            idct_scalar,
            idct_twice<idct_scalar>,
            place_420_reference,
            place_444_reference,
            place_save_444_reference};
}

constexpr Kernels scalar_set() {
    Kernels k = reference_set();
    k.name = "scalar";
    k.entropy = entropy_decode_fast;
    k.place_420 = place_420_scalar;
    k.place_444 = place_444_scalar;
    k.place_save_444 = place_save_444_scalar;
    return k;
}

#if defined(CORVANE_HAVE_AVX2)
constexpr Kernels avx2_set() {
    Kernels k = scalar_set();
    k.name = "avx2";
    k.entropy = entropy_bmi2;
    k.idct = idct_avx2;
    k.idct2 = idct_twice<idct_avx2>;
    k.place_420 = place_420_avx2;
    k.place_444 = place_444_avx2;
    k.place_save_444 = place_save_444_avx2;
    return k;
}

constexpr Kernels avx512_set() {
    Kernels k = avx2_set();
    k.name = "avx512";
    k.idct2 = idct2_avx512;
    k.place_420 = place_420_avx512;
    return k;
}
#endif

#if defined(CORVANE_HAVE_NEON)
constexpr Kernels neon_set() {
    Kernels k = scalar_set();
    k.name = "neon";
    k.idct = idct_neon;
    k.idct2 = idct_twice<idct_neon>;
    k.place_420 = place_420_neon;
    k.place_444 = place_444_neon;
    k.place_save_444 = place_save_444_neon;
    return k;
}
#endif

const Kernels kSets[] = {
    reference_set(), scalar_set(),
#if defined(CORVANE_HAVE_AVX2)
    avx2_set(),      avx512_set(),
#endif
#if defined(CORVANE_HAVE_NEON)
    neon_set(),
#endif
};

const Kernels& choose() {
    if (scalar_forced()) return *kernel_set("scalar");
    // Each set extends the one before it, so the last one this CPU runs is the fastest.
    for (std::size_t i = std::size(kSets); i-- > 1;)
        if (usable(kSets[i])) return kSets[i];
    return *kernel_set("scalar");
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

bool usable(const Kernels& set) {
#if defined(CORVANE_HAVE_AVX2)
    const std::string_view name = set.name;
    const X86Features& f = x86_features();
    const bool avx2 = f.avx2 && f.bmi1 && f.bmi2;
    if (name == "avx512") return avx2 && f.avx512;
    if (name == "avx2") return avx2;
#endif
    // The reference and scalar sets run anywhere; NEON is part of the aarch64 base
    // architecture.
    (void)set;
    return true;
}

std::size_t kernel_set_count() { return sizeof kSets / sizeof kSets[0]; }

const Kernels& kernel_set(std::size_t i) { return kSets[i < kernel_set_count() ? i : 0]; }

}  // namespace corvane::dsp
