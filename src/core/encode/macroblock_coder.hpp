// The coding of macroblocks: a picture's macroblocks, each as a VQ block where it has at most
// four colours and VQ is allowed, else through the DCT pipeline (colour conversion, forward
// transform and quantisation, Huffman coding), into one bit stream with the DC predictors and
// the VQ palette carried from block to block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "bits/bit_writer.hpp"
#include "encode/encoder.hpp"
#include "encode/frame_writer.hpp"
#include "encode/kernels/kernels.hpp"
#include "encode/palette.hpp"
#include "format/blocks.hpp"
#include "format/mode.hpp"

namespace corvane {

// The encoder's Huffman codes and quantisation divisors, built once for the process.
struct EncoderTables {
    dsp::EntropyCodes entropy;
    // Luma of set 0 in 4:2:0 and 4:4:4, chroma of set 0, luma and chroma of set 2.
    dsp::FdctDivisors luma0_420, luma0_444, chroma0, luma2, chroma2;
};

const EncoderTables& encoder_tables();

// The most bytes one macroblock can take: a 20-bit code with position, then six blocks of
// at most 22 + 63 * 26 bits (a VQ block is at most 20 + 4 * 27 + 128 bits).
constexpr std::size_t kMacroblockMaxBytes = (20 + 6 * (22 + 63 * 26)) / 8 + 8;

class MacroblockCoder {
public:
    MacroblockCoder(std::span<const std::uint8_t> rgb, std::uint64_t width, std::uint64_t height,
                    const EncodeOptions& options)
        : rgb_(rgb.data()),
          width_(width),
          height_(height),
          stride_(3 * width),
          mode_(options.mode),
          size_(macroblock_size(options.mode)),
          blocks_wide_((width + size_ - 1) / size_),
          blocks_high_((height + size_ - 1) / size_),
          vq_(options.vq && options.mode == SubsamplingMode::Yuv444),
          set2_(options.table_set == 2),
          k_(dsp::encode_kernels()) {
        const EncoderTables& t = encoder_tables();
        entropy_ = &t.entropy;
        luma_ = set2_ ? &t.luma2 : (mode_ == SubsamplingMode::Yuv420 ? &t.luma0_420 : &t.luma0_444);
        chroma_ = set2_ ? &t.chroma2 : &t.chroma0;
    }

    std::uint64_t blocks_wide() const { return blocks_wide_; }
    std::uint64_t blocks_high() const { return blocks_high_; }

    // 4:4:4 frames are written two macroblocks at a time where they can be (see
    // macroblock_pair).
    bool pairs() const { return mode_ == SubsamplingMode::Yuv444; }

    // Writes the macroblock at grid position (x, y), with its position when `positioned`.
    void macroblock(std::uint64_t x, std::uint64_t y, bool positioned) {
        w_.reserve(kMacroblockMaxBytes);
        if (positioned) ++stats_.explicit_positions;
        const Source src = source(x, y, padded_);
        const std::uint32_t position = positioned ? static_cast<std::uint32_t>(x << 8 | y) : 0;
        if (vq_) {
            Colours c;
            if (count_colours(src, c)) return vq_block(c, positioned, position);
        }
        dct_macroblock(src, positioned, position);
    }

