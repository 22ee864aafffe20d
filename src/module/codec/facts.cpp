// The format's facts as the decoder holds them, for the package to use instead of restating
// them: the block limit and its floor, the mode words and macroblock sizes, the damage merge
// of in-place decoding over a grid of changed cells, and the kernel sets in use.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec/codec_state.hpp"
#include "common/binding.hpp"
#include "cpu/cpu.hpp"
#include "decode/kernels/kernels.hpp"
#include "decode/targets/damage.hpp"
#include "encode/kernels/kernels.hpp"
#include "format/blocks.hpp"
#include "format/mode.hpp"

namespace corvane::module {

extern const char kBlockLimitDoc[] =
    "block_limit(width, height)\n--\n\n"
    "The number of blocks a frame of this size may hold before FRAME_END: the decoder reads\n"
    "one more and stops with the block-limit error.";

extern const char kDamageRectanglesDoc[] =
    "damage_rectangles(cells, cells_wide, cell_size, width, height)\n--\n\n"
    "The rectangles that cover the changed cells of a row-major grid (one byte per cell,\n"
    "nonzero = changed), merged as decode_into merges the damage of a frame.";

extern const char kKernelsDoc[] =
    "kernels()\n--\n\n"
    "The kernel sets this process decodes and encodes with, by direction.";

namespace {

using binding::BufferView;
using binding::Ref;

constexpr const char* kBlockLimitParams[] = {"width", "height"};
constexpr const char* kDamageParams[] = {"cells", "cells_wide", "cell_size", "width", "height"};

// A positive argument (a side or a count), as convert_side converts it.
bool convert_positive(PyObject* obj, const char* param, std::uint64_t& out) {
    if (!binding::convert_side(obj, param, out)) return false;
    if (out != 0) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': must be positive", param);
    return false;
}

// A size of any magnitude as an int: an int or an object with __index__, not a bool (as
// convert_side refuses it) and not negative. A new reference, or nullptr with an exception.
PyObject* size_int(PyObject* obj, const char* param) {
    if (PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be an integer, not bool", param);
        return nullptr;
    }
    Ref value(PyNumber_Index(obj));
    if (!value) {
        binding::name_conversion_error(param);
        return nullptr;
    }
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    const int negative = PyObject_RichCompareBool(value.get(), zero.get(), Py_LT);
    if (negative < 0) return nullptr;
    if (negative) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': must not be negative", param);
        return nullptr;
    }
    return value.release();
}

// Adds `value` (a new reference, or NULL with an exception pending) to the module as `name`.
int add(PyObject* module, const char* name, PyObject* value) {
    Ref owned(value);
    return owned ? PyModule_AddObjectRef(module, name, owned.get()) : -1;
}

int set_item(PyObject* dict, PyObject* key, PyObject* value) {
    Ref k(key), v(value);
    return k && v ? PyDict_SetItem(dict, k.get(), v.get()) : -1;
}

constexpr SubsamplingMode kModes[] = {SubsamplingMode::Yuv420, SubsamplingMode::Yuv444};

constexpr std::uint32_t mode_word(SubsamplingMode mode) {
    return mode == SubsamplingMode::Yuv420 ? MODE_WORD_YUV420 : MODE_WORD_YUV444;
}

}  // namespace

PyObject* block_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* bound[2] = {nullptr, nullptr};
        if (!binding::bind_arguments("block_limit", kBlockLimitParams, args, nargs, kwnames, bound))
            return nullptr;
        Ref width(size_int(bound[0], "width")), height;
        if (!width) return nullptr;
        height = Ref(size_int(bound[1], "height"));
        if (!height) return nullptr;
        // Both sides and their product within 64 bits: the core's own function.
        const auto as_u64 = [](PyObject* v, std::uint64_t& out) {
            out = PyLong_AsUnsignedLongLong(v);
            if (!PyErr_Occurred()) return true;
            PyErr_Clear();  // beyond 64 bits
            return false;
        };
        std::uint64_t w = 0, h = 0;
        if (as_u64(width.get(), w) && as_u64(height.get(), h) &&
            (h == 0 || w <= std::numeric_limits<std::uint64_t>::max() / h))
            return PyLong_FromUnsignedLongLong(corvane::block_limit(w, h));
        // A size or product beyond 64 bits, of a picture no decoder could hold: the area's
        // share of the formula in the interpreter's integers (at least 2^58 unless a side
        // is 0, and then the floor).
        Ref floor(PyLong_FromUnsignedLongLong(kMinBlockLimit)), shift(PyLong_FromLong(6));
        if (!floor || !shift) return nullptr;
        Ref area(PyNumber_Multiply(width.get(), height.get()));
        if (!area) return nullptr;
        Ref share(PyNumber_Rshift(area.get(), shift.get()));
        if (!share) return nullptr;
        const int below = PyObject_RichCompareBool(share.get(), floor.get(), Py_LT);
        if (below < 0) return nullptr;
        return (below ? floor : share).release();
    });
}

