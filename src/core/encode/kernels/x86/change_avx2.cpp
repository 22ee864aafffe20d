// AVX2 change detection of the encoder, compiled with -mavx2 in this file only; computes
// exactly what mark_changed_scalar computes (encode/kernels/scalar.cpp): one pass over the whole
// row with 32-byte compares, per piece only when the row differs.
#include <immintrin.h>
#if !defined(_MSC_VER) || defined(__clang__)
#include <x86intrin.h>
#endif

#include <cstring>

#include "encode/kernels/kernels.hpp"

namespace corvane::dsp {

void mark_changed_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t row_bytes,
                       std::size_t piece, std::uint8_t* changed) {
    __m256i diff = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= row_bytes; i += 32)
        diff = _mm256_or_si256(
            diff, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
    if (_mm256_testz_si256(diff, diff) && std::memcmp(a + i, b + i, row_bytes - i) == 0) return;
    for (std::size_t k = 0, off = 0; off < row_bytes; ++k, off += piece) {
        const std::size_t n = row_bytes - off < piece ? row_bytes - off : piece;
        if (std::memcmp(a + off, b + off, n) != 0) changed[k] = 1;
    }
}

}  // namespace corvane::dsp
