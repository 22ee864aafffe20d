// AVX2 encoder kernels, compiled with -mavx2 in this file only. Each computes exactly what
// its scalar reference in encode_scalar.cpp computes:
//  - colour conversion: eight pixels per step in 32-bit lanes, the same Q16 products and
//    sums (integer addition in any order gives the same result, nothing overflows);
//  - forward DCT: the same butterfly on eight columns (or, after a transpose, eight rows)
//    at once in 32-bit lanes; quantisation by the reciprocal multiply of FdctDivisors,
//    which equals the division for every dividend the transform produces;
//  - change detection: one pass over the whole row with 32-byte compares, per piece only
//    when the row differs;
//  - colour count: the 64 pixels as 32-bit lanes, one compare of all of them per colour.
#include <immintrin.h>

#include <cstring>

#include "../huffman.hpp"
#include "encode_dsp.hpp"

namespace corvane::dsp {
namespace {

// Eight packed RGB pixels (24 bytes, nothing read past them) with each pixel's channels
// spread over the bytes of its 32-bit lane as `pattern` says; pixels 0..3 in the low lane,
// 4..7 in the high lane (loaded from byte 8, so pixel 4 starts at byte 4 of that lane).
inline __m256i load_pixels(const std::uint8_t* p, __m256i pattern) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    return _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), pattern);
}

// Channel c of every pixel as a 32-bit lane.
inline __m256i channel_pattern(int c) {
    const char lo = static_cast<char>(c), hi = static_cast<char>(4 + c), z = -1;
    return _mm256_setr_epi8(lo, z, z, z, static_cast<char>(lo + 3), z, z, z,
                            static_cast<char>(lo + 6), z, z, z, static_cast<char>(lo + 9), z, z, z,
                            hi, z, z, z, static_cast<char>(hi + 3), z, z, z,
                            static_cast<char>(hi + 6), z, z, z, static_cast<char>(hi + 9), z, z, z);
}

inline __m256i weighted(__m256i r, __m256i g, __m256i b, const std::int32_t (&k)[3]) {
    return _mm256_add_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(k[0])),
                         _mm256_mullo_epi32(g, _mm256_set1_epi32(k[1]))),
        _mm256_mullo_epi32(b, _mm256_set1_epi32(k[2])));
}

// Byte 2 of each 32-bit lane (the value shifted right by 16, known to be below 256) to
// eight consecutive bytes.
inline void store_byte2(__m256i v, std::uint8_t* out) {
    const __m256i pick = _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, 2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick),
                                                  _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(b));
}

struct Rgb {
    __m256i r, g, b;
};

inline Rgb load_rgb(const std::uint8_t* p) {
    return {load_pixels(p, channel_pattern(0)), load_pixels(p, channel_pattern(1)),
            load_pixels(p, channel_pattern(2))};
}

