/*
 * Turns the arguments of a module function into C++ values and the core's failures into Python
 * exceptions. A function first has bind_arguments sort its arguments into slots, then converts
 * each slot; a step that returns false has left an exception pending, so the caller just returns
 * null. The raise functions serve the end of the call, once the core has run. All of this uses
 * Python objects or the pending exception, so the interpreter lock must be held, except for the
 * plain text of size_text.
 */
#include "common/binding.hpp"

#include <cstdio>
#include <cstring>

namespace corvane::binding {

bool BufferView::acquire(PyObject* obj, const char* param, bool writable) {
    if (!PyObject_CheckBuffer(obj)) {
        Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
        if (!qualname) return false;
        PyErr_Format(PyExc_TypeError, "argument '%s': a bytes-like object is required, not '%U'",
                     param, qualname.get());
        return false;
    }
    // The view is asked for without PyBUF_WRITABLE and checked afterwards, so that every
    // exporter reports a read-only buffer the same way.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS) < 0) {
        // A refusal of the layout comes as BufferError or ValueError and is turned into a
        // TypeError that quotes it. Other exceptions keep their type, and name_conversion_error
        // adds the parameter name only to a plain TypeError.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError)) {
            name_conversion_error(param);
            return false;
        }
        Ref exc(PyErr_GetRaisedException());
        PyErr_Format(PyExc_TypeError, "argument '%s': a C-contiguous buffer is required (%S)",
                     param, exc.get());
        return false;
    }
    // Set before the writable check, so a view refused there is still recorded as held.
    held_ = true;
    if (writable && view_.readonly) {
        Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
        if (!qualname) return false;
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': a writable buffer is required, not a read-only '%U'", param,
                     qualname.get());
        return false;
    }
    return true;
}

// Fills bound, one slot per name in params, with borrowed references. The caller passes the slots
// as null; those still null after success are optional arguments that were not given. The first
// `positional` names may come by position, and the first `required` must be given either way.
bool bind_arguments(const char* function, std::span<const char* const> params,
                    std::size_t positional, std::size_t required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    const auto count = static_cast<Py_ssize_t>(params.size());
    if (nargs > static_cast<Py_ssize_t>(positional)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     function, static_cast<Py_ssize_t>(positional), nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GetItem(kwnames, j);
        Py_ssize_t len = 0;
        const char* name =
            key && PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
        Py_ssize_t index = -1;
        if (name) {
            // Length and bytes are both compared, so a keyword with an embedded NUL cannot match
            // on the part before it.
            for (Py_ssize_t p = 0; p < count; ++p)
                if (static_cast<std::size_t>(len) == std::strlen(params[p]) &&
                    std::memcmp(name, params[p], static_cast<std::size_t>(len)) == 0)
                    index = p;
        } else {
            // A name that has no UTF-8 form, such as one with a lone surrogate, is reported below
            // as an unexpected keyword instead of an encoding error.
            PyErr_Clear();
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                         key);
            return false;
        }
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         params[index]);
            return false;
        }
        // In the fastcall convention keyword values follow the positional ones: with nargs 3, the
        // first keyword's value is args[3].
        bound[index] = args[nargs + j];
    }
    std::string names;
    const auto needed = static_cast<Py_ssize_t>(required);
    Py_ssize_t missing = 0;
    for (Py_ssize_t p = 0; p < needed; ++p) missing += bound[p] == nullptr;
    if (missing == 0) return true;
    Py_ssize_t listed = 0;
    for (Py_ssize_t p = 0; p < needed; ++p) {
        if (bound[p]) continue;
        // Gives 'a' and 'b' for two missing names, and 'a', 'b', and 'c' for three.
        if (listed > 0) names += missing == 2 ? " and " : (listed == missing - 1 ? ", and " : ", ");
        names += "'";
        names += params[p];
        names += "'";
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional %s: %s", function, missing,
                 missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

// Puts the parameter name in front of a conversion error's text. Only an exact TypeError is
// rewritten; a subclass or another type, such as OverflowError, is raised again unchanged.
void rename_conversion_error(const char* param, Ref exc) {
    if (Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(exc.release());
        return;
    }
    Ref text(PyUnicode_FromFormat("argument '%s': %S", param, exc.get()));
    if (!text) return;
    PyErr_SetObject(PyExc_TypeError, text.get());
    // The new exception would lose the explicit cause of the old one, so it is moved over.
    // PyException_SetCause takes over the reference to cause.
    PyObject* cause = PyException_GetCause(exc.get());
    if (cause) {
        PyObject* renamed = PyErr_GetRaisedException();
        PyException_SetCause(renamed, cause);
        PyErr_SetRaisedException(renamed);
    }
}

void name_conversion_error(const char* param) {
    Ref exc(PyErr_GetRaisedException());
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return;
    }
    rename_conversion_error(param, std::move(exc));
}

