// The state of a corvane._codec module object (one per interpreter that imports it).
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "common/binding.hpp"
#include "decode/targets/damage.hpp"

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
    // corvane._tessel's internal-fault type, found at the first fault (binding.hpp).
    PyObject* fault_type;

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

// The damage rectangles as a list of (x, y, w, h) tuples (decode_into.cpp); throws
// PythonErrorPending.
PyObject* damage_list(const CodecState& state, const std::vector<Rect>& damage);

inline CodecState& codec_state(PyObject* module) {
    return *static_cast<CodecState*>(PyModule_GetState(module));
}

// Raises an internal fault of the core met in a call of this module: the type that
// corvane._tessel raises for its faults, with the same report on standard error.
inline void raise_core_fault(PyObject* module, const std::string& message,
                             const std::optional<std::source_location>& where) {
    CodecState& state = codec_state(module);
    if (!state.fault_type) state.fault_type = binding::find_fault_type();
    binding::raise_fault(state.fault_type, "corvane._codec", message, where ? &*where : nullptr);
}

}  // namespace corvane::module
