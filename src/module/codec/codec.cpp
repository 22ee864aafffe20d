// corvane._codec: the functions beyond corvane._tessel, built from the same core.
//
// A limited-API module (stable ABI at the 3.12 level) with multi-phase initialisation: the
// interpreter creates the module object from the definition below, and nothing lives in
// process-wide variables, so every interpreter gets a module of its own and the module
// declares support for interpreters with their own lock; what a module object keeps is in its
// state (codec_state.hpp). Each function releases the interpreter lock around its core call;
// see common/binding.hpp for the shared helpers.
//
// A function is added by defining it in its own file, declaring it below and giving it one
// entry in kMethods.
#include "codec/codec_state.hpp"
#include "common/binding.hpp"

namespace corvane::module {

// decode_into.cpp
PyObject* decode_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kDecodeIntoDoc[];

// encode.cpp
PyObject* encode_frame(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
extern const char kEncodeFrameDoc[];

// inspect.cpp
PyObject* inspect_frame(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
extern const char kInspectFrameDoc[];

// compare.cpp
PyObject* tile_score(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kTileScoreDoc[];

// facts.cpp
PyObject* block_limit(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kBlockLimitDoc[];
PyObject* damage_rectangles(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
extern const char kDamageRectanglesDoc[];
PyObject* kernels(PyObject* module, PyObject* unused);
extern const char kKernelsDoc[];
// Chooses the kernel sets of this process; -1 with ValueError set when CORVANE_KERNELS names
// no level of this build.
int choose_kernels();
// Adds MIN_BLOCK_LIMIT, MODES and MACROBLOCK_SIZES to the module; -1 with an exception set.
int add_format_facts(PyObject* module);

}  // namespace corvane::module

namespace {

using corvane::module::decode_into;
using corvane::module::encode_frame;
using corvane::module::inspect_frame;

template <typename F>
PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kMethods[] = {
    {"decode_into", fastcall(decode_into), METH_FASTCALL | METH_KEYWORDS,
     corvane::module::kDecodeIntoDoc},
    {"encode_frame", fastcall(encode_frame), METH_FASTCALL | METH_KEYWORDS,
     corvane::module::kEncodeFrameDoc},
    {"inspect_frame", fastcall(inspect_frame), METH_FASTCALL | METH_KEYWORDS,
     corvane::module::kInspectFrameDoc},
    {"block_limit", fastcall(corvane::module::block_limit), METH_FASTCALL | METH_KEYWORDS,
     corvane::module::kBlockLimitDoc},
    {"damage_rectangles", fastcall(corvane::module::damage_rectangles),
     METH_FASTCALL | METH_KEYWORDS, corvane::module::kDamageRectanglesDoc},
    {"tile_score", fastcall(corvane::module::tile_score), METH_FASTCALL | METH_KEYWORDS,
     corvane::module::kTileScoreDoc},
    {"kernels", corvane::module::kernels, METH_NOARGS, corvane::module::kKernelsDoc},
    {nullptr, nullptr, 0, nullptr},
};

using corvane::module::codec_state;
using corvane::module::CodecState;

// The module's constants, listed in __all__ after the functions.
constexpr const char* kConstants[] = {"MIN_BLOCK_LIMIT", "MODES", "MACROBLOCK_SIZES"};

// Fills the module's state, adds the constants and sets __all__ to the names of the
// functions, in table order, then the constants.
int exec_module(PyObject* module) {
    using corvane::binding::Ref;
    CodecState& state = codec_state(module);
    for (std::size_t i = 0; i < CodecState::kCoordinates; ++i) {
        state.coordinates[i] = PyLong_FromUnsignedLongLong(i * CodecState::kStep);
        if (!state.coordinates[i]) return -1;
    }
    if (corvane::module::choose_kernels() < 0) return -1;
    if (corvane::module::add_format_facts(module) < 0) return -1;
    Ref all(PyList_New(0));
    if (!all) return -1;
    const auto append = [&](const char* text) {
        Ref name(PyUnicode_FromString(text));
        return name && PyList_Append(all.get(), name.get()) == 0;
    };
    for (const PyMethodDef* def = kMethods; def->ml_name; ++def)
        if (!append(def->ml_name)) return -1;
    for (const char* constant : kConstants)
        if (!append(constant)) return -1;
    return PyObject_SetAttrString(module, "__all__", all.get());
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    CodecState& state = codec_state(module);
    for (PyObject* n : state.coordinates) Py_VISIT(n);
    Py_VISIT(state.fault_type);
    return 0;
}

int clear_module(PyObject* module) {
    CodecState& state = codec_state(module);
    for (PyObject*& n : state.coordinates) Py_CLEAR(n);
    Py_CLEAR(state.fault_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "corvane._codec",
    "In-place decoding of frames into a caller's picture, and encoding of frames.",
    sizeof(CodecState),  // zero-filled by the interpreter before exec_module
    kMethods,
    kSlots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit__codec(void) { return PyModuleDef_Init(&kModuleDef); }
