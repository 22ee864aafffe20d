// The state of a corvane._codec module object (one per interpreter that imports it).
#pragma once

#include "common/binding.hpp"

namespace corvane::module {

// The coordinates that damage rectangles use most, as ready int objects: the multiples of 8
// below 4096 (cell edges of pictures up to 4K). A scattered update of 100 cells returns 100
// rectangles whose x and y are mostly beyond the interpreter's own small ints (up to 256);
// made afresh for every call, those objects and their release were a large share of such a
// call (docs/performance.md has the figures).
struct CodecState {
    static constexpr std::uint64_t kStep = 8;
    static constexpr std::size_t kCoordinates = 512;
    PyObject* coordinates[kCoordinates];

    // A new reference to the int v, or nullptr with an exception set. (A module being torn
    // down has cleared its objects; a call that still reaches it makes its own.)
    PyObject* number(std::uint64_t v) const {
        if (v % kStep == 0 && v / kStep < kCoordinates) {
            if (PyObject* n = coordinates[v / kStep]) {
                Py_INCREF(n);
                return n;
            }
        }
        return PyLong_FromUnsignedLongLong(v);
    }
};

inline CodecState& codec_state(PyObject* module) {
    return *static_cast<CodecState*>(PyModule_GetState(module));
}

}  // namespace corvane::module
