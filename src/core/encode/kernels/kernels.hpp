// The encoder's kernel sets: hot kernels, one translation unit per instruction set, one table
// per set with every slot filled, and the set the process uses (chosen as the decoder's are,
// see cpu/cpu.hpp).
//
// Every kernel computes exactly what its scalar reference computes (checked byte for byte in
// tests/cpp/kernels/):
//  - rgb_to_444 / rgb_to_420: one macroblock of packed RGB (rows `stride` bytes apart, 8 or
//    16 rows of 8 or 16 pixels) to studio-range samples in the macroblock sample layout
//    (format/samples.hpp), Cb and Cr of 4:2:0 from the 2x2 averages. Coefficients carry 16
//    fractional bits (kRgbToY ...); an 8-bit channel times a coefficient below 2^15 and three such
//    terms stay below 2^26, four pixels' worth below 2^28, so int32 holds every sum.
//  - fdct_quant: two 8x8 blocks of samples at once (a and b, each with its own divisors):
//    the accurate integer forward DCT (level shifted by 128), divided by 8 times the
//    quantiser with rounding half away from zero; writes a's 64 quotients in zig-zag order
//    to zigzag[0..63] and b's to zigzag[64..127], and each block's mask of non-zero AC
//    positions (bit k for zig-zag position k, 1..63) to masks[0] and masks[1]. A single
//    block is passed as both a and b.
//  - put_blocks: the Huffman coding of one DCT macroblock's blocks from their zig-zag
//    quotients and non-zero masks (fdct_quant's output): `luma_blocks` (1 or 4) luma blocks,
//    then Cb and Cr, `step` blocks apart (1, or 2 where the blocks of two macroblocks
//    alternate: block i at zigzag[64 * step * i] and masks[step * i]), each its DC difference
//    against the component's predictor (preds[0..2], updated), then every non-zero AC coefficient
//    with its run of zeros (ZRL for each full 16), and an end of block unless the last coefficient
//    is at position 63. Appends to `sink`, which must have room for the macroblock's bits plus 8
//    bytes.
//  - mark_changed: for one picture row of `row_bytes` bytes cut into pieces of `piece`
//    bytes (the last one may be shorter), sets changed[i] to 1 where piece i of a and b
//    differ; other flags are left as they are.
//  - count_colours: the distinct colours of an 8x8 block of packed RGB in order of first
//    appearance; returns their number when at most four (and writes colours as R << 16 |
//    G << 8 | B and each pixel's index, row-major), 0 otherwise (colours and indices are
//    then unspecified).
//
// Kernel files compiled for a wider instruction set use only types, constants and constexpr
// data of the core headers (see decode/kernels/kernels.hpp for the reason).
#pragma once

#include <cstddef>
#include <cstdint>

#include <span>

#include "bits/bit_writer.hpp"
#include "cpu/cpu.hpp"
#include "format/quant.hpp"

namespace corvane::dsp {

// RGB to studio-range YCbCr: the inverse of the decoder's conversion matrix (its Q16 table
// multipliers, not the nominal BT.601 ones), scaled by 65536 and rounded. The chroma rows
// sum to (almost) zero, so greys keep Cb = Cr = 128.
inline constexpr std::int32_t kRgbToY[3] = {16820, 33073, 6410};
inline constexpr std::int32_t kRgbToCb[3] = {-9713, -19099, 28812};
inline constexpr std::int32_t kRgbToCr[3] = {28766, -24096, -4670};
// 16 and 128 in Q16 plus one half for rounding to nearest.
inline constexpr std::int32_t kYOffset = (16 << 16) + (1 << 15);
inline constexpr std::int32_t kCOffset = (128 << 16) + (1 << 15);

// The forward transform's constants: cosine terms times 2^13 (kFdctConstBits), rounded.
inline constexpr int kFdctConstBits = 13;
inline constexpr int kFdctPass1Bits = 2;
inline constexpr std::int32_t kFix0_298 = 2446;   // 0.298631336
inline constexpr std::int32_t kFix0_390 = 3196;   // 0.390180644
inline constexpr std::int32_t kFix0_541 = 4433;   // 0.541196100
inline constexpr std::int32_t kFix0_765 = 6270;   // 0.765366865
inline constexpr std::int32_t kFix0_899 = 7373;   // 0.899976223
inline constexpr std::int32_t kFix1_175 = 9633;   // 1.175875602
inline constexpr std::int32_t kFix1_501 = 12299;  // 1.501321110
inline constexpr std::int32_t kFix1_847 = 15137;  // 1.847759065
inline constexpr std::int32_t kFix1_961 = 16069;  // 1.961570560
inline constexpr std::int32_t kFix2_053 = 16819;  // 2.053119869
inline constexpr std::int32_t kFix2_562 = 20995;  // 2.562915447
inline constexpr std::int32_t kFix3_072 = 25172;  // 3.072711026

// The divisors of one quantisation table in natural order: d = 8 * quantiser (8..2040),
// half = d / 2, and for the reciprocal kernels m = ceil(2^s / d) with s = 14 + ceil(log2 d)
// (17..25) and scale = 2^(32 - s) (2^7..2^15). For every dividend n below 2^14
// floor(n / d) == (n * m) >> s (Granlund-Montgomery, N = 14), and m <= 2^15 (m == 2^14
// when d is a power of two, below 2^15 + 1 otherwise), so m, the 16-bit high half
// (n * m) >> 16 and its product with scale all fit unsigned 16-bit lanes:
// ((n * m) >> 16) * scale >> 16 == (n * m) >> s, the floors of two divisions by powers of
// two compose. A forward DCT output stays within 8192 in magnitude (8 * 8 * 128 for the
// DC), so |coefficient| + half < 2^14.
struct FdctDivisors {
    std::uint16_t d[64];
    std::uint16_t half[64];
    std::uint16_t m[64];
    std::uint16_t scale[64];
    std::int32_t s[64];
};

constexpr FdctDivisors build_fdct_divisors(const QuantTable& quant) {
    FdctDivisors out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const std::int32_t q = quant[i] < 1 ? 1 : (quant[i] > 255 ? 255 : quant[i]);
        const std::int32_t d = 8 * q;
        std::int32_t l = 0;
        while ((1 << l) < d) ++l;
        const std::int64_t p = std::int64_t{1} << (14 + l);
        out.d[i] = static_cast<std::uint16_t>(d);
        out.half[i] = static_cast<std::uint16_t>(d / 2);
        out.m[i] = static_cast<std::uint16_t>((p + d - 1) / d);
        out.scale[i] = static_cast<std::uint16_t>(1 << (32 - (14 + l)));
        out.s[i] = 14 + l;
    }
    return out;
}

