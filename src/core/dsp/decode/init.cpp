// Choice of the kernel set for the process, from the CPU's features.
#include <cstdlib>
#include <cstring>

#include "dsp/decode/kernels.hpp"

#if defined(CORVANE_HAVE_AVX2)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace corvane::dsp {
namespace {

const Kernels kSets[] = {
    {"reference", false, idct_scalar, nullptr, nullptr, nullptr},
    {"scalar", true, idct_scalar, place_420_scalar, place_444_scalar, place_save_444_scalar},
#if defined(CORVANE_HAVE_AVX2)
    {"avx2", true, idct_avx2, place_420_avx2, place_444_avx2, place_save_444_avx2},
#endif
#if defined(CORVANE_HAVE_NEON)
    {"neon", true, idct_neon, place_420_neon, place_444_neon, nullptr},
#endif
};

#if defined(CORVANE_HAVE_AVX2)
// EAX, EBX, ECX, EDX of CPUID leaf `leaf`, subleaf 0; all zero when the CPU has no such leaf.
struct CpuidRegs {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

CpuidRegs cpuid(unsigned leaf) {
    CpuidRegs r;
#if defined(_MSC_VER) && !defined(__clang__)
    int max[4], out[4];
    __cpuid(max, static_cast<int>(leaf & 0x80000000u));
    if (static_cast<unsigned>(max[0]) < leaf) return r;
    __cpuidex(out, static_cast<int>(leaf), 0);
    r = {static_cast<unsigned>(out[0]), static_cast<unsigned>(out[1]),
         static_cast<unsigned>(out[2]), static_cast<unsigned>(out[3])};
#else
    if (!__get_cpuid_count(leaf, 0, &r.a, &r.b, &r.c, &r.d)) return {};
#endif
    return r;
}

// The register state that the operating system saves on a context switch (XCR0).
unsigned long long xcr0() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    // Inline rather than _xgetbv, which GCC and Clang offer only with -mxsave.
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<unsigned long long>(hi) << 32 | lo;
#endif
}

}  // namespace

// AVX2 instructions run only where the CPU has them and the operating system saves the
// 256-bit registers: CPUID.1:ECX OSXSAVE (bit 27) says XGETBV may be executed and AVX
// (bit 28) that the CPU has AVX, XCR0 bits 1 and 2 that the XMM and YMM state are saved,
// and CPUID.7.0:EBX bit 5 that the CPU has AVX2. BMI1 and BMI2 are CPUID.7.0:EBX bits 3
// and 8, LZCNT is CPUID.80000001h:ECX bit 5.
const X86Features& x86_features() {
    static const X86Features features = [] {
        X86Features f;
        const CpuidRegs leaf1 = cpuid(1);
        const bool os_saves_ymm = (leaf1.c & (1u << 27)) != 0 && (xcr0() & 0x6) == 0x6;
        const CpuidRegs leaf7 = cpuid(7);
        f.avx2 = os_saves_ymm && (leaf1.c & (1u << 28)) != 0 && (leaf7.b & (1u << 5)) != 0;
        f.bmi1 = (leaf7.b & (1u << 3)) != 0;
        f.bmi2 = (leaf7.b & (1u << 8)) != 0;
        f.lzcnt = (cpuid(0x80000001u).c & (1u << 5)) != 0;
        return f;
    }();
    return features;
}

namespace {
#endif

const Kernels& choose() {
    const Kernels& scalar = *kernel_set("scalar");
    const char* force = std::getenv("CORVANE_FORCE_SCALAR");
    if (force && *force && std::strcmp(force, "0") != 0) return scalar;
#if defined(CORVANE_HAVE_AVX2)
    if (x86_features().avx2) return *kernel_set("avx2");
#endif
#if defined(CORVANE_HAVE_NEON)
    // NEON is part of the aarch64 base architecture.
    return *kernel_set("neon");
#else
    return scalar;
#endif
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

const Kernels& kernel_set(std::size_t i) { return kSets[i < kernel_set_count() ? i : 0]; }

}  // namespace corvane::dsp
