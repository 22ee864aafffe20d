// The inverse DCT of two blocks at once with AVX-512: the AVX2 kernel (idct_avx2.cpp) with
// one block in each 256-bit half of a 512-bit register, so every instruction does the work
// of two. The arithmetic is the AVX2 kernel's lane for lane, through the same steps
// (idct_steps.hpp), which work within 128-bit lanes and so act on each half as on a 256-bit
// register; the AVX2 kernel's moves of 128-bit lanes across a 256-bit register become
// two-source permutes of 64-bit elements that stay within each half.
//
// It replaces the AVX2 two-block kernel only where it is the faster of the two after any
// change of clock that 512-bit instructions bring (docs/performance.md).
// GCC 12's AVX-512 headers pass a deliberately undefined vector as the unused source of
// their masked builtins, which -Wuninitialized reports inside the header at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "decode/kernels/kernels.hpp"
#include "decode/kernels/x86/idct_steps.hpp"

namespace corvane::dsp {
namespace {

// Sixteen int32 lanes (decode/idct_butterfly.hpp, idct_steps.hpp).
struct Lanes {
    using V = __m512i;
    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
    static V mul_q8(V x, std::int32_t k) {
        return _mm512_srai_epi32(_mm512_mullo_epi32(x, _mm512_set1_epi32(k)), 8);
    }
    static V mul_even(V a, V b) { return _mm512_mul_epi32(a, b); }
    template <int n>
    static V srli64(V x) {
        return _mm512_srli_epi64(x, n);
    }
    template <int n>
    static V slli64(V x) {
        return _mm512_slli_epi64(x, n);
    }
    template <int n>
    static V srai32(V x) {
        return _mm512_srai_epi32(x, n);
    }
    template <int n>
    static V slli32(V x) {
        return _mm512_slli_epi32(x, n);
    }
    static V blend_odd(V a, V b) { return _mm512_mask_blend_epi32(0xAAAA, a, b); }
    static V set1(std::int32_t v) { return _mm512_set1_epi32(v); }
    static V unpacklo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
    static V packs32(V a, V b) { return _mm512_packs_epi32(a, b); }
    static V packus16(V a, V b) { return _mm512_packus_epi16(a, b); }
    static V shuffle8(V a, V mask) { return _mm512_shuffle_epi8(a, mask); }
    static V transpose4x4() {
        return _mm512_broadcast_i32x4(
            _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    }
};

// 64-bit elements of two sources (a: 0..7, b: 8..15).
inline __m512i pick(__m512i a, __m512i b, long long e0, long long e1, long long e2, long long e3,
                    long long e4, long long e5, long long e6, long long e7) {
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(e0, e1, e2, e3, e4, e5, e6, e7), b);
}

// Row v of the first block in the low half, of the second in the high half.
inline __m512i load_pair(const std::int32_t* a, const std::int32_t* b) {
    return _mm512_inserti64x4(
        _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

}  // namespace

void idct2_avx512(const std::int32_t* coefficients, const std::int32_t* m0, const std::int32_t* m1,
                  std::uint8_t* out) {
    __m512i d[8], o[8], u[8];
    for (int v = 0; v < 8; ++v)
        d[v] = dequantise<Lanes>(load_pair(coefficients + 8 * v, coefficients + 64 + 8 * v),
                                 load_pair(m0 + 8 * v, m1 + 8 * v));
    idct_butterfly<Lanes>(d, o);
    // The 8x8 transpose of each half: per half, the low 128-bit lanes of u[i] and u[i + 4]
    // (as permute2x128 0x20 does), then their high lanes (0x31).
    transpose_within_lanes<Lanes>(o, u);
    for (int i = 0; i < 4; ++i) {
        o[i] = pick(u[i], u[i + 4], 0, 1, 8, 9, 4, 5, 12, 13);
        o[i + 4] = pick(u[i], u[i + 4], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    idct_butterfly<Lanes>(o, d);
    __m512i rows0145, rows2367;
    sample_rows<Lanes>(d, rows0145, rows2367);
    // Per half, rows 0..3 are (rows0145 lane 0, rows2367 lane 0) and rows 4..7 are their
    // lanes 1: the first block's 64 bytes from the low halves, the second's from the high.
    _mm512_storeu_si512(out, pick(rows0145, rows2367, 0, 1, 8, 9, 2, 3, 10, 11));
    _mm512_storeu_si512(out + 64, pick(rows0145, rows2367, 4, 5, 12, 13, 6, 7, 14, 15));
}

}  // namespace corvane::dsp
