// Hot kernels with one translation unit per instruction set, and the table that picks one
// set for the process.
//
// Every kernel computes exactly what the scalar reference computes for the inputs it is
// given (checked byte for byte in tests/cpp/dsp_test.cpp):
//  - idct: idct_block_scalar with one of the built-in DequantTables (multipliers below
//    2^25, so a 32x32-bit signed multiply forms the 64-bit product) and RANGE_LIMIT;
//  - place_420 / place_444: convert_and_place of a macroblock that lies wholly inside the
//    picture, with COLOR_TABLES and RANGE_LIMIT; rows of the destination are `stride`
//    bytes apart and every written byte belongs to the macroblock's own square.
//
// The set is chosen once, on first use: AVX2 where the CPU has it and the operating system
// saves its registers, NEON on aarch64 (where every CPU has it), else scalar. Setting the
// environment variable CORVANE_FORCE_SCALAR to anything but "" or "0" forces scalar, so the
// test suite can run against both.
//
// A file compiled for a wider instruction set uses only types, constants and constexpr data
// of the core headers, never one of their inline functions: an out-of-line copy of an inline
// function emitted there could be the one the linker keeps for the whole program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../quant.hpp"

namespace corvane::dsp {

// The multipliers of a built-in DequantTable as 32-bit numbers (all of them are below 2^25),
// in the same order. A plain array, so that kernel files compiled for a wider instruction set
// call no shared inline accessor.
struct NarrowMultipliers {
    std::int32_t m[64];
};

// The narrow form of one of the eight built-in tables; nullptr for any other table.
const NarrowMultipliers* narrow_multipliers(const DequantTable& dequant);

// `narrow` is the narrow form of `dequant`; a kernel reads whichever suits it.
using IdctFn = void (*)(const std::int32_t* coefficients, const DequantTable& dequant,
                        const NarrowMultipliers& narrow, std::uint8_t* out);
using PlaceFn = void (*)(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);

struct Kernels {
    const char* name;
    IdctFn idct;
    PlaceFn place_420;
    PlaceFn place_444;
};

const Kernels& kernels();

// Every set this build has, scalar first; for tests.
std::size_t kernel_set_count();
const Kernels& kernel_set(std::size_t i);

void idct_scalar(const std::int32_t* coefficients, const DequantTable& dequant,
                 const NarrowMultipliers& narrow, std::uint8_t* out);
void place_420_scalar(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_scalar(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);

#if defined(CORVANE_HAVE_AVX2)
void idct_avx2(const std::int32_t* coefficients, const DequantTable& dequant,
               const NarrowMultipliers& narrow, std::uint8_t* out);
void place_420_avx2(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_avx2(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
#endif

#if defined(CORVANE_HAVE_NEON)
// Reads the 64 coefficients and their 32-bit multipliers, writes 64 samples.
void idct_neon(const std::int32_t* coefficients, const std::int32_t* multipliers,
               std::uint8_t* out);
// The same as an IdctFn: passes narrow.m on.
void idct_neon(const std::int32_t* coefficients, const DequantTable& dequant,
               const NarrowMultipliers& narrow, std::uint8_t* out);
void place_420_neon(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
void place_444_neon(const std::uint8_t* samples, std::uint8_t* dst, std::size_t stride);
#endif

}  // namespace corvane::dsp
