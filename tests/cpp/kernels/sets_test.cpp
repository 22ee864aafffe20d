// The kernel sets of this build: which there are, and that every one fills every slot (a
// set extends the one before it, so a slot left out would still be the older kernel, but an
// empty one would crash its caller).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/kernels/kernels.hpp"
#include "encode/kernels/kernels.hpp"

namespace corvane {
namespace {

// The sets a build has follow from its target alone, so a build that lost one (a kernel file
// or its definition missing from the build files) fails here instead of testing less.
TEST(KernelSets, SetsOfThisTarget) {
    std::vector<std::string> names;
    for (const dsp::Kernels& k : dsp::kernel_sets()) names.emplace_back(k.name);
#if defined(__aarch64__) || defined(_M_ARM64)
    const std::vector<std::string> want = {"reference", "scalar", "neon"};
#elif defined(__x86_64__) || defined(_M_X64)
    const std::vector<std::string> want = {"reference", "scalar", "avx2", "avx512"};
#else
    const std::vector<std::string> want = {"reference", "scalar"};
#endif
    EXPECT_EQ(names, want);
}

TEST(KernelSets, EverySlotFilled) {
    for (const dsp::Kernels& k : dsp::kernel_sets()) {
        EXPECT_TRUE(k.entropy && k.idct && k.idct2 && k.place_420 && k.place_444 &&
                    k.place_save_444)
            << k.name;
    }
    for (const dsp::EncodeKernels& k : dsp::encode_kernel_sets()) {
        EXPECT_TRUE(k.rgb_to_444 && k.rgb_to_420 && k.fdct_quant && k.put_blocks &&
                    k.mark_changed && k.count_colours)
            << k.name;
    }
}

}  // namespace
}  // namespace corvane
