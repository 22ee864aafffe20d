// corvane._codec: the functions beyond corvane._tessel, built from the same core.
//
// A limited-API module (stable ABI at the 3.12 level) with multi-phase initialisation: the
// interpreter creates the module object from the definition below, and nothing lives in
// process-wide variables, so every interpreter gets a module of its own and the module
// declares support for interpreters with their own lock. Each function releases the
// interpreter lock around its core call; see binding.hpp for the shared helpers.
//
// A function is added by defining it in its own file, declaring it below and giving it one
// entry in kMethods.
#include "binding.hpp"

namespace corvane::module {

// decode_into.cpp
PyObject* decode_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kDecodeIntoDoc[];

}  // namespace corvane::module

namespace {

using corvane::module::decode_into;

PyMethodDef kMethods[] = {
    {"decode_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_into)),
     METH_FASTCALL | METH_KEYWORDS, corvane::module::kDecodeIntoDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Sets __all__ to the names of the functions, in table order.
int exec_module(PyObject* module) {
    using corvane::binding::Ref;
    Ref all(PyList_New(0));
    if (!all) return -1;
    for (const PyMethodDef* def = kMethods; def->ml_name; ++def) {
        Ref name(PyUnicode_FromString(def->ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
    }
    return PyObject_SetAttrString(module, "__all__", all.get());
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "corvane._codec",
    "In-place decoding of frames into a caller's picture.",
    0,  // m_size: no per-module state; the functions keep nothing between calls
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__codec(void) { return PyModuleDef_Init(&kModuleDef); }