[[gnu::always_inline]] inline void transpose8(__m256i* v) {
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256i mul(__m256i a, std::int32_t k) {
    return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}

// fdct_pass of encode_scalar.cpp on eight independent sets at once: p[i] is value i.
[[gnu::always_inline]] inline void fdct_pass(__m256i* p, bool first) {
    const __m256i tmp0 = add(p[0], p[7]), tmp7 = sub(p[0], p[7]);
    const __m256i tmp1 = add(p[1], p[6]), tmp6 = sub(p[1], p[6]);
    const __m256i tmp2 = add(p[2], p[5]), tmp5 = sub(p[2], p[5]);
    const __m256i tmp3 = add(p[3], p[4]), tmp4 = sub(p[3], p[4]);
    const __m256i tmp10 = add(tmp0, tmp3), tmp13 = sub(tmp0, tmp3);
    const __m256i tmp11 = add(tmp1, tmp2), tmp12 = sub(tmp1, tmp2);
    const int shift = first ? kFdctConstBits - kFdctPass1Bits : kFdctConstBits + kFdctPass1Bits;
    const __m256i half = _mm256_set1_epi32(1 << (shift - 1));
    const auto descale = [&](__m256i v) { return _mm256_srai_epi32(add(v, half), shift); };
    if (first) {
        p[0] = _mm256_slli_epi32(add(tmp10, tmp11), kFdctPass1Bits);
        p[4] = _mm256_slli_epi32(sub(tmp10, tmp11), kFdctPass1Bits);
    } else {
        const __m256i h = _mm256_set1_epi32(1 << (kFdctPass1Bits - 1));
        p[0] = _mm256_srai_epi32(add(add(tmp10, tmp11), h), kFdctPass1Bits);
        p[4] = _mm256_srai_epi32(add(sub(tmp10, tmp11), h), kFdctPass1Bits);
    }
    const __m256i z1 = mul(add(tmp12, tmp13), kFix0_541);
    p[2] = descale(add(z1, mul(tmp13, kFix0_765)));
    p[6] = descale(sub(z1, mul(tmp12, kFix1_847)));

    const __m256i z5 = mul(add(add(tmp4, tmp5), add(tmp6, tmp7)), kFix1_175);
    const __m256i a = mul(add(tmp4, tmp7), -kFix0_899);
    const __m256i b = mul(add(tmp5, tmp6), -kFix2_562);
    const __m256i c = sub(z5, mul(add(tmp4, tmp6), kFix1_961));
    const __m256i d = sub(z5, mul(add(tmp5, tmp7), kFix0_390));
    p[7] = descale(add(add(mul(tmp4, kFix0_298), a), c));
    p[5] = descale(add(add(mul(tmp5, kFix2_053), b), d));
    p[3] = descale(add(add(mul(tmp6, kFix3_072), b), c));
    p[1] = descale(add(add(mul(tmp7, kFix1_501), a), d));
}

// 64 bits, bit i set where 32-bit lane i % 8 of v[i / 8] is all ones.
inline std::uint64_t lane_mask(const __m256i* v) {
    std::uint64_t m = 0;
    for (int r = 0; r < 8; ++r)
        m |= std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v[r]))))
             << (8 * r);
    return m;
}

}  // namespace

void rgb_to_444_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    const __m256i yo = _mm256_set1_epi32(kYOffset), co = _mm256_set1_epi32(kCOffset);
    for (std::size_t r = 0; r < 8; ++r, rgb += stride) {
        const Rgb p = load_rgb(rgb);
        store_byte2(add(weighted(p.r, p.g, p.b, kRgbToY), yo), samples + 8 * r);
        store_byte2(add(weighted(p.r, p.g, p.b, kRgbToCb), co), samples + 64 + 8 * r);
        store_byte2(add(weighted(p.r, p.g, p.b, kRgbToCr), co), samples + 128 + 8 * r);
    }
}

void rgb_to_420_avx2(const std::uint8_t* rgb, std::size_t stride, std::uint8_t* samples) {
    const __m256i yo = _mm256_set1_epi32(kYOffset);
    const __m256i co = _mm256_set1_epi32(4 * kCOffset);
    // hadd of the two halves of a row gives the pair sums in the order 0 1 4 5 | 2 3 6 7.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (std::size_t r = 0; r < 16; r += 2) {
        __m256i cb = _mm256_setzero_si256(), cr = _mm256_setzero_si256();
        for (std::size_t rr = r; rr < r + 2; ++rr) {
            const std::uint8_t* row = rgb + rr * stride;
            std::uint8_t* y = samples + 64 * ((rr >> 3) * 2) + (rr & 7) * 8;
            const Rgb a = load_rgb(row), b = load_rgb(row + 24);
            store_byte2(add(weighted(a.r, a.g, a.b, kRgbToY), yo), y);
            store_byte2(add(weighted(b.r, b.g, b.b, kRgbToY), yo), y + 64);
            cb = add(cb, _mm256_hadd_epi32(weighted(a.r, a.g, a.b, kRgbToCb),
                                           weighted(b.r, b.g, b.b, kRgbToCb)));
            cr = add(cr, _mm256_hadd_epi32(weighted(a.r, a.g, a.b, kRgbToCr),
                                           weighted(b.r, b.g, b.b, kRgbToCr)));
        }
        // (sum + 4 * offset) >> 18: shift by 2 and take byte 2 of the lane.
        cb = _mm256_srai_epi32(_mm256_permutevar8x32_epi32(add(cb, co), order), 2);
        cr = _mm256_srai_epi32(_mm256_permutevar8x32_epi32(add(cr, co), order), 2);
        store_byte2(cb, samples + 256 + (r >> 1) * 8);
        store_byte2(cr, samples + 320 + (r >> 1) * 8);
    }
}

