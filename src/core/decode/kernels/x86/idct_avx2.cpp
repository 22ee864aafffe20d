// The inverse DCT with AVX2: eight columns (then eight rows) per instruction, in 32-bit
// lanes whose wrapping add, subtract and low-half multiply are exactly the scalar int32
// arithmetic done in uint32_t, and whose arithmetic shifts round the same way. The steps it
// shares with the AVX-512 kernel are in idct_steps.hpp.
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

}  // namespace

void idct_avx2(const std::int32_t* coefficients, const std::int32_t* m, std::uint8_t* out) {
    __m256i d[8], o[8], u[8];
    for (int v = 0; v < 8; ++v)
        d[v] = dequantise<Lanes>(load(coefficients + 8 * v), load(m + 8 * v));
    // Columns: lane u of d[v] is row v of column u. A column whose AC coefficients are all
    // zero comes out as its dequantised DC in every row, as the scalar shortcut has it.
    idct_butterfly<Lanes>(d, o);
    // Rows: after the transpose lane y of o[x] is workspace row y, column x.
    transpose_within_lanes<Lanes>(o, u);
    for (int i = 0; i < 4; ++i) {
        o[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        o[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
    idct_butterfly<Lanes>(o, d);
    __m256i rows0145, rows2367;
    sample_rows<Lanes>(d, rows0145, rows2367);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(rows0145, rows2367, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(rows0145, rows2367, 0x31));
}

}  // namespace corvane::dsp
