// AVX2 build of the encoder's Huffman coding, compiled with -mavx2 -mbmi -mbmi2 -mlzcnt in
// this file only; computes exactly what put_blocks_scalar computes (encode/kernels/scalar.cpp):
// the reference's loop with the bit position in registers and a flush without a branch (the
// top word is stored at every put, the pointer advances only when it is complete), size
// categories by lzcnt, value bits by bzhi.
#include <immintrin.h>
#if !defined(_MSC_VER) || defined(__clang__)
#include <x86intrin.h>
#endif

#include <cstring>

#include "encode/kernels/kernels.hpp"

namespace corvane::dsp {
namespace {

// The bit position of a BitSink in registers. put() appends the low n bits of v
// (1 <= n <= 32, v < 2^n) to the `bits` (0..31) pending in acc, then stores the word above
// the pending bits: the completed word when bits reach 32 (and `next` moves on), otherwise a
// word that the next completed one overwrites. So a put needs 4 bytes of room past `next`.
struct FastSink {
    std::uint64_t acc;
    std::uint32_t bits;
    std::uint8_t* next;

    [[gnu::always_inline]] void put(std::uint32_t v, std::uint32_t n) {
        acc = acc << n | v;
        bits += n;  // below 64
        const std::uint32_t full = bits >> 5;
        bits &= 31;
        const auto w = static_cast<std::uint32_t>(acc >> bits);
        std::memcpy(next, &w, 4);  // little-endian, as the stream's words
        next += 4 * full;
    }
};

// Size category and value bits of v as one put: the code's bits above s value bits (v when
// positive, the low bits of v - 1 when negative); v == 0 gives category 0 and no value bits.
[[gnu::always_inline]] inline void put_value(FastSink& w, const HuffmanCodes& t, std::uint32_t run,
                                             std::int32_t v) {
    const std::int32_t sign = v >> 31;
    const auto mag = static_cast<std::uint32_t>((v ^ sign) - sign);
    const std::uint32_t s = 32u - _lzcnt_u32(mag);
    const std::uint32_t sym = run << 4 | s;
    const std::uint32_t bits = _bzhi_u32(static_cast<std::uint32_t>(v + sign), s);
    w.put(t.spaced[sym] | bits, t.spaced_length[sym]);
}

[[gnu::always_inline]] inline void put_block(FastSink& w, const std::int16_t* zz,
                                             std::uint64_t mask, std::int32_t& pred,
                                             const HuffmanCodes& dc, const HuffmanCodes& ac) {
    put_value(w, dc, 0, zz[0] - pred);
    pred = zz[0];
    // `rest` has bit k set for a non-zero coefficient at zz[k] not yet coded. Each step
    // clears its lowest bit (blsr, one cycle) and finds the position apart from it, so the
    // loop carries one cycle of latency besides the sink's, not the tzcnt and shift of a
    // run counted from the previous coefficient.
    std::uint64_t rest = mask & ~std::uint64_t{1};
    std::uint32_t last = 0;
    while (rest) {
        const auto pos = static_cast<std::uint32_t>(_tzcnt_u64(rest));
        rest = _blsr_u64(rest);
        std::uint32_t run = pos - last - 1;
        last = pos;
        if (run >= 16) [[unlikely]] {
            for (; run >= 16; run -= 16) w.put(ac.code[0xF0], ac.length[0xF0]);
        }
        put_value(w, ac, run, zz[pos]);
    }
    if (last != 63) w.put(ac.code[0], ac.length[0]);  // the last coefficient was not at 63
}

}  // namespace

void put_blocks_avx2(BitSink& sink, const std::int16_t* zigzag, const std::uint64_t* masks,
                     std::size_t luma_blocks, std::size_t step, std::int32_t* preds,
                     const EntropyCodes& codes) {
    FastSink w{sink.acc, sink.bits, sink.next};
    std::int32_t dc_y = preds[0], dc_cb = preds[1], dc_cr = preds[2];
    const std::size_t cb = luma_blocks * step, cr = cb + step;
    for (std::size_t b = 0; b < cb; b += step)
        put_block(w, zigzag + 64 * b, masks[b], dc_y, codes.dc_luma, codes.ac_luma);
    put_block(w, zigzag + 64 * cb, masks[cb], dc_cb, codes.dc_chroma, codes.ac_chroma);
    put_block(w, zigzag + 64 * cr, masks[cr], dc_cr, codes.dc_chroma, codes.ac_chroma);
    preds[0] = dc_y, preds[1] = dc_cb, preds[2] = dc_cr;
    sink.acc = w.acc, sink.bits = w.bits, sink.next = w.next;
}

}  // namespace corvane::dsp