std::uint64_t fdct_quant_avx2(const std::uint8_t* samples, const FdctDivisors& divisors,
                              std::int16_t* zigzag) {
    __m256i v[8];
    const __m256i centre = _mm256_set1_epi32(128);
    for (int r = 0; r < 8; ++r)
        v[r] = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + 8 * r))),
            centre);
    transpose8(v);  // v[c]: column c of every row
    fdct_pass(v, true);
    transpose8(v);  // v[r]: row r
    fdct_pass(v, false);

    alignas(32) std::int16_t natural[64];
    for (int r = 0; r < 8; ++r) {
        const __m256i d = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors.d + 8 * r)));
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(divisors.m + 8 * r));
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(divisors.s + 8 * r));
        const __m256i n = add(_mm256_abs_epi32(v[r]), _mm256_srli_epi32(d, 1));
        const __m256i q = _mm256_srlv_epi32(_mm256_mullo_epi32(n, m), s);
        const __m256i signed_q = _mm256_sign_epi32(q, v[r]);  // v == 0 gives 0, so does q
        const __m256i packed = _mm256_packs_epi32(signed_q, signed_q);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(natural + 8 * r),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
    }
    for (int k = 0; k < 64; ++k) zigzag[k] = natural[NATURAL_ORDER[k]];

    std::uint64_t mask = 0;
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < 2; ++i) {
        const __m256i a =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zigzag + 32 * i));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zigzag + 32 * i + 16));
        const __m256i eq = _mm256_permute4x64_epi64(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)), 0xD8);
        mask |= std::uint64_t(~static_cast<std::uint32_t>(_mm256_movemask_epi8(eq))) << (32 * i);
    }
    return mask & ~std::uint64_t{1};
}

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

std::uint32_t count_colours_avx2(const std::uint8_t* rgb, std::size_t stride,
                                 std::uint32_t* colours, std::uint8_t* indices) {
    // R << 16 | G << 8 | B in each lane: bytes B, G, R, 0 of the little-endian word.
    const char z = -1;
    const __m256i pattern =
        _mm256_setr_epi8(2, 1, 0, z, 5, 4, 3, z, 8, 7, 6, z, 11, 10, 9, z, 6, 5, 4, z, 9, 8, 7, z,
                         12, 11, 10, z, 15, 14, 13, z);
    alignas(32) std::uint32_t px[64];
    __m256i v[8];
    for (int r = 0; r < 8; ++r, rgb += stride) {
        v[r] = load_pixels(rgb, pattern);
        _mm256_store_si256(reinterpret_cast<__m256i*>(px + 8 * r), v[r]);
    }
    __m256i idx[8];
    for (auto& x : idx) x = _mm256_setzero_si256();
    std::uint64_t matched = 0;
    std::uint32_t n = 0;
    while (~matched != 0) {
        if (n == 4) return 0;
        const std::uint32_t c = px[__builtin_ctzll(~matched)];
        colours[n] = c;
        const __m256i cv = _mm256_set1_epi32(static_cast<int>(c));
        const __m256i iv = _mm256_set1_epi32(static_cast<int>(n));
        __m256i eq[8];
        for (int r = 0; r < 8; ++r) {
            eq[r] = _mm256_cmpeq_epi32(v[r], cv);
            idx[r] = _mm256_or_si256(idx[r], _mm256_and_si256(eq[r], iv));
        }
        matched |= lane_mask(eq);
        ++n;
    }
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int h = 0; h < 2; ++h) {
        const __m256i* x = idx + 4 * h;
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(x[0], x[1]),
                                                 _mm256_packs_epi32(x[2], x[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(indices + 32 * h),
                            _mm256_permutevar8x32_epi32(bytes, order));
    }
    return n;
}

}  // namespace corvane::dsp
