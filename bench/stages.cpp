// Cycles of each stage of decoding an all-DCT frame: entropy decoding, inverse transforms,
// colour conversion with placement. Built and run by bench/stages.sh.
//
//   stages FRAME WIDTH HEIGHT REPEAT [KERNEL_SET]
//
// Each stage runs over the whole frame as the decoder runs it, with its input in the cache as
// the decoder has it: the entropy decoder writes into one macroblock's coefficients, which
// are cleared after; the transforms and the placement read windows of the frame's
// coefficients or samples copied into buffers beforehand (not timed). Times are
// time-stamp-counter ticks (the TSC, at the nominal clock), medians of REPEAT runs; symbols
// and blocks are counted with the reference reader.
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "decode/context.hpp"
#include "decode/entropy.hpp"
#include "decode/frame.hpp"
#include "decode/idct.hpp"
#include "decode/kernels/kernels.hpp"
#include "format/blocks.hpp"
#include "format/samples.hpp"

using namespace corvane;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Counts {
    std::size_t symbols = 0, blocks = 0, ac_blocks = 0;
};

// Symbols (DC and AC, end of block and ZRL included) and blocks of a frame of `mbs` DCT
// macroblocks, through the reference reader.
Counts count(std::span<const std::uint8_t> data, std::size_t mbs, std::size_t blocks) {
    Counts c;
    BitReader r = BitReader::open(data, 4);
    const HuffmanTables& h = builtin_huffman_tables();
    for (std::size_t m = 0; m < mbs; ++m) {
        r.skip(4);
        for (std::size_t b = 0; b < blocks; ++b) {
            const bool luma = b + 2 < blocks;
            const std::uint32_t s = decode_symbol(r, h[luma ? DC_LUMA : DC_CHROMA]) & 15;
            r.skip(s);
            ++c.symbols;
            ++c.blocks;
            bool ac = false;
            for (std::uint32_t k = 1; k < 64; ++k) {
                const std::uint32_t rs = decode_symbol(r, h[luma ? AC_LUMA : AC_CHROMA]);
                ++c.symbols;
                const std::uint32_t size = rs & 15, run = rs >> 4;
                if (size == 0) {
                    if (run != 15) break;
                    k += 15;
                    continue;
                }
                k += run;
                if (k >= 64) break;
                r.skip(size);
                ac = true;
            }
            c.ac_blocks += ac;
        }
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: stages FRAME WIDTH HEIGHT REPEAT [KERNEL_SET]\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)), {});
    const std::size_t w = std::strtoul(argv[2], nullptr, 10);
    const std::size_t h = std::strtoul(argv[3], nullptr, 10);
    const int repeat = std::atoi(argv[4]);
    const dsp::Kernels* set = argc > 5 ? dsp::kernel_set(argv[5]) : &dsp::kernels();
    if (!set || !dsp::usable(*set) || data.size() < 4 || repeat < 1) {
        std::fprintf(stderr, "stages: no such kernel set here, or no frame\n");
        return 2;
    }
    const dsp::Kernels& k = *set;
    const auto mode_result = frame_mode(data);
    if (!mode_result) return 2;
    const SubsamplingMode mode = mode_result.value();
    const FrameContext ctx = make_context(mode, k);
    const std::size_t blocks = luma_blocks(mode) + 2, cell = macroblock_size(mode);
    const std::size_t wide = (w + cell - 1) / cell, mbs = wide * ((h + cell - 1) / cell);

    // Every macroblock's coefficients (and which blocks have AC ones), then its samples.
    std::vector<std::int32_t> all_coef(mbs * 384);
    std::vector<std::uint8_t> all_ac(mbs * 6), all_samples(mbs * 384), picture(3 * w * h);
    {
        BitReader r = BitReader::open(data, 4);
        DcPredictors dc;
        for (std::size_t m = 0; m < mbs; ++m) {
            r.skip(4);
            bool ac[6] = {true, true, true, true, true, true};
            k.entropy(r, ctx, dc, all_coef.data() + 384 * m, ac);
            std::copy(ac, ac + 6, all_ac.begin() + 6 * static_cast<std::ptrdiff_t>(m));
        }
    }
    alignas(64) std::int32_t coef[384] = {};
    const DequantTable& luma = ctx.dequant[0];
    const DequantTable& chroma = ctx.dequant[1];
    const auto table = [&](std::size_t b) -> const DequantTable& {
        return b + 2 < blocks ? luma : chroma;
    };

    // The samples the placement stage reads, through the reference set.
    {
        const dsp::Kernels& ref = *dsp::kernel_set("reference");
        for (std::size_t m = 0; m < mbs; ++m)
            for (std::size_t b = 0; b < blocks; ++b)
                ref.idct(all_coef.data() + 384 * m + 64 * b, table(b).data(),
                         all_samples.data() + 384 * m + 64 * b);
    }

    // The later stages go through the frame in windows of 128 macroblocks whose input is
    // first copied (untimed) into buffers that stay in the second-level cache, as the
    // decoder's one-macroblock buffers stay in the first; read from the whole frame's
    // arrays (50 MB of coefficients for 1920x1080 4:4:4) they would time the memory.
    constexpr std::size_t kWindow = 128;
    std::vector<std::int32_t> window_coef(kWindow * 384);
    std::vector<std::uint8_t> window_samples(kWindow * 384);
    std::vector<double> entropy, transform, place;
    for (int i = 0; i < repeat; ++i) {
        BitReader r = BitReader::open(data, 4);
        DcPredictors dc;
        const auto t0 = __rdtsc();
        for (std::size_t m = 0; m < mbs; ++m) {
            r.skip(4);
            bool ac[6] = {true, true, true, true, true, true};
            k.entropy(r, ctx, dc, coef, ac);
            std::memset(coef, 0, blocks * 256);
            asm volatile("" : : "r"(coef) : "memory");
        }
        entropy.push_back(static_cast<double>(__rdtsc() - t0));

        double transform_ticks = 0, place_ticks = 0;
        const std::size_t stride = 3 * w;
        for (std::size_t first = 0; first < mbs; first += kWindow) {
            const std::size_t count_here = std::min(kWindow, mbs - first);
            std::copy_n(all_coef.begin() + static_cast<std::ptrdiff_t>(384 * first),
                        384 * count_here, window_coef.begin());
            const auto t1 = __rdtsc();
            for (std::size_t j = 0; j < count_here; ++j) {
                const std::int32_t* c = window_coef.data() + 384 * j;
                std::uint8_t* s = window_samples.data() + 384 * j;
                const std::uint8_t* ac = all_ac.data() + 6 * (first + j);
                // As the decoder does it: in 4:2:0 blocks two by two, in one call where both
                // have AC coefficients; a block without them by the shortcut.
                const auto one = [&](std::size_t b) {
                    if (ac[b])
                        k.idct(c + 64 * b, table(b).data(), s + 64 * b);
                    else
                        idct_block_dc_only(c[64 * b], table(b), s + 64 * b, RANGE_LIMIT);
                };
                std::size_t b = 0;
                for (; mode == SubsamplingMode::Yuv420 && b + 1 < blocks; b += 2) {
                    if (ac[b] && ac[b + 1]) {
                        k.idct2(c + 64 * b, table(b).data(), table(b + 1).data(), s + 64 * b);
                    } else {
                        one(b);
                        one(b + 1);
                    }
                }
                for (; b < blocks; ++b) one(b);
            }
            const auto t2 = __rdtsc();
            asm volatile("" : : "r"(window_samples.data()) : "memory");
            // The placement reads the reference samples of the same window.
            std::copy_n(all_samples.begin() + static_cast<std::ptrdiff_t>(384 * first),
                        384 * count_here, window_samples.begin());
            const auto t3 = __rdtsc();
            for (std::size_t j = 0; j < count_here; ++j) {
                const std::size_t m = first + j, x = m % wide, y = m / wide;
                // Edge cells go through the reference placement and are left out.
                if ((x + 1) * cell > w || (y + 1) * cell > h) continue;
                std::uint8_t* dst = picture.data() + y * cell * stride + 3 * x * cell;
                (mode == SubsamplingMode::Yuv420 ? k.place_420 : k.place_444)(
                    window_samples.data() + 384 * j, dst, stride);
            }
            const auto t4 = __rdtsc();
            transform_ticks += static_cast<double>(t2 - t1);
            place_ticks += static_cast<double>(t4 - t3);
        }
        transform.push_back(transform_ticks);
        place.push_back(place_ticks);
    }
    const Counts c = count(data, mbs, blocks);
    const double e = median(entropy), t = median(transform), p = median(place);
    std::printf("%s, kernel set %s: %zu symbols, %zu blocks (%zu with AC), %zu macroblocks\n",
                argv[1], k.name, c.symbols, c.blocks, c.ac_blocks, mbs);
    std::printf("  entropy    %7.2f M ticks  %6.2f a symbol  %6.1f a block\n", e / 1e6,
                e / static_cast<double>(c.symbols), e / static_cast<double>(c.blocks));
    std::printf("  transform  %7.2f M ticks  %6.1f a block   %6.1f a block with AC\n", t / 1e6,
                t / static_cast<double>(c.blocks),
                t / static_cast<double>(std::max<std::size_t>(c.ac_blocks, 1)));
    std::printf("  placement  %7.2f M ticks  %6.1f a macroblock\n", p / 1e6,
                p / static_cast<double>(mbs));
    return 0;
}
