// The CPython binding of the decoder: module initialisation, the two functions, argument
// binding and conversion, and the mapping of decoder errors and internal faults to Python
// exceptions. The only code that touches the interpreter.
//
// Built against the stable ABI at the 3.12 level (Py_LIMITED_API = 0x030C0000), with
// single-phase initialisation: one module object per process, no per-module state. That
// object dies with the interpreter that created it, so a process that finalises Python and
// initialises it again cannot import the module a second time (ImportError).
// Every entry point runs its body under `guarded` (the guard of common/binding.hpp), which
// turns C++ exceptions into Python ones: InternalFault (and any other std::exception) into
// the internal-fault exception, std::bad_alloc into MemoryError. The interpreter lock is held
// throughout.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "common/binding.hpp"
#include "decode/frame.hpp"
#include "format/errors.hpp"

namespace {

using corvane::InternalFault;
using corvane::binding::PythonErrorPending;
using corvane::binding::Ref;

constexpr const char kVersion[] = "corvane._tessel 1.0.1";

// Process-wide state, each set at most once.
std::atomic<std::int64_t> g_first_interpreter{-1};
PyObject* g_module = nullptr;
PyObject* g_fault_type = nullptr;
// Set when the interpreter that created g_module has been finalised. Its objects are dead
// then (the module's functions read as None), and a re-initialised interpreter, whose ID
// can be the same again, must not be handed them.
std::atomic<bool> g_finalized{false};

extern "C" void mark_finalized() { g_finalized.store(true); }

// The internal-fault exception type, created the first time it is needed (under the
// interpreter lock). Returns a borrowed reference, or NULL with an exception pending.
PyObject* fault_type() {
    if (!g_fault_type) {
        g_fault_type = PyErr_NewExceptionWithDoc(
            "corvane._tessel.InternalFault",
            "Raised when native code called from Python hits an internal fault.\n\n"
            "Like SystemExit, it derives from BaseException and not from Exception, so that "
            "it normally travels all the way up the stack and makes the interpreter exit.",
            PyExc_BaseException, nullptr);
    }
    return g_fault_type;
}

std::string describe(PyObject* obj) {
    Ref s(PyObject_Str(obj));
    Py_ssize_t n = 0;
    const char* text = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(text, static_cast<std::size_t>(n));
}

void report_fault(const std::string& message, const std::source_location* where) {
    if (where)
        std::fprintf(stderr, "corvane._tessel: internal fault: %s (at %s:%u in %s)\n",
                     message.c_str(), where->file_name(), static_cast<unsigned>(where->line()),
                     where->function_name());
    else
        std::fprintf(stderr, "corvane._tessel: internal fault: %s\n", message.c_str());
    std::fflush(stderr);
}

// Raises the internal-fault exception with `message` as its single argument. If the type
// or the message cannot be created (the interpreter is out of memory), that failure's
// exception stays pending instead.
void raise_fault(const std::string& message) {
    PyObject* type = fault_type();
    if (!type) return;
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

// The guard of this module's entry points: a fault is reported on standard error and raised
// as the internal-fault exception, and an allocation failure is a plain MemoryError.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    return corvane::binding::guarded(
        static_cast<Body&&>(body),
        [](const std::string& message, const std::source_location* where) {
            report_fault(message, where);
            raise_fault(message);
        },
        [] { PyErr_NoMemory(); });
}

// Takes the pending exception after a failed interpreter call. An internal fault raised by
// Python code that ran inside the call (an __index__ method) is not an ordinary error: it
// is reported with its traceback and continues as a fault of this call.
PyObject* fetch_exception() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return PyErr_GetRaisedException();
    }
    PyObject* type = fault_type();
    if (!type) {
        // Cannot tell; keep the original exception and drop the creation failure.
        PyErr_Clear();
        return exc;
    }
    if (PyObject_IsInstance(exc, type) == 1) {
        Ref owned(exc);
        std::fprintf(stderr, "corvane._tessel: an internal fault crossed Python code:\n");
        std::fflush(stderr);
        PyErr_DisplayException(exc);
        Ref args(PyObject_GetAttrString(exc, "args"));
        std::string message = describe(exc);
        if (args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) >= 1)
            message = describe(PyTuple_GetItem(args.get(), 0));
        PyErr_Clear();
        corvane::fault(message);
    }
    return exc;
}

// Called when an object that an entry point must return could not be created.
[[noreturn]] void python_api_failed() {
    PyErr_PrintEx(0);
    corvane::fault("Python API call failed");
}

// ---------------------------------------------------------------------------------------
// decoder_version()

PyObject* decoder_version(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        PyObject* s = PyUnicode_FromStringAndSize(kVersion, sizeof kVersion - 1);
        if (!s) python_api_failed();
        return s;
    });
}

// ---------------------------------------------------------------------------------------
// decode_frame(codec_data, width, height)

constexpr const char* kParams[3] = {"codec_data", "width", "height"};

// Gives a failed conversion's exception the argument name when it is exactly a TypeError;
// any other exception passes through unchanged. Always leaves an exception pending.
void name_conversion_error(const char* param) {
    corvane::binding::rename_conversion_error(param, Ref(fetch_exception()));
}

