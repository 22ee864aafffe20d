// Bit writer of the frame stream: the counterpart of BitReader.
//
// Fields are appended most significant bit first and leave as little-endian 32-bit words,
// the layout the reader consumes from bit 31 down. `acc` holds the `bits` (0..31) pending
// bits right-aligned between calls; put() takes at most 32 bits, so acc never holds more
// than 63 bits and no shift overflows.
//
// The writer stores through a raw pointer for speed: the caller reserves room first
// (reserve()), at least as many bytes as the fields it puts before the next reserve.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane {

class BitWriter {
public:
    // Makes room for `bytes` more output bytes behind what is written.
    void reserve(std::size_t bytes) {
        const std::size_t used = static_cast<std::size_t>(next_ - out_.data());
        if (out_.size() - used >= bytes) [[likely]]
            return;
        std::size_t size = out_.size() < 64 ? 64 : out_.size();
        while (size - used < bytes) size *= 2;
        out_.resize(size);
        next_ = out_.data() + used;
    }

    // Appends the low n bits of v (1 <= n <= 32; v < 2^n).
    void put(std::uint32_t v, std::uint32_t n) {
        acc_ = acc_ << n | v;
        bits_ += n;
        if (bits_ >= 32) {
            bits_ -= 32;
            const auto w = static_cast<std::uint32_t>(acc_ >> bits_);
            const std::uint8_t b[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                       static_cast<std::uint8_t>(w >> 16),
                                       static_cast<std::uint8_t>(w >> 24)};
            std::memcpy(next_, b, 4);
            next_ += 4;
        }
    }

    // Bits written so far.
    std::uint64_t bit_count() const {
        return 8 * static_cast<std::uint64_t>(next_ - out_.data()) + bits_;
    }

    // Pads the last word with zero bits and returns the stream; the writer is spent.
    std::vector<std::uint8_t> finish() {
        reserve(4);
        if (bits_ > 0) put(0, 32 - bits_);
        out_.resize(static_cast<std::size_t>(next_ - out_.data()));
        return std::move(out_);
    }

private:
    std::vector<std::uint8_t> out_;
    std::uint8_t* next_ = nullptr;
    std::uint64_t acc_ = 0;
    std::uint32_t bits_ = 0;
};

}  // namespace corvane
