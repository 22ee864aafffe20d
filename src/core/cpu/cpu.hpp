// What the processor offers the kernels, and the one rule that forces the scalar kernels;
// the kernel sets of both directions (decode/, encode/) choose their default from these.
//
// The default set is chosen once, on first use: AVX-512 (F and BW), else AVX2, where the CPU
// has it and the operating system saves its registers, NEON on aarch64 (where every CPU has it),
// else scalar. Setting the environment variable CORVANE_FORCE_SCALAR to anything but "" or "0"
// forces scalar, so the test suite can run against both.
#pragma once

namespace corvane::dsp {

// Whether CORVANE_FORCE_SCALAR asks for the scalar kernels; read once.
bool scalar_forced();

#if defined(CORVANE_HAVE_AVX2)
// What the CPU has and the operating system supports, read once through CPUID and XGETBV.
struct X86Features {
    bool avx2 = false;    // only where the operating system saves the 256-bit registers
    bool avx512 = false;  // F and BW, only where the operating system saves their registers
    bool bmi1 = false;
    bool bmi2 = false;
    bool lzcnt = false;
};
const X86Features& x86_features();
#endif

}  // namespace corvane::dsp
