// The inverse DCT with AVX2: eight columns (then eight rows) per instruction, in 32-bit
// lanes whose wrapping add, subtract and low-half multiply are exactly the scalar int32
// arithmetic done in uint32_t, and whose arithmetic shifts round the same way. The steps it
// shares with the AVX-512 kernel are in idct_steps.hpp. The two-block kernel (idct2) runs
// the same steps on two blocks side by side, for the 4:2:0 pairs that decode/frame.cpp forms.
#include <immintrin.h>

#include "decode/kernels/kernels.hpp"
#include "decode/kernels/x86/idct_steps.hpp"

namespace corvane::dsp {
namespace {

// Eight int32 lanes (decode/idct_butterfly.hpp, idct_steps.hpp).
struct Lanes {
    using V = __m256i;
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V mul_q8(V x, std::int32_t k) {
        return _mm256_srai_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(k)), 8);
    }
    static V mul_even(V a, V b) { return _mm256_mul_epi32(a, b); }
    template <int n>
    static V srli64(V x) {
        return _mm256_srli_epi64(x, n);
    }
    template <int n>
    static V slli64(V x) {
        return _mm256_slli_epi64(x, n);
    }
    template <int n>
    static V srai32(V x) {
        return _mm256_srai_epi32(x, n);
    }
    template <int n>
    static V slli32(V x) {
        return _mm256_slli_epi32(x, n);
    }
    static V blend_odd(V a, V b) { return _mm256_blend_epi32(a, b, 0xAA); }
    static V set1(std::int32_t v) { return _mm256_set1_epi32(v); }
    static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
    static V shuffle8(V a, V mask) { return _mm256_shuffle_epi8(a, mask); }
    static V transpose4x4() {
        return _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12,
                                1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    }
};

inline __m256i load(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Row v of the dequantised block (idct_steps.hpp's dequantise). mul_epi32 reads only the low
// 32 bits of each 64-bit lane, so the odd elements' product takes c and m loaded one element
// later instead of shifted down: the same numbers, with the shifts moved to the load ports.
// The last row would read one element past the block and its table, so it shifts.
inline __m256i dequantised_row(const std::int32_t* c, const std::int32_t* m, int v) {
    c += 8 * v;
    m += 8 * v;
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(load(c), load(m)), 16);
    const __m256i odd =
        v < 7 ? _mm256_mul_epi32(load(c + 1), load(m + 1))
              : _mm256_mul_epi32(_mm256_srli_epi64(load(c), 32), _mm256_srli_epi64(load(m), 32));
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 16), 0xAA);
}

// Two blocks, one in each member: every step of Lanes applied to both, one after the other.
// The two transforms do not depend on each other, so their instructions overlap in the
// pipeline (the single-block transform is one long chain of dependent steps).
struct TwoBlocks {
    struct V {
        __m256i a, b;
    };
    template <typename F>
    static V each(V x, F f) {
        return {f(x.a), f(x.b)};
    }
    template <typename F>
    static V each(V x, V y, F f) {
        return {f(x.a, y.a), f(x.b, y.b)};
    }
    static V add(V a, V b) { return each(a, b, Lanes::add); }
    static V sub(V a, V b) { return each(a, b, Lanes::sub); }
    static V mul_q8(V x, std::int32_t k) {
        return each(x, [k](__m256i v) { return Lanes::mul_q8(v, k); });
    }
    static V mul_even(V a, V b) { return each(a, b, Lanes::mul_even); }
    template <int n>
    static V srli64(V x) {
        return each(x, Lanes::srli64<n>);
    }
    template <int n>
    static V slli64(V x) {
        return each(x, Lanes::slli64<n>);
    }
    template <int n>
    static V srai32(V x) {
        return each(x, Lanes::srai32<n>);
    }
    template <int n>
    static V slli32(V x) {
        return each(x, Lanes::slli32<n>);
    }
    static V blend_odd(V a, V b) { return each(a, b, Lanes::blend_odd); }
    static V set1(std::int32_t v) { return {Lanes::set1(v), Lanes::set1(v)}; }
    static V unpacklo32(V a, V b) { return each(a, b, Lanes::unpacklo32); }
    static V unpackhi32(V a, V b) { return each(a, b, Lanes::unpackhi32); }
    static V unpacklo64(V a, V b) { return each(a, b, Lanes::unpacklo64); }
    static V unpackhi64(V a, V b) { return each(a, b, Lanes::unpackhi64); }
    static V packs32(V a, V b) { return each(a, b, Lanes::packs32); }
    static V packus16(V a, V b) { return each(a, b, Lanes::packus16); }
    static V shuffle8(V a, V mask) { return each(a, mask, Lanes::shuffle8); }
    static V transpose4x4() { return {Lanes::transpose4x4(), Lanes::transpose4x4()}; }
};

// The 128-bit lanes of a and b: the low ones (0x20) or the high ones (0x31).
template <int imm>
inline __m256i lanes(__m256i a, __m256i b) {
    return _mm256_permute2x128_si256(a, b, imm);
}
template <int imm>
inline TwoBlocks::V lanes(TwoBlocks::V a, TwoBlocks::V b) {
    return {lanes<imm>(a.a, b.a), lanes<imm>(a.b, b.b)};
}

inline void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The transform of dequantised rows d (lane u of d[v] is row v of column u): a block's 64
// samples, rows 0..3 in first32 and rows 4..7 in last32 (per block, for TwoBlocks).
template <typename L, typename V = typename L::V>
inline void transform(V d[8], V& first32, V& last32) {
    V o[8], u[8];
    // Columns: lane u of d[v] is row v of column u. A column whose AC coefficients are all
    // zero comes out as its dequantised DC in every row, as the scalar shortcut has it.
    idct_butterfly<L>(d, o);
    // Rows: after the transpose lane y of o[x] is workspace row y, column x.
    transpose_within_lanes<L>(o, u);
    for (int i = 0; i < 4; ++i) {
        o[i] = lanes<0x20>(u[i], u[i + 4]);
        o[i + 4] = lanes<0x31>(u[i], u[i + 4]);
    }
    idct_butterfly<L>(o, d);
    V rows0145, rows2367;
    sample_rows<L>(d, rows0145, rows2367);
    first32 = lanes<0x20>(rows0145, rows2367);
    last32 = lanes<0x31>(rows0145, rows2367);
}

}  // namespace

void idct_avx2(const std::int32_t* coefficients, const std::int32_t* m, std::uint8_t* out) {
    __m256i d[8];
    for (int v = 0; v < 8; ++v) d[v] = dequantised_row(coefficients, m, v);
    __m256i first, last;
    transform<Lanes>(d, first, last);
    store(out, first);
    store(out + 32, last);
}

void idct2_avx2(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                std::uint8_t* out) {
    TwoBlocks::V d[8];
    for (int v = 0; v < 8; ++v)
        d[v] = {dequantised_row(coefficients, m0, v), dequantised_row(coefficients + 64, m1, v)};
    TwoBlocks::V first, last;
    transform<TwoBlocks>(d, first, last);
    store(out, first.a);
    store(out + 32, last.a);
    store(out + 64, first.b);
    store(out + 96, last.b);
}

}  // namespace corvane::dsp
