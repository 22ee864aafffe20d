// The processor's features, read once through CPUID and XGETBV, and the environment's mask.
#include "cpu/cpu.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(CORVANE_HAVE_AVX2)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace corvane::cpu {
namespace {

// A level that CORVANE_KERNELS can name, and every feature it lets the kernels use; each
// level allows what the one before it does and more.
struct Level {
    const char* name;
    Features features;
};

#if defined(CORVANE_HAVE_AVX2)
constexpr Features kAvx2Level = kAvx2 | kBmi1 | kBmi2 | kLzcnt;
#endif

// Lowest first.
constexpr Level kLevels[] = {
    {"scalar", 0},
#if defined(CORVANE_HAVE_AVX2)
    {"avx2", kAvx2Level},
    {"avx512", kAvx2Level | kAvx512},
#endif
#if defined(CORVANE_HAVE_NEON)
    {"neon", kNeon},
#endif
};

// The environment's variable, or "" when it is unset.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool scalar_forced() {
    const std::string_view force = env("CORVANE_FORCE_SCALAR");
    return !force.empty() && force != "0";
}

// The level CORVANE_KERNELS names, or nullptr when it names none of this build.
const Level* named_level() {
    const std::string_view name = env("CORVANE_KERNELS");
    for (const Level& level : kLevels)
        if (name == level.name) return &level;
    return nullptr;
}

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

// AVX2 instructions run only where the CPU has them and the operating system saves the
// 256-bit registers: CPUID.1:ECX OSXSAVE (bit 27) says XGETBV may be executed and AVX
// (bit 28) that the CPU has AVX, XCR0 bits 1 and 2 that the XMM and YMM state are saved,
// and CPUID.7.0:EBX bit 5 that the CPU has AVX2. AVX-512 needs XCR0 bits 5, 6 and 7 as well
// (the opmask registers and both halves of the 32 ZMM registers) and CPUID.7.0:EBX bits 16
// (AVX-512F) and 30 (AVX-512BW). BMI1 and BMI2 are CPUID.7.0:EBX bits 3 and 8, LZCNT is
// CPUID.80000001h:ECX bit 5.
Features read_features() {
    Features f = 0;
    const CpuidRegs leaf1 = cpuid(1);
    const bool osxsave = (leaf1.c & (1u << 27)) != 0;
    const bool os_saves_ymm = osxsave && (xcr0() & 0x6) == 0x6;
    const bool os_saves_zmm = os_saves_ymm && (xcr0() & 0xE0) == 0xE0;
    const CpuidRegs leaf7 = cpuid(7);
    const bool avx2 = os_saves_ymm && (leaf1.c & (1u << 28)) != 0 && (leaf7.b & (1u << 5)) != 0;
    if (avx2) f |= kAvx2;
    if (avx2 && os_saves_zmm && (leaf7.b & (1u << 16)) != 0 && (leaf7.b & (1u << 30)) != 0)
        f |= kAvx512;
    if (leaf7.b & (1u << 3)) f |= kBmi1;
    if (leaf7.b & (1u << 8)) f |= kBmi2;
    if (cpuid(0x80000001u).c & (1u << 5)) f |= kLzcnt;
    return f;
}
#elif defined(CORVANE_HAVE_NEON)
Features read_features() { return kNeon; }
#else
Features read_features() { return 0; }
#endif

}  // namespace

Features detected() {
    static const Features features = read_features();
    return features;
}

Features allowed() {
    static const Features mask = [] {
        if (scalar_forced()) return Features{0};
        const Level* level = named_level();
        return level ? level->features : ~Features{0};
    }();
    return mask;
}

const std::string& kernel_choice_error() {
    static const std::string error = [] {
        const std::string_view name = env("CORVANE_KERNELS");
        if (name.empty() || named_level()) return std::string();
        std::string names;
        for (const Level& level : kLevels)
            names += (names.empty() ? "" : ", ") + std::string(level.name);
        return "CORVANE_KERNELS=" + std::string(name) +
               " names no kernel set of this build; valid names: " + names;
    }();
    return error;
}

}  // namespace corvane::cpu
