// The decoder's kernel sets, each built from the one it extends, and the choice of the
// process's default set.
#include <cstring>
#include <iterator>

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

// Save, then place: the square's old rows to `saved` (8 rows of 24 bytes), then the
// placement, which overwrites them while they are still in the cache.
template <PlaceFn place>
void save_then_place_444(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride,
                         std::uint8_t* saved) {
    for (std::size_t r = 0; r < 8; ++r) std::memcpy(saved + 24 * r, dst + r * stride, 24);
    place(samples, dst, stride);
}

constexpr Kernels reference_set() {
    return {"reference",
            0,
            entropy_decode_reference,
            idct_scalar,
            idct_twice<idct_scalar>,
            place_420_reference,
            place_444_reference,
            save_then_place_444<place_444_reference>};
}

constexpr Kernels scalar_set() {
    Kernels k = reference_set();
    k.name = "scalar";
    k.entropy = entropy_decode_fast;
    k.place_420 = place_420_scalar;
    k.place_444 = place_444_scalar;
    k.place_save_444 = save_then_place_444<place_444_scalar>;
    return k;
}

#if defined(CORVANE_HAVE_AVX2)
constexpr Kernels avx2_set() {
    Kernels k = scalar_set();
    k.name = "avx2";
    k.needs = cpu::kAvx2 | cpu::kBmi1 | cpu::kBmi2;
    k.entropy = entropy_bmi2;
    k.idct = idct_avx2;
    k.idct2 = idct2_avx2;
    k.place_420 = place_420_avx2;
    k.place_444 = place_444_avx2;
    k.place_save_444 = save_then_place_444<place_444_avx2>;
    return k;
}

constexpr Kernels avx512_set() {
    Kernels k = avx2_set();
    k.name = "avx512";
    k.needs |= cpu::kAvx512;
    k.idct2 = idct2_avx512;
    k.place_420 = place_420_avx512;
    return k;
}
#endif

#if defined(CORVANE_HAVE_NEON)
constexpr Kernels neon_set() {
    Kernels k = scalar_set();
    k.name = "neon";
    k.needs = cpu::kNeon;
    k.idct = idct_neon;
    k.idct2 = idct_twice<idct_neon>;
    k.place_420 = place_420_neon;
    k.place_444 = place_444_neon;
    k.place_save_444 = save_then_place_444<place_444_neon>;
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

}  // namespace

const Kernels& kernels() {
    static const Kernels& chosen = cpu::best_of(kernel_sets());
    return chosen;
}

const Kernels* kernel_set(std::string_view name) {
    for (const Kernels& k : kSets)
        if (name == k.name) return &k;
    return nullptr;
}

std::span<const Kernels> kernel_sets() { return kSets; }

}  // namespace corvane::dsp
