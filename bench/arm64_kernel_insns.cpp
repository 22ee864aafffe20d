// Calls each kernel of every set of an aarch64 build on fixed inputs, for counting the
// instructions they execute under qemu (bench/arm64_kernel_insns.sh). Not a timing: qemu
// is an emulator, and its speed says nothing about an ARM CPU's.
//
//   arm64_kernel_insns SET KERNEL CALLS    SET: scalar | neon, KERNEL: idct-sparse |
//                                           idct-dense | place420 | place444
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/kernels/kernels.hpp"
#include "format/quant.hpp"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 4) return 2;
    const std::string set = argv[1], kernel = argv[2];
    const int calls = std::atoi(argv[3]);
    const dsp::Kernels* k = dsp::kernel_set(set);
    if (!k) return 2;

    std::mt19937 rng(1);
    // Sparse: a DC and three low-frequency AC values, as in most blocks of screen content
    // (five of eight columns then take the scalar code's all-zero-column shortcut). Dense:
    // every coefficient set.
    std::array<std::int32_t, 64> coef{};
    coef[0] = 40;
    if (kernel == "idct-sparse") {
        coef[1] = -7;
        coef[8] = 3;
        coef[2] = 1;
    } else {
        for (auto& c : coef) c = static_cast<std::int32_t>(rng() % 64) - 32;
    }
    std::array<std::uint8_t, 768> samples;
    for (auto& s : samples) s = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> picture(3 * 64 * 64);
    const DequantTable& dq = DEQUANT_YUV420[0];
    std::uint8_t out[64];
    unsigned sum = 0;
    for (int n = 0; n < calls; ++n) {
        if (kernel.rfind("idct", 0) == 0) {
            k->idct(coef.data(), dq.data(), out);
            sum += out[n & 63];
        } else {
            (kernel == "place420" ? k->place_420 : k->place_444)(samples.data(), picture.data(),
                                                                 3 * 64);
            sum += picture[n & 63];
        }
    }
    std::printf("%u\n", sum);
    return 0;
}
