// Whole frames through decode_to_rgb against digests of their pictures (FNV-1a 64 of the
// RGB bytes), the same on every target and with every kernel set: the two sample frames
// and frames written here from seeded random blocks. The test runs once with the kernel
// set the CPU gets, once with CORVANE_FORCE_SCALAR=1 and once for each CORVANE_KERNELS level
// of the build (tests/cpp/CMakeLists.txt), and the cross build runs them under qemu-aarch64
// with the NEON set.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decode/entropy.hpp"
#include "decode/frame.hpp"
#include "decode/kernels/kernels.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xCBF29CE484222325u;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
    return h;
}

// Codes of the built-in Huffman tables by symbol, found through the decoding tables: code
// c of length L is real when the 16-bit prefixes that begin with it have length L.
struct Encoder {
    struct Code {
        std::uint32_t bits = 0, length = 0;
    };
    std::array<std::array<Code, 256>, 4> codes{};

    Encoder() {
        const HuffmanTables& tables = builtin_huffman_tables();
        for (unsigned t = 0; t < 4; ++t)
            for (std::uint32_t len = 1; len <= 16; ++len) {
                const std::uint32_t first = tables[t].first_code[len];
                if (first == 0xFFFF) continue;
                for (std::uint32_t rank = 0; rank < 256 && first + rank < (1u << len); ++rank) {
                    const std::uint32_t code = first + rank;
                    if (tables[t].code_length[code << (16 - len)] != len) break;
                    Code& c = codes[t][tables[t].symbol[256 * rank + len]];
                    if (c.length == 0) c = {code, len};
                }
            }
    }
};

// A stream being written as a '0'/'1' string, packed by test::pack_bits.
class Stream {
public:
    void put(std::uint32_t value, std::uint32_t n) {
        for (std::uint32_t i = n; i-- > 0;) bits_ += (value >> i & 1) ? '1' : '0';
    }
    void symbol(unsigned table, std::uint32_t sym) {
        static const Encoder encoder;
        const Encoder::Code c = encoder.codes[table][sym];
        ASSERT_NE(c.length, 0u) << "table " << table << " symbol " << sym;
        put(c.bits, c.length);
    }
    // A signed value of `size` bits as baseline coding writes it after its symbol.
    void value(std::int32_t v, std::uint32_t size) {
        put(static_cast<std::uint32_t>(v < 0 ? v + (1 << size) - 1 : v), size);
    }
    std::vector<std::uint8_t> frame(std::uint32_t mode_word) const {
        // FRAME_END, then a zero word: the data holds at least the eight bytes a reader loads.
        return test::pack_bits(bits_ + "1001" + std::string(32, '0'),
                               {0, 0, static_cast<std::uint8_t>(mode_word >> 8),
                                static_cast<std::uint8_t>(mode_word & 0xFF)});
    }

private:
    std::string bits_;
};

std::uint32_t bit_size(std::int32_t v) {
    std::uint32_t n = 0;
    for (std::uint32_t a = static_cast<std::uint32_t>(v < 0 ? -v : v); a; a >>= 1) ++n;
    return n;
}

// One 8x8 block of one of four kinds: DC alone (the shortcut), a few low-frequency AC
// values, every AC position set (now and then with values of up to 10 bits, whose samples
// clamp), or long zero runs (ZRL) up to the last position, where no end-of-block follows.
void put_block(Stream& s, std::mt19937& rng, bool luma) {
    const unsigned dc_table = luma ? DC_LUMA : DC_CHROMA, ac_table = luma ? AC_LUMA : AC_CHROMA;
    const auto signed_of_size = [&](std::uint32_t size) {
        const auto v = static_cast<std::int32_t>((1u << (size - 1)) + rng() % (1u << (size - 1)));
        return rng() % 2 ? v : -v;
    };
    // Mostly small sizes, so that most samples stay inside 0..255: one in `odds` of any
    // size. A large DC difference moves the predictor far for the blocks after it, hence
    // the longer odds there.
    const auto any_size = [&](std::uint32_t small, std::uint32_t most, std::uint32_t odds) {
        return rng() % odds ? rng() % (small + 1) : rng() % (most + 1);
    };
    const std::uint32_t dc_size = any_size(4, 11, 64);
    s.symbol(dc_table, dc_size);
    if (dc_size) s.value(signed_of_size(dc_size), dc_size);

    const std::uint32_t kind = rng() % 4;
    int k = 1;
    while (kind != 0 && k < 64) {
        std::uint32_t run = 0, size = 0;
        if (kind == 1) {
            if (k > 10 || rng() % 3 == 0) break;
            run = rng() % 3;
            size = 1 + rng() % 4;
        } else if (kind == 2) {
            size = 1 + any_size(2, 9, 8);
        } else {
            run = rng() % 40;
            size = 1 + any_size(3, 9, 8);
        }
        if (k + static_cast<int>(run) > 63) run = static_cast<std::uint32_t>(63 - k);
        for (; run >= 16; run -= 16, k += 16) s.symbol(ac_table, 0xF0);
        s.symbol(ac_table, run << 4 | size);
        s.value(signed_of_size(size), size);
        k += static_cast<int>(run) + 1;
    }
    if (k < 64) s.symbol(ac_table, 0x00);
}

