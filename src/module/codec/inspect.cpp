// inspect_frame(codec_data, width, height): what a frame holds, found by walking its stream
// as decode_frame decodes it, without writing a picture (see core/inspect.hpp).
//
// Arguments are converted as decode_into converts them. The walk runs with the interpreter
// lock released. A frame that decode_frame refuses is described, not raised: its error text
// is in the result. Only an internal fault raises, and as decode_frame raises it, and a
// picture that decode_frame cannot allocate raises MemoryError, where decode_frame raises it.
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "codec/codec_state.hpp"
#include "common/binding.hpp"
#include "decode/frame.hpp"
#include "decode/inspect.hpp"
#include "format/blocks.hpp"

namespace corvane::module {

extern const char kInspectFrameDoc[] =
    "inspect_frame(codec_data, width, height)\n--\n\n"
    "Describe one frame without decoding a picture: its mode, the blocks of each block code,\n"
    "how it ends (FRAME_END, the block limit or an error, with decode_frame's text) and the\n"
    "stream bits it used against the bytes it had.";

namespace {

using binding::BufferView;
using binding::Ref;

constexpr const char* kParams[] = {"codec_data", "width", "height"};

// Stores `value` (a new reference, or NULL with an exception pending) under `key`.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref owned(value);
    if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0)
        throw binding::PythonErrorPending{};
}

PyObject* text(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* none() { return Py_NewRef(Py_None); }

// Refuses, with std::bad_alloc, a picture that decode_frame could not allocate, so that a
// size whose walk would go on for ages (2^31 x 2^30 allows 2^55 blocks, centuries of them)
// ends at once, as decode_frame ends it. decode_frame asks the interpreter for a bytes
// object of `byte_count` bytes: refused above PY_SSIZE_T_MAX less a reserve for its header,
// else calloc'ed for a large one. The same calloc here, freed at once, has the same outcome
// and costs a mapping, not pages: calloc'ed memory of that size is mapped lazily and never
// touched. A picture below 64 KiB is always had.
void reserve_picture(std::uint64_t byte_count) {
    constexpr std::uint64_t kBytesHeaderReserve = 256;
    if (byte_count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - kBytesHeaderReserve)
        throw std::bad_alloc();
    if (byte_count < (1 << 16)) return;
    // Through a volatile pointer: a compiler may otherwise drop an allocation that is only
    // freed, as if it had succeeded (clang does), and the walk would go on.
    void* volatile p = std::calloc(static_cast<std::size_t>(byte_count), 1);
    if (!p) throw std::bad_alloc();
    std::free(p);
}

PyObject* result_dict(const FrameInspection& r) {
    Ref dict(PyDict_New());
    if (!dict) throw binding::PythonErrorPending{};
    PyObject* d = dict.get();
    if (r.mode)
        set_item(d, "mode", PyUnicode_FromString(mode_name(*r.mode)));
    else
        set_item(d, "mode", none());

    Ref blocks(PyDict_New());
    if (!blocks) throw binding::PythonErrorPending{};
    std::uint64_t positioned = 0;
    for (std::uint32_t code = 0; code < 16; ++code) {
        const std::string_view name = BLOCK_NAMES[code];
        if (name.empty()) continue;
        set_item(blocks.get(), name.data(), PyLong_FromUnsignedLongLong(r.blocks[code]));
        if (code & kPositioned) positioned += r.blocks[code];
    }
    set_item(d, "blocks", blocks.release());
    set_item(d, "positioned", PyLong_FromUnsignedLongLong(positioned));

    const char* end = "FRAME_END";
    if (r.error) end = r.error->kind == DecodeErrorKind::BlockLimit ? "BLOCK_LIMIT" : "ERROR";
    set_item(d, "end", PyUnicode_FromString(end));
    set_item(d, "error", r.error ? text(message(*r.error)) : none());
    set_item(d, "bits_used", PyLong_FromUnsignedLongLong(r.bits_used));
    // bits_used is below 2^64 - 8: at most 9960 bits for each of at most 2^58 blocks.
    set_item(d, "bytes_used", PyLong_FromUnsignedLongLong((r.bits_used + 7) / 8));
    set_item(d, "bytes_had", PyLong_FromUnsignedLongLong(r.stream_bytes));
    return dict.release();
}

}  // namespace

PyObject* inspect_frame(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* bound[3] = {nullptr, nullptr, nullptr};
        if (!binding::bind_arguments("inspect_frame", kParams, args, nargs, kwnames, bound))
            return nullptr;
        BufferView data_view;
        std::uint64_t width = 0, height = 0;
        if (!data_view.acquire(bound[0], "codec_data", false)) return nullptr;
        if (!binding::convert_side(bound[1], "width", width)) return nullptr;
        if (!binding::convert_side(bound[2], "height", height)) return nullptr;
        const auto data = data_view.bytes();

        auto done = binding::run_unlocked(
            [&] { return corvane::inspect_frame(data, width, height, reserve_picture); });
        if (done.out_of_memory) {
            // Only the picture is large: the walk itself keeps one macroblock.
            binding::raise_out_of_memory(
                "cannot allocate " + std::to_string(picture_byte_count(width, height).value_or(0)) +
                " bytes for a " + binding::size_text(width, height) + " picture");
            return nullptr;
        }
        if (done.fault) {
            raise_core_fault(module, *done.fault, done.where);
            return nullptr;
        }
        return result_dict(*done.result);
    });
}

}  // namespace corvane::module
