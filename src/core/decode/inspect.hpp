// Frame inspection: what a frame's stream holds, found by walking it exactly as the frame
// driver decodes it, without writing a picture.
//
// A DCT macroblock's length is only known by entropy-decoding it, so the walk is the
// driver itself, instantiated with a target that has an empty picture (placement writes
// nothing) and counts the block codes the loop reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "decode/kernels/kernels.hpp"
#include "format/errors.hpp"
#include "format/mode.hpp"

namespace corvane {

struct FrameInspection {
    // Nothing when the header names no mode (the error says which).
    std::optional<SubsamplingMode> mode;
    // Blocks decoded, by block code 0..15; FRAME_END and the unknown codes are never counted.
    std::array<std::uint64_t, 16> blocks{};
    // Nothing when the frame ended with FRAME_END; otherwise what decode_frame reports.
    std::optional<DecodeError> error;
    // Stream bits (after the 4-byte header) read up to where decoding stopped, the stopping
    // block code included. Above 8 * stream_bytes when the stream ran past its data and
    // read zero bits.
    std::uint64_t bits_used = 0;
    // Bytes of stream the frame has: its size less the header, 0 for a shorter frame.
    std::uint64_t stream_bytes = 0;
};

// Asked, where decode_to_rgb allocates its picture, whether `byte_count` bytes could be had;
// throws std::bad_alloc when not.
using PictureReservation = void (*)(std::uint64_t byte_count);

// Walks one frame as decode_to_rgb decodes it at width x height: the same block loop, the
// same block limit, the same error. Throws InternalFault("capacity overflow") where
// decode_to_rgb does, and what `reserve` throws where decode_to_rgb allocates (a caller
// whose decoder cannot allocate a picture must not walk it: the block limit of a picture
// too large to exist is beyond any time).
FrameInspection inspect_frame(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                              std::uint64_t height, PictureReservation reserve = nullptr,
                              const dsp::Kernels& kernels = dsp::kernels());

}  // namespace corvane