    // Writes the 4:4:4 macroblocks at (x, y) and (x + 1, y), without positions: what two
    // calls of macroblock() write. When both are DCT blocks, their blocks are transformed in
    // pairs (Y with Y, Cb with Cb, Cr with Cr) rather than Y with Cb and Cr alone.
    void macroblock_pair(std::uint64_t x, std::uint64_t y) {
        w_.reserve(2 * kMacroblockMaxBytes);
        const Source first = source(x, y, padded_);
        if (vq_) {
            Colours c;
            if (count_colours(first, c)) {
                vq_block(c, false, 0);
                return macroblock(x + 1, y, false);
            }
        }
        const Source second = source(x + 1, y, padded_second_);
        if (vq_) {
            Colours c;
            if (count_colours(second, c)) {
                dct_macroblock(first, false, 0);
                return vq_block(c, false, 0);
            }
        }
        alignas(32) std::uint8_t samples[2][192];
        alignas(32) std::int16_t zz[6 * 64];
        std::uint64_t masks[6];
        k_.rgb_to_444(first.data, first.stride, samples[0]);
        k_.rgb_to_444(second.data, second.stride, samples[1]);
        const dsp::FdctDivisors& ql = *luma_;
        const dsp::FdctDivisors& qc = *chroma_;
        k_.fdct_quant(samples[0], samples[1], ql, ql, zz, masks);
        k_.fdct_quant(samples[0] + 64, samples[1] + 64, qc, qc, zz + 128, masks + 2);
        k_.fdct_quant(samples[0] + 128, samples[1] + 128, qc, qc, zz + 256, masks + 4);
        for (std::size_t m = 0; m < 2; ++m) {
            put_dct_code(false, 0);
            k_.put_blocks(w_.sink, zz + 64 * m, masks + m, 1, 2, dc_preds_, *entropy_);
        }
    }

    void count_unchanged() { ++stats_.unchanged; }

    // Ends the frame: FRAME_END, and the frame's bytes with their header (frame_writer.hpp).
    EncodedFrame finish() { return {write_frame(mode_, w_), stats_}; }

private:
    struct Source {
        const std::uint8_t* data;
        std::size_t stride;
    };

    // The pixels of macroblock (x, y): in the picture, or copied to `buffer` and padded when
    // the macroblock crosses the right or bottom edge.
    Source source(std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 16 * 16 * 3>& buffer) {
        const std::uint64_t col0 = x * size_, row0 = y * size_;
        if (col0 + size_ <= width_ && row0 + size_ <= height_)
            return {rgb_ + row0 * stride_ + 3 * col0, static_cast<std::size_t>(stride_)};
        pad(col0, row0, buffer);
        return {buffer.data(), static_cast<std::size_t>(3 * size_)};
    }

    struct Colours {
        std::uint32_t n;
        std::uint32_t colours[4];
        std::uint8_t indices[64];
    };

    bool count_colours(const Source& src, Colours& c) {
        c.n = k_.count_colours(src.data, src.stride, c.colours, c.indices);
        return c.n > 0;
    }

    void dct_macroblock(const Source& src, bool positioned, std::uint32_t position) {
        put_dct_code(positioned, position);
        alignas(32) std::uint8_t samples[384];
        alignas(32) std::int16_t zz[6 * 64];
        std::uint64_t masks[6];
        const dsp::FdctDivisors& ql = *luma_;
        const dsp::FdctDivisors& qc = *chroma_;
        std::size_t luma_blocks = 1;
        if (mode_ == SubsamplingMode::Yuv420) {
            k_.rgb_to_420(src.data, src.stride, samples);
            k_.fdct_quant(samples, samples + 64, ql, ql, zz, masks);
            k_.fdct_quant(samples + 128, samples + 192, ql, ql, zz + 128, masks + 2);
            k_.fdct_quant(samples + 256, samples + 320, qc, qc, zz + 256, masks + 4);
            luma_blocks = 4;
        } else {
            k_.rgb_to_444(src.data, src.stride, samples);
            k_.fdct_quant(samples, samples + 64, ql, qc, zz, masks);
            k_.fdct_quant(samples + 128, samples + 128, qc, qc, zz + 128, masks + 2);
        }
        k_.put_blocks(w_.sink, zz, masks, luma_blocks, 1, dc_preds_, *entropy_);
    }

    // The code of a DCT macroblock of the frame's table set.
    void put_dct_code(bool positioned, std::uint32_t position) {
        put_code((set2_ ? DCT_SECONDARY : DCT) | (positioned ? kPositioned : 0u), positioned,
                 position);
        ++stats_.dct;
    }

    void put_code(std::uint32_t code, bool positioned, std::uint32_t position) {
        if (positioned)
            w_.put(code << 16 | position, 20);
        else
            w_.put(code, 4);
    }