PyObject* damage_rectangles(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        PyObject* bound[5] = {};
        if (!binding::bind_arguments("damage_rectangles", kDamageParams, args, nargs, kwnames,
                                     bound))
            return nullptr;
        BufferView cells_view;
        std::uint64_t cells_wide = 0, cell_size = 0, width = 0, height = 0;
        if (!cells_view.acquire(bound[0], "cells", false)) return nullptr;
        if (!convert_positive(bound[1], "cells_wide", cells_wide)) return nullptr;
        if (!convert_positive(bound[2], "cell_size", cell_size)) return nullptr;
        if (!convert_positive(bound[3], "width", width)) return nullptr;
        if (!convert_positive(bound[4], "height", height)) return nullptr;
        const auto cells = cells_view.bytes();
        if (cells.size() % cells_wide != 0) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'cells': %zd bytes are no whole number of rows of %llu cells",
                         static_cast<Py_ssize_t>(cells.size()),
                         static_cast<unsigned long long>(cells_wide));
            return nullptr;
        }
        // The merge wants every cell to meet the picture: the grid's last column and row
        // start inside it. Their start below the width or height also keeps every pixel
        // bound the merge computes, at most one cell past them, within 64 bits.
        const std::uint64_t rows = cells.size() / cells_wide;
        const auto starts_inside = [&](std::uint64_t count, std::uint64_t side) {
            return count == 0 || (count - 1) < (side + cell_size - 1) / cell_size;
        };
        if (cell_size > std::numeric_limits<std::uint64_t>::max() - width ||
            cell_size > std::numeric_limits<std::uint64_t>::max() - height ||
            !starts_inside(cells_wide, width) || !starts_inside(rows, height)) {
            PyErr_Format(PyExc_ValueError,
                         "a grid of %llux%llu cells of %llu pixels does not fit a %s picture: "
                         "every cell must meet it",
                         static_cast<unsigned long long>(cells_wide),
                         static_cast<unsigned long long>(rows),
                         static_cast<unsigned long long>(cell_size),
                         binding::size_text(width, height).c_str());
            return nullptr;
        }

        auto done = binding::run_unlocked([&] {
            std::vector<std::uint64_t> changed;
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i]) changed.push_back(i);
            return corvane::damage_rectangles(changed, cells_wide, cell_size, width, height);
        });
        if (done.out_of_memory) {
            binding::raise_out_of_memory("cannot allocate the memory to merge " +
                                         std::to_string(cells.size()) + " cells");
            return nullptr;
        }
        if (done.fault) {
            raise_core_fault(module, *done.fault, done.where);
            return nullptr;
        }
        return damage_list(codec_state(module), *done.result);
    });
}

PyObject* kernels(PyObject*, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        Ref dict(PyDict_New());
        if (!dict ||
            set_item(dict.get(), PyUnicode_FromString("decode"),
                     PyUnicode_FromString(dsp::kernels().name)) < 0 ||
            set_item(dict.get(), PyUnicode_FromString("encode"),
                     PyUnicode_FromString(dsp::encode_kernels().name)) < 0)
            return nullptr;
        return dict.release();
    });
}

int choose_kernels() {
    if (const std::string& error = cpu::kernel_choice_error(); !error.empty()) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return -1;
    }
    // Chosen now, at import, rather than by the first call that decodes or encodes.
    (void)dsp::kernels();
    (void)dsp::encode_kernels();
    return 0;
}

int add_format_facts(PyObject* module) {
    Ref modes(PyDict_New()), sizes(PyDict_New());
    if (!modes || !sizes) return -1;
    for (const SubsamplingMode mode : kModes) {
        const auto side = static_cast<long long>(macroblock_size(mode));
        if (set_item(modes.get(), PyLong_FromUnsignedLong(mode_word(mode)),
                     PyUnicode_FromString(mode_name(mode))) < 0 ||
            set_item(sizes.get(), PyUnicode_FromString(mode_name(mode)),
                     Py_BuildValue("(LL)", side, side)) < 0)
            return -1;
    }
    if (add(module, "MIN_BLOCK_LIMIT", PyLong_FromUnsignedLongLong(kMinBlockLimit)) < 0) return -1;
    if (add(module, "MODES", modes.release()) < 0) return -1;
    return add(module, "MACROBLOCK_SIZES", sizes.release());
}

}  // namespace corvane::module
