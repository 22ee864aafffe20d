#include "decode/inspect.hpp"

#include "decode/frame.hpp"
#include "format/samples.hpp"

namespace corvane {
namespace {

// The stream starts after the 4-byte header.
constexpr std::uint64_t kStreamOffset = 4;

// A picture target that keeps no pixels and watches the block loop (WatchesBlocks).
class InspectingTarget {
public:
    InspectingTarget(FrameInspection& result, PictureReservation reserve)
        : result_(result), reserve_(reserve) {}

    void open(const FrameContext& ctx, std::uint64_t, std::uint64_t, std::uint64_t byte_count) {
        result_.mode = ctx.mode;
        if (reserve_ && byte_count > 0) reserve_(byte_count);
    }
    // Nothing is placed: a block's pixels are decoded and dropped.
    MacroblockSamples samples() { return samples_; }
    void place(const FrameContext&, std::uint64_t, std::uint64_t) const {}

    // Before the code is consumed: a decoded block is counted here, and for a code that
    // stops the loop, the stream ends behind it. FRAME_END ends at once; the decoder reads
    // the 8-bit x and y behind an unknown code whose top bit is set before it refuses it.
    void block_code(std::uint32_t code, const BitReader& reader) {
        result_.blocks[code & 15] += 1;
        const bool positioned = (code & kPositioned) && code != FRAME_END;
        result_.bits_used = reader.bits_consumed(kStreamOffset) + (positioned ? 20 : 4);
    }
    void block_limit_reached(const BitReader& reader) {
        result_.bits_used = reader.bits_consumed(kStreamOffset);
    }

private:
    FrameInspection& result_;
    PictureReservation reserve_;
    MacroblockSampleBuffer samples_;
};

}  // namespace

FrameInspection inspect_frame(std::span<const std::uint8_t> codec_data, std::uint64_t width,
                              std::uint64_t height, PictureReservation reserve,
                              const dsp::Kernels& kernels) {
    FrameInspection result;
    result.stream_bytes = codec_data.size() > kStreamOffset ? codec_data.size() - kStreamOffset : 0;
    InspectingTarget target(result, reserve);
    result.error = decode_frame_with(codec_data, width, height, kernels, target);
    // The code that stopped the loop was counted as it was read; it is no block.
    if (!result.error)
        result.blocks[FRAME_END] = 0;
    else if (result.error->kind == DecodeErrorKind::UnknownBlockFlag)
        result.blocks[result.error->code & 15] = 0;
    return result;
}

}  // namespace corvane