bool convert_bytes(PyObject* obj, std::span<const std::uint8_t>& out) {
    if (PyType_IsSubtype(Py_TYPE(obj), &PyBytes_Type)) {
        char* data = PyBytes_AsString(obj);
        const Py_ssize_t size = PyBytes_Size(obj);
        if (!data || size < 0) {
            name_conversion_error("codec_data");
            return false;
        }
        out = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
        return true;
    }
    Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) {
        PyErr_Clear();
        qualname = Ref(PyUnicode_FromString("<failed to extract type name>"));
        if (!qualname) return false;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyBytes'", qualname.get());
    name_conversion_error("codec_data");
    return false;
}

// Hands the decoder the storage of a new bytes object, so the picture is decoded in place
// and never copied. Large zero-filled pictures come from bytes(n), whose storage is
// calloc'ed: pages that no block writes are never touched. A picture the frame may cover
// whole is not zero-filled here; the decoder clears what it did not write.
class BytesAllocator final : public corvane::PictureAllocator {
public:
    std::uint8_t* allocate(std::uint64_t size, bool zeroed) override {
        constexpr std::uint64_t kCallocThreshold = 1 << 16;
        // bytes(n) raises OverflowError, not MemoryError, when n plus the bytes object's
        // header (33 bytes on 64-bit builds) exceeds PY_SSIZE_T_MAX. Sizes that close to
        // 2^63 cannot be allocated anyway, so they are refused here as a MemoryError too.
        constexpr std::uint64_t kBytesHeaderReserve = 256;
        if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - kBytesHeaderReserve)
            throw std::bad_alloc();
        if (zeroed && size >= kCallocThreshold) {
            Ref n(PyLong_FromUnsignedLongLong(size));
            if (!n) throw PythonErrorPending{};
            PyObject* argv[1] = {n.get()};
            result = Ref(
                PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyBytes_Type), argv, 1, nullptr));
            if (!result) throw PythonErrorPending{};
            return reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result.get()));
        }
        result = Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!result) throw PythonErrorPending{};
        auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result.get()));
        if (zeroed) std::memset(data, 0, static_cast<std::size_t>(size));
        return data;
    }
    Ref result;
};

PyObject* decode_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[3] = {nullptr, nullptr, nullptr};
        if (!corvane::binding::bind_arguments("decode_frame", kParams, args, nargs, kwnames, bound))
            return nullptr;
        std::span<const std::uint8_t> data;
        std::uint64_t width = 0, height = 0;
        if (!convert_bytes(bound[0], data)) return nullptr;
        if (!corvane::binding::convert_size(bound[1], "width", width, name_conversion_error))
            return nullptr;
        if (!corvane::binding::convert_size(bound[2], "height", height, name_conversion_error))
            return nullptr;

        BytesAllocator allocator;
        if (auto error = corvane::decode_to_rgb(data, width, height, allocator)) {
            corvane::binding::raise_decode_error(*error);
            return nullptr;
        }
        if (!allocator.result) {
            PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
            if (!empty) python_api_failed();
            return empty;
        }
        return allocator.result.release();
    });
}

// ---------------------------------------------------------------------------------------
// Module initialisation

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessel",  // m_name
    "",         // m_doc: an empty docstring, not an absent one
    0,          // m_size: no per-module state
    nullptr,    // m_methods: the functions are added after creation
    nullptr,    // m_slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

PyMethodDef g_decoder_version_def = {"decoder_version", decoder_version, METH_NOARGS,
                                     "decoder_version()\n--\n\n"};
PyMethodDef g_decode_frame_def = {
    "decode_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_frame)),
    METH_FASTCALL | METH_KEYWORDS, "decode_frame(codec_data, width, height)\n--\n\n"};

// Creates the function object, appends its name to __all__ and sets the attribute.
// Returns false with an exception pending.
bool register_function(PyObject* module, PyMethodDef* def) {
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return false;
    Ref func(PyCMethod_New(def, module, modname.get(), nullptr));
    if (!func) return false;
    Ref name(PyObject_GetAttrString(func.get(), "__name__"));
    if (!name) return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        Ref exc(fetch_exception());
        corvane::fault("could not append __name__ to __all__: " + describe(exc.get()));
    }
    return PyObject_SetAttr(module, name.get(), func.get()) == 0;
}

PyObject* init_module() {
    if (g_finalized.load()) {
        PyErr_SetString(PyExc_ImportError,
                        "corvane._tessel cannot be imported again after the interpreter that "
                        "imported it was finalized: its module object died with it");
        return nullptr;
    }
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "corvane._tessel does not support sub-interpreters: it can only be "
                        "imported in the interpreter that imported it first");
        return nullptr;
    }
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    Ref module(PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
    if (!register_function(module.get(), &g_decoder_version_def)) return nullptr;
    if (!register_function(module.get(), &g_decode_frame_def)) return nullptr;
    // Py_AtExit handlers run at the very end of finalisation. Its table holds 32 of them;
    // should it be full, the import still succeeds and only the re-import check is lost.
    Py_AtExit(mark_finalized);
    if (!g_module) g_module = Py_NewRef(module.get());
    return Py_NewRef(g_module);
}

}  // namespace

PyMODINIT_FUNC PyInit__tessel(void) {
    return guarded([] { return init_module(); });
}
