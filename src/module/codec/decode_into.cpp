// decode_into(codec_data, width, height, out): decodes a frame onto the picture in `out`,
// changing only the pixels its blocks write, and returns the damaged area.
//
// Arguments are converted as decode_frame converts them (codec_data may be any
// C-contiguous buffer here), `out` must be a writable C-contiguous buffer of exactly
// width * height * 3 bytes. The frame is decoded with the interpreter lock released; the
// two buffers stay acquired until the call returns. On any error `out` is left as it was,
// and the exception is the one decode_frame raises for the same frame.
//
// The frame may lie in the picture's own memory (the same bytearray, or views of one
// buffer): the decoder reads the stream ahead of the blocks it places, and in 4:4:4 places
// each block at once, so it would read pixels it wrote. Such a frame is decoded from a copy
// of its own, at most the frame's size (a frame is a small fraction of its picture).
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_state.hpp"
#include "common/binding.hpp"
#include "decode/frame.hpp"

namespace corvane::module {

extern const char kDecodeIntoDoc[] =
    "decode_into(codec_data, width, height, out)\n--\n\n"
    "Decode one frame onto the picture in `out` (width * height * 3 bytes of packed RGB,\n"
    "changed in place) and return the damaged area as a list of (x, y, w, h) rectangles.";

namespace {

using binding::BufferView;
using binding::Ref;

constexpr const char* kParams[] = {"codec_data", "width", "height", "out"};

// Raises the size mismatch, computing width * height * 3 with the interpreter's integers
// so that a product beyond 64 bits is shown as it is.
void raise_size_mismatch(std::uint64_t width, std::uint64_t height, std::size_t actual) {
    Ref w(PyLong_FromUnsignedLongLong(width));
    Ref h(PyLong_FromUnsignedLongLong(height));
    Ref three(PyLong_FromLong(3));
    if (!w || !h || !three) return;
    Ref area(PyNumber_Multiply(w.get(), h.get()));
    if (!area) return;
    Ref expected(PyNumber_Multiply(area.get(), three.get()));
    if (!expected) return;
    PyErr_Format(PyExc_ValueError,
                 "argument 'out': expected %S bytes (width * height * 3), got %zd", expected.get(),
                 static_cast<Py_ssize_t>(actual));
}

}  // namespace

// The list of (x, y, w, h) tuples, built with the plain constructors (Py_BuildValue would
// parse its format once per rectangle, a noticeable share of a small update's time) and the
// module's ready coordinates.
PyObject* damage_list(const CodecState& state, const std::vector<Rect>& damage) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(damage.size())));
    if (!list) throw binding::PythonErrorPending{};
    for (std::size_t i = 0; i < damage.size(); ++i) {
        const Rect& r = damage[i];
        Ref item(PyTuple_New(4));
        if (!item) throw binding::PythonErrorPending{};
        const std::uint64_t fields[4] = {r.x, r.y, r.w, r.h};
        for (Py_ssize_t k = 0; k < 4; ++k) {
            PyObject* v = state.number(fields[k]);
            if (!v) throw binding::PythonErrorPending{};
            PyTuple_SetItem(item.get(), k, v);  // steals v
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

PyObject* decode_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* bound[4] = {nullptr, nullptr, nullptr, nullptr};
        if (!binding::bind_arguments("decode_into", kParams, args, nargs, kwnames, bound))
            return nullptr;
        BufferView data_view, out_view;
        std::uint64_t width = 0, height = 0;
        if (!data_view.acquire(bound[0], "codec_data", false)) return nullptr;
        if (!binding::convert_side(bound[1], "width", width)) return nullptr;
        if (!binding::convert_side(bound[2], "height", height)) return nullptr;
        if (!out_view.acquire(bound[3], "out", true)) return nullptr;
        const auto data = data_view.bytes();
        const auto out = out_view.writable_bytes();
        const auto expected = picture_byte_count(width, height);
        if (!expected || *expected != out.size()) {
            raise_size_mismatch(width, height, out.size());
            return nullptr;
        }

        // The frame is decoded without the interpreter lock; the buffers stay acquired.
        auto done = binding::run_unlocked([&] {
            if (!binding::overlaps(data, out)) return decode_in_place(data, width, height, out);
            const std::vector<std::uint8_t> copy(data.begin(), data.end());
            return decode_in_place(copy, width, height, out);
        });
        if (done.out_of_memory) {
            binding::raise_out_of_memory("cannot allocate the memory to decode a " +
                                         binding::size_text(width, height) + " frame in place");
            return nullptr;
        }
        if (done.fault) {
            raise_core_fault(module, *done.fault, done.where);
            return nullptr;
        }
        const InPlaceResult* result = &*done.result;
        if (result->error) {
            binding::raise_decode_error(*result->error);
            return nullptr;
        }
        return damage_list(codec_state(module), result->damage);
    });
}

}  // namespace corvane::module
