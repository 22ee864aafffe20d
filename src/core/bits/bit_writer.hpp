// Bit writer of the frame stream: the counterpart of BitReader.
//
// Fields are appended most significant bit first and leave as little-endian 32-bit words,
// the layout the reader consumes from bit 31 down. `acc` holds the `bits` (0..31) pending
// bits right-aligned between calls (bits above them are stale and never read); put() takes
// at most 32 bits, so no shift overflows.
//
// The writer stores through a raw pointer for speed: the caller reserves room first
// (reserve()), at least as many bytes as the fields it puts before the next reserve.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace corvane {

// The bit position of a BitWriter, small and trivially copyable so that a hot loop can keep
// a local copy in registers (a store through the byte pointer may alias any member of an
// object in memory) and hand it back when done.
struct BitSink {
    std::uint64_t acc = 0;
    std::uint32_t bits = 0;
    std::uint8_t* next = nullptr;

    // Appends the low n bits of v (1 <= n <= 32; v < 2^n).
    void put(std::uint32_t v, std::uint32_t n) {
        acc = acc << n | v;
        bits += n;
        if (bits >= 32) {
            bits -= 32;
            const auto w = static_cast<std::uint32_t>(acc >> bits);
            const std::uint8_t b[4] = {
                static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
            std::memcpy(next, b, 4);
            next += 4;
        }
    }
};

class BitWriter {
public:
    // Starts with room for `bytes`.
    explicit BitWriter(std::size_t bytes = 0) { reserve(bytes); }

    // Makes room for `bytes` more output bytes behind what is written. The buffer is not
    // cleared: only written bytes are ever read.
    void reserve(std::size_t bytes) {
        const std::size_t used = static_cast<std::size_t>(sink.next - buffer_.get());
        if (capacity_ - used >= bytes) [[likely]]
            return;
        std::size_t size = capacity_ < 64 ? 64 : capacity_;
        while (size - used < bytes) size *= 2;
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[size]);
        if (used) std::memcpy(grown.get(), buffer_.get(), used);
        buffer_ = std::move(grown);
        capacity_ = size;
        sink.next = buffer_.get() + used;
    }

    void put(std::uint32_t v, std::uint32_t n) { sink.put(v, n); }

    // Pads the last word with zero bits and returns the stream, which stays the writer's;
    // the writer is spent.
    std::span<const std::uint8_t> finish() {
        reserve(4);
        if (sink.bits > 0) put(0, 32 - sink.bits);
        return {buffer_.get(), sink.next};
    }

    BitSink sink;

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
};

}  // namespace corvane
