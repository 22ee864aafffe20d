// encode_frame(rgb, width, height, *, subsampling="4:4:4", table_set=0, vq=True,
// previous=None): a frame of a packed RGB picture, as bytes.
//
// rgb and previous may be any C-contiguous buffers; they stay acquired while the frame is
// encoded with the interpreter lock released. Argument types raise TypeError, values
// (sizes, lengths, names) ValueError with the core's text.
#include <optional>
#include <string>
#include <variant>

#include "common/binding.hpp"
#include "encode/encoder.hpp"

namespace corvane::module {

extern const char kEncodeFrameDoc[] =
    "encode_frame(rgb, width, height, *, subsampling='4:4:4', table_set=0, vq=True, "
    "previous=None)\n--\n\n"
    "Encode a picture of packed RGB (width * height * 3 bytes, any C-contiguous buffer)\n"
    "as one frame that decode_frame(frame, width, height) decodes.\n\n"
    "subsampling: '4:4:4' or '4:2:0'. table_set: 0 or 2, the built-in quantisation set of\n"
    "the DCT blocks. vq: in 4:4:4, write 8x8 blocks of at most four colours as VQ blocks\n"
    "(exact wherever the decoder can show the colours). previous: None, or the picture\n"
    "the receiver already shows (same size); then only the macroblocks whose pixels\n"
    "differ from it are written, to be decoded over that picture (decode_into).";

namespace {

using binding::BufferView;

// The order fixes the indices into bound in encode_frame: 0 is rgb, 3 subsampling, 6 previous. A
// name moved here has to be moved there too.
constexpr const char* kNames[] = {"rgb",       "width", "height",  "subsampling",
                                  "table_set", "vq",    "previous"};
// Passed both as the positional limit and as the required count, so the first three names are the
// mandatory ones.
constexpr std::size_t kPositional = 3;
constexpr std::size_t kParams = 7;

// TypeError "argument 'table_set': must be int, not 'str'".
void raise_wrong_type(const char* param, const char* expected, PyObject* obj) {
    // PyObject_Type gives a new reference, which Ref owns. If the type or its name cannot be had,
    // the exception of that failure stays pending in place of the TypeError.
    binding::Ref type(PyObject_Type(obj));
    binding::Ref name(type ? PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get()))
                           : nullptr);
    if (name)
        PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not '%U'", param, expected,
                     name.get());
}

// An absent argument (null) leaves mode as it was, here the default in EncodeOptions. Only the two
// exact spellings are accepted: another type raises TypeError, another string ValueError, and mode
// is written only on success.
bool convert_subsampling(PyObject* obj, SubsamplingMode& mode) {
    if (!obj) return true;
    if (!PyUnicode_Check(obj)) {
        raise_wrong_type("subsampling", "str", obj);
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(obj, "4:4:4") == 0) {
        mode = SubsamplingMode::Yuv444;
    } else if (PyUnicode_CompareWithASCIIString(obj, "4:2:0") == 0) {
        mode = SubsamplingMode::Yuv420;
    } else {
        PyErr_Format(PyExc_ValueError, "subsampling must be '4:4:4' or '4:2:0', not %R", obj);
        return false;
    }
    return true;
}

bool convert_table_set(PyObject* obj, std::uint32_t& table_set) {
    if (!obj) return true;
    // PyLong_Check also accepts bool, a subclass of int; without the second test False would pass
    // as table set 0.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        raise_wrong_type("table_set", "int", obj);
        return false;
    }
    const long v = PyLong_AsLong(obj);
    // An int too large for long gives -1 with OverflowError pending. That error is dropped because
    // -1 fails the next test anyway, so 2**100 raises the same ValueError as 1 does, showing its
    // own value.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (v != 0 && v != 2) {
        PyErr_Format(PyExc_ValueError, "%s, not %R", kTableSetRule, obj);
        return false;
    }
    table_set = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Converts the arguments in parameter order, so the first bad one decides the exception, then
// encodes without the interpreter lock and turns the outcome into a bytes object or an exception.
PyObject* encode_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        // Null marks an argument that was not given. The slots have to start null, as
        // bind_arguments takes a filled slot for a duplicate.
        PyObject* bound[kParams] = {};
        // rgb, width and height by position or keyword, the rest by keyword only.
        if (!binding::bind_arguments("encode_frame", kNames, kPositional, kPositional, args, nargs,
                                     kwnames, bound))
            return nullptr;
        BufferView rgb_view, previous_view;
        std::uint64_t width = 0, height = 0;
        EncodeOptions options;
        if (!rgb_view.acquire(bound[0], "rgb", false)) return nullptr;
        if (!binding::convert_side(bound[1], "width", width)) return nullptr;
        if (!binding::convert_side(bound[2], "height", height)) return nullptr;
        if (!convert_subsampling(bound[3], options.mode)) return nullptr;
        if (!convert_table_set(bound[4], options.table_set)) return nullptr;
        if (bound[5]) {
            // Any object with a truth value is accepted, not just bool. The test may run Python
            // code and raise, which it reports as -1.
            const int vq = PyObject_IsTrue(bound[5]);
            if (vq < 0) return nullptr;
            options.vq = vq != 0;
        }
        const bool has_previous = bound[6] && bound[6] != Py_None;
        if (has_previous && !previous_view.acquire(bound[6], "previous", false)) return nullptr;
        const auto rgb = rgb_view.bytes();
        // Given, even empty, it is checked against rgb's size: only None means no previous.
        std::optional<std::span<const std::uint8_t>> previous;
        if (has_previous) previous = previous_view.bytes();

        // rgb and previous may share memory: both are only read.
        auto done = binding::run_unlocked(
            [&] { return corvane::encode_frame(rgb, width, height, options, previous); });
        // The order of the checks matters: done.result is dereferenced only after a memory failure
        // and a fault are ruled out.
        if (done.out_of_memory) {
            binding::raise_out_of_memory("cannot allocate the memory to encode a " +
                                         binding::size_text(width, height) + " picture");
            return nullptr;
        }
        if (done.fault) {
            binding::raise_system_error(*done.fault);
            return nullptr;
        }
        const auto& result = done.result;
        // The core returns either an error or a frame; its refusals of sizes and lengths arrive
        // here and become ValueError.
        if (const auto* error = std::get_if<EncodeError>(&*result)) {
            PyErr_SetString(PyExc_ValueError, message(*error).c_str());
            return nullptr;
        }
        const auto& bytes = std::get<EncodedFrame>(*result).bytes;
        // Copies the frame, because bytes refers to storage inside done, which ends with this
        // call.
        PyObject* frame = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size()));
        // Only a MemoryError is replaced, to say how many bytes were wanted and for which picture.
        // Another exception goes to the caller as it is, with frame null.
        if (!frame && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            binding::raise_out_of_memory("cannot allocate " + std::to_string(bytes.size()) +
                                         " bytes for the frame of a " +
                                         binding::size_text(width, height) + " picture");
        }
        return frame;
    });
}

}  // namespace corvane::module