// Code and length of every symbol of one Huffman table; length 0 for symbols the table
// lacks. A code with its value bits is at most 16 + 10 bits for an AC coefficient (|quotient|
// <= 1020, from 8160 / 8) and 11 + 11 for a DC difference (|difference| <= 1024 + 1016).
struct HuffmanCodes {
    std::uint16_t code[256];
    std::uint8_t length[256];
    // The same codes shifted past their value bits, code << s and length + s for the size
    // category s in the symbol's low four bits: one load each for a code and its value bits.
    std::uint32_t spaced[256];
    std::uint8_t spaced_length[256];
};

struct EntropyCodes {
    HuffmanCodes dc_luma, ac_luma, dc_chroma, ac_chroma;
};

// The codes of the standard tables (built out of line: see the note at the top).
EntropyCodes build_entropy_codes();

using RgbToSamplesFn = void (*)(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples);
using FdctQuantFn = void (*)(const std::uint8_t* a, const std::uint8_t* b, const FdctDivisors& da,
                             const FdctDivisors& db, std::int16_t* zigzag, std::uint64_t* masks);
using PutBlocksFn = void (*)(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                             std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                             const EntropyCodes& codes);
using MarkChangedFn = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                               std::size_t piece, std::uint8_t* changed);
using CountColoursFn = std::uint32_t (*)(const std::uint8_t* rgb, std::size_t stride,
                                         std::uint32_t* colours, std::uint8_t* indices);

struct EncodeKernels {
    const char* name;
    cpu::Features needs;  // what the CPU must have for these kernels
    RgbToSamplesFn rgb_to_444;
    RgbToSamplesFn rgb_to_420;
    FdctQuantFn fdct_quant;
    PutBlocksFn put_blocks;
    MarkChangedFn mark_changed;
    CountColoursFn count_colours;
};

const EncodeKernels& encode_kernels();

// Every set this build has, scalar first, then each set after the one it extends.
std::span<const EncodeKernels> encode_kernel_sets();

// Whether this CPU runs the set's kernels (whatever the environment allows).
inline bool usable(const EncodeKernels& set) { return cpu::covers(cpu::detected(), set.needs); }

void rgb_to_444_scalar(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples);
void rgb_to_420_scalar(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples);
void fdct_quant_scalar(const std::uint8_t* a, const std::uint8_t* b, const FdctDivisors& da,
                       const FdctDivisors& db, std::int16_t* zigzag, std::uint64_t* masks);
void put_blocks_scalar(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                       std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                       const EntropyCodes& codes);
void mark_changed_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                         std::size_t piece, std::uint8_t* changed);
std::uint32_t count_colours_scalar(const std::uint8_t* rgb, std::size_t stride,
                                   std::uint32_t* colours, std::uint8_t* indices);

#if defined(CORVANE_HAVE_AVX2)
void rgb_to_444_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples);
void rgb_to_420_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples);
void fdct_quant_avx2(const std::uint8_t* a, const std::uint8_t* b, const FdctDivisors& da,
                     const FdctDivisors& db, std::int16_t* zigzag, std::uint64_t* masks);
void put_blocks_avx2(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                     std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                     const EntropyCodes& codes);
void mark_changed_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                       std::size_t piece, std::uint8_t* changed);
std::uint32_t count_colours_avx2(const std::uint8_t* rgb, std::size_t stride,
                                 std::uint32_t* colours, std::uint8_t* indices);
#endif

}  // namespace corvane::dsp