    // Copies the part of the macroblock at pixel (col0, row0) that lies inside the picture
    // and repeats its last column and row to fill the rest.
    void pad(std::uint64_t col0, std::uint64_t row0,
             std::array<std::uint8_t, 16 * 16 * 3>& buffer) {
        const std::uint64_t cols = std::min(size_, width_ - col0);
        const std::uint64_t rows = std::min(size_, height_ - row0);
        for (std::uint64_t r = 0; r < size_; ++r) {
            const std::uint8_t* line = rgb_ + (row0 + std::min(r, rows - 1)) * stride_ + 3 * col0;
            std::uint8_t* dst = buffer.data() + 3 * size_ * r;
            std::memcpy(dst, line, 3 * cols);
            for (std::uint64_t c = cols; c < size_; ++c)
                std::memcpy(dst + 3 * c, line + 3 * (cols - 1), 3);
        }
    }

    // Eight indices of 0 or 1 as a byte, the first in its top bit. In the row as a
    // little-endian word, index q sits at bit 8q; the product with 0x8040201008040201 (bits
    // 63 - 9k for k = 0..7) carries it to bit 63 - q, and every other partial product, at
    // 63 + 8q - 9k for k != q, either passes bit 63 or lies below bit 56, each on a bit of
    // its own (8q - 9k names q and k), so nothing carries into the top byte.
    static std::uint64_t row_bits(const std::uint8_t* row) {
        std::uint64_t x = 0;
        for (int q = 7; q >= 0; --q) x = x << 8 | row[q];
        return (x * 0x8040201008040201u) >> 56;
    }

    // A VQ block: its code, its palette entries (palette.hpp), and its pixels' indices.
    void vq_block(const Colours& block, bool positioned, std::uint32_t position) {
        const std::uint32_t n = block.n;
        const std::uint32_t* colours = block.colours;
        const std::uint8_t* indices = block.indices;
        const std::uint32_t entries = n == 1 ? 1 : (n == 2 ? 2 : 4);
        static constexpr std::uint32_t kCodes[5] = {0, VQ_ONE, VQ_TWO, VQ_FOUR, VQ_FOUR};
        put_code(kCodes[n] | (positioned ? kPositioned : 0u), positioned, position);
        (n == 1 ? stats_.vq_one : (n == 2 ? stats_.vq_two : stats_.vq_four))++;
        palette_.write_entries(w_, colours, n, entries, stats_);
        if (entries == 2) {
            std::uint64_t bits = 0;
            for (int r = 0; r < 8; ++r) bits = bits << 8 | row_bits(indices + 8 * r);
            w_.put(static_cast<std::uint32_t>(bits >> 32), 32);
            w_.put(static_cast<std::uint32_t>(bits), 32);
        } else if (entries == 4) {
            for (int p = 0; p < 64; p += 16) {
                std::uint32_t bits = 0;
                for (int q = 0; q < 16; ++q) bits = bits << 2 | indices[p + q];
                w_.put(bits, 32);
            }
        }
    }

    const std::uint8_t* rgb_;
    std::uint64_t width_, height_, stride_;
    SubsamplingMode mode_;
    std::uint64_t size_;
    std::uint64_t blocks_wide_, blocks_high_;
    bool vq_;
    bool set2_;
    const dsp::EncodeKernels& k_;
    const dsp::EntropyCodes* entropy_;
    const dsp::FdctDivisors* luma_;
    const dsp::FdctDivisors* chroma_;

    // A byte per pixel, more than a frame of screen content takes at any table set; pages
    // never written are never touched, and a larger frame grows the buffer.
    BitWriter w_{static_cast<std::size_t>(width_ * height_ + 4096)};
    EncodeStats stats_;
    std::int32_t dc_preds_[3] = {0, 0, 0};  // Y, Cb, Cr
    VqPaletteWriter palette_;
    std::array<std::uint8_t, 16 * 16 * 3> padded_{}, padded_second_{};
};

}  // namespace corvane
