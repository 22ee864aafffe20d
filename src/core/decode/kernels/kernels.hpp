// The decoder's kernel sets: one table of kernels per set, every slot filled, and the named
// sets that a frame is decoded with.
//
// A kernel set is chosen by name or as the default of this process, the last set whose needs
// (cpu/cpu.hpp) this process enables, and a frame's context holds it; nothing is chosen by
// looking at the tables. The sets:
//  - "reference": the reference code itself: the entropy decoder reading through BitReader,
//    idct_block_scalar, and the per-pixel placement of convert_and_place;
//  - "scalar": the 64-bit bit buffer with combined lookups for the entropy decoding, and
//    the scalar kernels below;
//  - "avx2": the same entropy decoding built with BMI1 and BMI2, and the AVX2 kernels, whose
//    two-block transform runs the two blocks' 256-bit transforms interleaved (x86-64 builds;
//    usable only where the CPU has AVX2, BMI1 and BMI2 and the operating system saves the
//    256-bit registers);
//  - "avx512": the AVX2 set with the two-block transform (a block in each half of a 512-bit
//    register) and the 4:2:0 placement in AVX-512
//    (x86-64 builds; usable only where the CPU has AVX-512F and AVX-512BW and the operating
//    system saves their registers);
//  - "neon": the same with the NEON kernels (aarch64 builds).
// Each set starts from the slots of the one before it in that list and overrides what it
// has, so a slot is never empty and no caller branches on one.
// Every kernel computes exactly what the reference computes for the inputs it is given
// (checked byte for byte in tests/cpp/kernels/):
//  - entropy: the coefficients of one DCT macroblock (decode/entropy.hpp);
//  - idct: idct_block_scalar of 64 coefficients with 64 dequantisation multipliers, each in
//    1..2^25-1 (kMultiplierBound), so a 32x32-bit signed multiply forms the 64-bit product;
//  - idct2: idct of two blocks, coefficients[0..63] with multipliers m0 into out[0..63] and
//    coefficients[64..127] with m1 into out[64..127]; the sets without a kernel of their
//    own call their idct twice;
//  - place_420 / place_444: convert_and_place of a macroblock that lies wholly inside the
//    picture; rows of the destination are `stride` bytes apart and every written byte
//    belongs to the macroblock's own square. They read no sample past the layout of their
//    mode (format/samples.hpp): the staged in-place target keeps slots of that size back to
//    back.
//  - place_save_444: the same placement of a 4:4:4 macroblock, which first writes the
//    square's old bytes to `saved`, 8 rows of 24 bytes without gaps: the undo target's saved
//    cell, written by the call that places it.
//
// A file compiled for a wider instruction set uses only types, constants and constexpr data
// of the core headers, never one of their inline functions: an out-of-line copy of an inline
// function emitted there could be the one the linker keeps for the whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cpu/cpu.hpp"

namespace corvane {
struct BitReader;
struct DcPredictors;
struct FrameContext;
}  // namespace corvane

namespace corvane::dsp {

using EntropyFn = void (*)(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                           std::int32_t* coefficients, bool* has_ac);
using IdctFn = void (*)(const std::int32_t* coefficients, const std::int32_t* multipliers,
                        std::uint8_t* out);
using Idct2Fn = void (*)(const std::int32_t* coefficients, const std::int32_t* m0,
                         const std::int32_t* m1, std::uint8_t* out);
using PlaceFn = void (*)(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
using PlaceSaveFn = void (*)(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride,
                             std::uint8_t* saved);

struct Kernels {
    const char* name;
    cpu::Features needs;  // what the CPU must have for these kernels
    EntropyFn entropy;
    IdctFn idct;
    Idct2Fn idct2;
    PlaceFn place_420;
    PlaceFn place_444;
    PlaceSaveFn place_save_444;
};

// The default set of this process.
const Kernels& kernels();

// Whether this CPU runs the set's kernels (whatever the environment allows).
inline bool usable(const Kernels& set) { return cpu::covers(cpu::detected(), set.needs); }

// The set of that name, or nullptr when this build has none ("reference" and "scalar"
// always exist).
const Kernels* kernel_set(std::string_view name);

// Every set this build has, the reference first, then each set after the one it extends.
std::span<const Kernels> kernel_sets();

// The reference placement (reference.cpp): one pixel at a time.
void place_420_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_reference(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);

void idct_scalar(const std::int32_t* coefficients, const std::int32_t* multipliers,
                 std::uint8_t* out);
void place_420_scalar(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_scalar(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);

#if defined(CORVANE_HAVE_AVX2)
// entropy_decode_fast built with BMI1 and BMI2 (decode/entropy.hpp).
void entropy_bmi2(BitReader& reader, const FrameContext& ctx, DcPredictors& dc_pred,
                  std::int32_t* coefficients, bool* has_ac);
void idct_avx2(const std::int32_t* coefficients, const std::int32_t* multipliers,
               std::uint8_t* out);
void idct2_avx2(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                std::uint8_t* out);
void place_420_avx2(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_avx2(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void idct2_avx512(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                  std::uint8_t* out);
void place_420_avx512(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
#endif

#if defined(CORVANE_HAVE_NEON)
// Reads the 64 coefficients and their 32-bit multipliers, writes 64 samples.
void idct_neon(const std::int32_t* coefficients, const std::int32_t* multipliers,
               std::uint8_t* out);
void place_420_neon(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_neon(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
#endif

}  // namespace corvane::dsp