struct GeneratedFrame {
    const char* name;
    SubsamplingMode mode;
    std::uint64_t width, height;
    std::uint32_t seed;
    int blocks;
    bool dct_only;
    std::uint64_t digest;
};

// Block codes at random (DCT with either table set, VQ with one, two or four colours, some
// with explicit positions, a few of them outside the picture), `blocks` of them, then
// FRAME_END.
std::vector<std::uint8_t> generate(const GeneratedFrame& f) {
    const bool is420 = f.mode == SubsamplingMode::Yuv420;
    const std::uint64_t size = macroblock_size(f.mode);
    const auto grid_w = static_cast<std::uint32_t>((f.width + size - 1) / size);
    const auto grid_h = static_cast<std::uint32_t>((f.height + size - 1) / size);
    std::mt19937 rng(f.seed);
    Stream s;
    for (int n = 0; n < f.blocks; ++n) {
        static constexpr std::uint32_t kCodes[] = {DCT, DCT_SECONDARY, VQ_ONE, VQ_TWO, VQ_FOUR};
        std::uint32_t code = kCodes[f.dct_only ? rng() % 2 : rng() % 5];
        const bool at = rng() % 8 == 0;
        s.put(at ? code | 8 : code, 4);
        if (at) {
            s.put(rng() % (grid_w + 1), 8);
            s.put(rng() % (grid_h + 1), 8);
        }
        if (code == DCT || code == DCT_SECONDARY) {
            for (int b = 0; b < (is420 ? 4 : 1); ++b) put_block(s, rng, true);
            put_block(s, rng, false);
            put_block(s, rng, false);
            continue;
        }
        const std::uint32_t entries = code == VQ_ONE ? 1 : code == VQ_TWO ? 2 : 4;
        for (std::uint32_t e = 0; e < entries; ++e) {
            const bool fresh = rng() % 2;
            s.put(fresh, 1);
            s.put(rng() % 4, 2);
            if (fresh) s.put(rng() & 0xFFFFFF, 24);
        }
        for (int i = 0; i < 64; ++i)
            s.put(rng() % entries, entries == 1 ? 0 : entries == 2 ? 1 : 2);
    }
    return s.frame(is420 ? MODE_WORD_YUV420 : MODE_WORD_YUV444);
}

// CORVANE_FORCE_SCALAR set as the dispatcher reads it.
bool scalar_forced() {
    const char* force = std::getenv("CORVANE_FORCE_SCALAR");
    return force && *force && std::strcmp(force, "0") != 0;
}

// The set CORVANE_KERNELS names where this CPU runs it, else one below it.
TEST(FrameDigests, KernelSetInUse) {
    const std::string name = dsp::kernels().name;
    std::cout << "kernel set: " << name << "\n";
    const char* level = std::getenv("CORVANE_KERNELS");
    if (scalar_forced()) {
        EXPECT_EQ(name, "scalar");
    } else if (level && *level) {
        const dsp::Kernels* named = dsp::kernel_set(level);
        ASSERT_TRUE(named) << level;
        if (dsp::usable(*named)) {
            EXPECT_EQ(name, level);
        } else {
            EXPECT_TRUE(name != level && dsp::usable(dsp::kernels())) << name;
        }
    } else {
#if defined(CORVANE_HAVE_NEON)
        EXPECT_EQ(name, "neon");
#endif
    }
}

TEST(FrameDigests, SampleFrames) {
    const struct {
        const char* file;
        std::uint64_t digest;
    } cases[] = {
        {"desktop-420.frame", 0x3D07B09CFBC36FBAu},
        {"desktop-444.frame", 0x2738D7855D51EA0Fu},
    };
    for (const auto& c : cases) {
        std::ifstream in(std::string(CORVANE_SAMPLES_DIR) + "/" + c.file, std::ios::binary);
        ASSERT_TRUE(in) << c.file;
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        const auto rgb = decode_to_rgb(data, 1024, 768);
        ASSERT_TRUE(rgb) << c.file << ": " << message(rgb.error());
        EXPECT_EQ(fnv1a64(rgb.value()), c.digest)
            << c.file << std::hex << " 0x" << fnv1a64(rgb.value());
    }
}

// The digests of these frames agree with tools/refmodel.py, which shares no code with the
// decoder.
TEST(FrameDigests, GeneratedFrames) {
    // Sizes that are not whole macroblocks put blocks on the right and bottom edges.
    const GeneratedFrame cases[] = {
        {"mixed 4:2:0", SubsamplingMode::Yuv420, 100, 70, 1, 240, false, 0x58F8F5EE148FCDD8u},
        {"mixed 4:4:4", SubsamplingMode::Yuv444, 61, 45, 2, 240, false, 0x46D06971EE691E14u},
        {"DCT 4:2:0", SubsamplingMode::Yuv420, 64, 48, 3, 60, true, 0xACC9F4B22F91C65Fu},
        {"DCT 4:4:4", SubsamplingMode::Yuv444, 48, 32, 4, 60, true, 0x9797414395853146u},
    };
    for (const auto& f : cases) {
        const auto data = generate(f);
        const auto rgb = decode_to_rgb(data, f.width, f.height);
        ASSERT_TRUE(rgb) << f.name << ": " << message(rgb.error());
        EXPECT_EQ(fnv1a64(rgb.value()), f.digest)
            << f.name << std::hex << " 0x" << fnv1a64(rgb.value());
    }
}

}  // namespace
}  // namespace corvane
