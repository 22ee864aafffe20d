// tile_score(picture, width, height, x, y, reference, area_width, area_height, mask, tile):
// the score of an area of a picture against a reference, from its worst tile.
//
// The buffers may be any C-contiguous ones. Sizes are checked before any pixel is read, each
// product without overflow, so the core only sees an area within the picture. An area of a
// console needle is summed in a few microseconds, less than handing the interpreter lock to
// another thread and back can cost, so the lock is released only for areas of many pixels.
#include <cstdint>
#include <limits>
#include <optional>

#include "common/binding.hpp"
#include "compare/tile_difference.hpp"

namespace corvane::module {

extern const char kTileScoreDoc[] =
    "tile_score(picture, width, height, x, y, reference, area_width, area_height, mask, tile)\n"
    "--\n\n"
    "1 minus the greatest share of any tile x tile square of the area at (x, y) of the packed\n"
    "RGB picture: the sum of absolute differences from `reference` over the square's counted\n"
    "pixels and three channels, divided by 765 per counted pixel. mask: None (every pixel\n"
    "counts) or one byte per area pixel, nonzero where it counts.";

namespace {

using binding::BufferView;

constexpr const char* kParams[] = {"picture",   "width",      "height",      "x",    "y",
                                   "reference", "area_width", "area_height", "mask", "tile"};
constexpr std::uint64_t kMaxTile = 65536;
// From this many area pixels on, the sums run with the interpreter lock released.
constexpr std::uint64_t kUnlockedFrom = 1u << 16;

std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
    return a * b;
}

// Whether `length` is exactly a * b * c bytes.
bool holds(std::size_t length, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const auto ab = product(a, b);
    const auto abc = ab ? product(*ab, c) : std::nullopt;
    return abc && *abc == length;
}

bool convert_positive(PyObject* obj, const char* param, std::uint64_t& out) {
    if (!binding::convert_side(obj, param, out)) return false;
    if (out != 0) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': must be positive", param);
    return false;
}

}  // namespace

PyObject* tile_score(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* bound[10] = {};
        if (!binding::bind_arguments("tile_score", kParams, args, nargs, kwnames, bound))
            return nullptr;
        BufferView picture_view, reference_view, mask_view;
        std::uint64_t width = 0, height = 0, x = 0, y = 0, area_width = 0, area_height = 0,
                      tile = 0;
        if (!picture_view.acquire(bound[0], "picture", false) ||
            !convert_positive(bound[1], "width", width) ||
            !convert_positive(bound[2], "height", height) ||
            !binding::convert_side(bound[3], "x", x) || !binding::convert_side(bound[4], "y", y) ||
            !reference_view.acquire(bound[5], "reference", false) ||
            !convert_positive(bound[6], "area_width", area_width) ||
            !convert_positive(bound[7], "area_height", area_height))
            return nullptr;
        const bool masked = bound[8] != Py_None;
        if ((masked && !mask_view.acquire(bound[8], "mask", false)) ||
            !convert_positive(bound[9], "tile", tile))
            return nullptr;
        const auto picture = picture_view.bytes(), reference = reference_view.bytes();
        const auto mask = masked ? mask_view.bytes() : std::span<const std::uint8_t>();
        if (!holds(picture.size(), width, height, 3)) {
            PyErr_Format(PyExc_ValueError, "argument 'picture': %zd bytes are no %s picture",
                         static_cast<Py_ssize_t>(picture.size()),
                         binding::size_text(width, height).c_str());
            return nullptr;
        }
        if (!holds(reference.size(), area_width, area_height, 3)) {
            PyErr_Format(PyExc_ValueError, "argument 'reference': %zd bytes are no %s picture",
                         static_cast<Py_ssize_t>(reference.size()),
                         binding::size_text(area_width, area_height).c_str());
            return nullptr;
        }
        if (masked && !holds(mask.size(), area_width, area_height, 1)) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'mask': %zd bytes are not one for each pixel of a %s area",
                         static_cast<Py_ssize_t>(mask.size()),
                         binding::size_text(area_width, area_height).c_str());
            return nullptr;
        }
        if (tile > kMaxTile) {
            PyErr_Format(PyExc_ValueError, "argument 'tile': must be at most %llu",
                         static_cast<unsigned long long>(kMaxTile));
            return nullptr;
        }
        if (area_width > width || x > width - area_width || area_height > height ||
            y > height - area_height) {
            PyErr_Format(PyExc_ValueError, "a %s area at (%llu, %llu) reaches past the %s picture",
                         binding::size_text(area_width, area_height).c_str(),
                         static_cast<unsigned long long>(x), static_cast<unsigned long long>(y),
                         binding::size_text(width, height).c_str());
            return nullptr;
        }
        // Every size now fits the buffers' lengths, so it fits std::size_t too.
        const TileArea area{picture,
                            static_cast<std::size_t>(width * 3),
                            static_cast<std::size_t>(x),
                            static_cast<std::size_t>(y),
                            reference,
                            mask,
                            static_cast<std::size_t>(area_width),
                            static_cast<std::size_t>(area_height)};
        const auto side = static_cast<std::size_t>(tile);
        double worst = 0.0;
        if (area_width * area_height < kUnlockedFrom) {
            worst = worst_tile_share(area, side);
        } else {
            binding::AllowThreads unlocked;
            worst = worst_tile_share(area, side);
        }
        return PyFloat_FromDouble(1.0 - worst);
    });
}

}  // namespace corvane::module