bool convert_size(PyObject* obj, const char* param, std::uint64_t& out,
                  void (*on_error)(const char* param)) {
    unsigned long long value;
    if (PyLong_Check(obj)) {
        value = PyLong_AsUnsignedLongLong(obj);
    } else {
        // Accepts objects that offer __index__; PyLong_AsUnsignedLongLong itself takes only int
        // objects.
        Ref index(PyNumber_Index(obj));
        if (!index) {
            on_error(param);
            return false;
        }
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // The error value is also the valid result for 2^64 - 1, so only a pending exception tells
    // them apart. Negative and larger ints fail here, and out stays untouched.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        on_error(param);
        return false;
    }
    out = value;
    return true;
}

bool convert_side(PyObject* obj, const char* param, std::uint64_t& out) {
    // Has to come before convert_size, whose PyLong_Check would take True as 1.
    if (PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be an integer, not bool", param);
        return false;
    }
    return convert_size(obj, param, out);
}

void raise_out_of_memory(const std::string& what) {
    Ref str(PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
    if (str) PyErr_SetObject(PyExc_MemoryError, str.get());
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

void raise_decode_error(const DecodeError& error) {
    const std::string text = message(error);
    Ref str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (str) PyErr_SetObject(PyExc_ValueError, str.get());
}

void raise_system_error(const std::string& message) {
    Ref str(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (str) PyErr_SetObject(PyExc_SystemError, str.get());
}

// Looks up the exception type that corvane._tessel uses for its faults and returns a new
// reference, or null with no exception pending. On null, raise_fault falls back to SystemError,
// and raise_core_fault searches again at the next fault.
PyObject* find_fault_type() {
    // corvane._tessel is imported by the package already: taken from sys.modules, and
    // imported only where it is not there.
    Ref name(PyUnicode_FromString("corvane._tessel"));
    Ref tessel(name ? PyImport_GetModule(name.get()) : nullptr);
    // PyImport_GetModule returns null without an exception when the module is simply absent; only
    // then is the import tried.
    if (!tessel && !PyErr_Occurred()) tessel = Ref(PyImport_ImportModule("corvane._tessel"));
    Ref decode(tessel ? PyObject_GetAttrString(tessel.get(), "decode_frame") : nullptr);
    Ref empty(PyBytes_FromStringAndSize(nullptr, 0));
    Ref not_a_size(PyUnicode_FromString("width"));
    Ref one(PyLong_FromLong(1));
    if (!decode || !empty || !not_a_size || !one) {
        PyErr_Clear();
        return nullptr;
    }
    // The width is a string on purpose. Neither the result nor the exception of this call is used,
    // only what the call leaves behind for the search below.
    Ref result(PyObject_CallFunctionObjArgs(decode.get(), empty.get(), not_a_size.get(), one.get(),
                                            nullptr));
    PyErr_Clear();
    Ref subclasses(PyObject_CallMethod(PyExc_BaseException, "__subclasses__", nullptr));
    if (!subclasses || !PyList_Check(subclasses.get())) {
        PyErr_Clear();
        return nullptr;
    }
    // __subclasses__ lists direct subclasses only, so the type is found only if it derives
    // straight from BaseException. Both name and module must match.
    for (Py_ssize_t i = 0; i < PyList_Size(subclasses.get()); ++i) {
        PyObject* type = PyList_GetItem(subclasses.get(), i);  // borrowed
        Ref qualname(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
        Ref module(PyObject_GetAttrString(type, "__module__"));
        if (qualname && module && PyUnicode_Check(module.get()) &&
            PyUnicode_CompareWithASCIIString(qualname.get(), "InternalFault") == 0 &&
            PyUnicode_CompareWithASCIIString(module.get(), "corvane._tessel") == 0)
            return Py_NewRef(type);
        PyErr_Clear();
    }
    return nullptr;
}

// Writes the report to standard error before raising, so it is there even if the caller swallows
// the exception. Without `where` the source location is left out; a null type means SystemError.
void raise_fault(PyObject* type, const char* module, const std::string& message,
                 const std::source_location* where) {
    if (where)
        std::fprintf(stderr, "%s: internal fault: %s (at %s:%u in %s)\n", module, message.c_str(),
                     where->file_name(), static_cast<unsigned>(where->line()),
                     where->function_name());
    else
        std::fprintf(stderr, "%s: internal fault: %s\n", module, message.c_str());
    std::fflush(stderr);
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type ? type : PyExc_SystemError, text.get());
}

}  // namespace corvane::binding
