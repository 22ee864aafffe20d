// The target of decode_frame: a new zero-filled picture (see target.hpp).
#pragma once

#include <cstdint>

#include "decode/context.hpp"
#include "decode/place.hpp"
#include "format/samples.hpp"

namespace corvane {

// Supplies the output picture: `size` zero bytes that stay valid until the caller is done
// with them. Throws std::bad_alloc when they cannot be had. Called at most once per frame,
// and never for size 0.
class PictureAllocator {
public:
    virtual std::uint8_t* allocate(std::uint64_t size) = 0;

protected:
    ~PictureAllocator() = default;
};

class FreshPicture {
public:
    explicit FreshPicture(PictureAllocator& allocator) : allocator_(allocator) {}
    void open(const FrameContext&, std::uint64_t width, std::uint64_t height,
              std::uint64_t byte_count) {
        picture_ = {{}, width, height};
        if (byte_count > 0)
            picture_.bytes = {allocator_.allocate(byte_count),
                              static_cast<std::size_t>(byte_count)};
    }
    MacroblockSamples samples() { return samples_; }
    void place(const FrameContext& ctx, std::uint64_t x, std::uint64_t y) const {
        convert_and_place(ctx.mode, ctx.kernels, samples_, x, y, picture_);
    }

private:
    PictureAllocator& allocator_;
    Picture picture_;
    MacroblockSampleBuffer samples_;
};

}  // namespace corvane
