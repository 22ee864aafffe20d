// Helpers shared by the functions of corvane._codec: owned references, buffer views,
// argument binding and conversion, and the mapping of C++ exceptions to Python ones.
//
// Built against the stable ABI at the 3.12 level, like the rest of the module. Nothing here
// keeps state between calls: every helper works on the objects it is given, so the module
// can live in several interpreters at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>

#include "format/errors.hpp"

namespace corvane::binding {

// An owned reference, released on every path.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Thrown when an interpreter call failed and its exception is pending: the guard returns
// NULL and lets that exception through.
struct PythonErrorPending {};

// A C-contiguous view of an object's buffer, released when the view goes. Holding it keeps
// the exporter from resizing or freeing the memory (a bytearray refuses to resize while
// exported), so the bytes may be used with the interpreter lock released.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Acquires the buffer of `obj` for argument `param`. Returns false with a TypeError
    // naming the argument when `obj` has no buffer, when it is not C-contiguous, or when
    // `writable` is asked for and the buffer is read-only; any other failure of the
    // exporter (MemoryError ...) passes through unchanged.
    bool acquire(PyObject* obj, const char* param, bool writable);

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    std::span<std::uint8_t> writable_bytes() const {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Releases the interpreter lock for its lifetime, as Py_BEGIN_ALLOW_THREADS and
// Py_END_ALLOW_THREADS do around a block; the destructor takes it back on every path. Nothing
// that touches the interpreter may run while it lives.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;
    ~AllowThreads() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// What a call into the core made with the interpreter lock released ended in: its result,
// or the message of an internal fault, or an allocation failure. Nothing of it touches the
// interpreter, so it is carried out of the unlocked region and raised once the lock is back.
template <typename T>
struct Unlocked {
    std::optional<T> result;
    std::optional<std::string> fault;
    std::optional<std::source_location> where;  // of an InternalFault
    bool out_of_memory = false;
};

// Runs `work` with the interpreter lock released. Every exception stops there: a fault
// whose message cannot even be copied counts as out of memory.
template <typename Work>
auto run_unlocked(Work&& work) noexcept -> Unlocked<std::invoke_result_t<Work&>> {
    Unlocked<std::invoke_result_t<Work&>> r;
    AllowThreads unlocked;
    try {
        try {
            r.result.emplace(work());
        } catch (const std::bad_alloc&) {
            r.out_of_memory = true;
        } catch (const InternalFault& f) {
            r.fault = f.message();
            r.where = f.where();
        } catch (const std::exception& e) {
            r.fault = e.what();
        } catch (...) {
            r.fault = "unknown C++ exception";
        }
    } catch (...) {
        r.out_of_memory = true;
    }
    return r;
}

// Binds positional and keyword arguments to `params`, with the TypeError texts of a function
// defined in Python: the first `positional` of them may come by position or keyword, the rest
// by keyword only, and the first `required` (at most `positional`) must be given. Returns
// false with a TypeError set.
//
// Written by hand rather than with PyArg_ParseTupleAndKeywords or a generated binder: the
// exact TypeError texts (wording, argument counts, the order in which problems are
// reported) are part of corvane._tessel.decode_frame's contract and are checked by its
// tests, and no library binder of the stable ABI produces exactly them.
bool bind_arguments(const char* function, std::span<const char* const> params,
                    std::size_t positional, std::size_t required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// The same for a function whose parameters are all positional-or-keyword and required.
inline bool bind_arguments(const char* function, std::span<const char* const> params,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** bound) {
    return bind_arguments(function, params, params.size(), params.size(), args, nargs, kwnames,
                          bound);
}

// Gives a failed conversion's exception the argument name ("argument 'width': ...") when it
// is exactly a TypeError; any other exception passes through unchanged. Always leaves an
// exception pending.
void name_conversion_error(const char* param);

// The same for an exception already fetched (`exc`, not null); leaves an exception pending.
void rename_conversion_error(const char* param, Ref exc);

// A picture side, converted as decode_frame converts it: an int or an object with
// __index__, 0..2^64-1. Returns false with an exception pending.
// `on_error(param)` takes the pending exception of a failed conversion and leaves the one to
// raise (name_conversion_error unless the caller fetches exceptions its own way).
bool convert_size(PyObject* obj, const char* param, std::uint64_t& out,
                  void (*on_error)(const char* param) = name_conversion_error);

// A picture side for the functions of corvane._codec: convert_size, except that a bool is
// refused with a TypeError ("argument 'width': must be an integer, not bool"), as Screen
// refuses it. decode_frame takes True as 1 and keeps doing so.
bool convert_side(PyObject* obj, const char* param, std::uint64_t& out);

// Whether two byte ranges share any byte. Empty ranges share none.
inline bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.empty() || b.empty()) return false;
    // Compared as integers: relational operators on pointers into different objects are
    // unspecified.
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
    return a0 < b0 + b.size() && b0 < a0 + a.size();
}

// Raises MemoryError with `what` ("cannot allocate 6220800 bytes for a 1920x1080 picture"):
// an empty MemoryError leaves a caller guessing which of its calls was too large.
void raise_out_of_memory(const std::string& what);

// "1920x1080".
std::string size_text(std::uint64_t width, std::uint64_t height);

// Raises ValueError with the decoder's text for `error`.
void raise_decode_error(const DecodeError& error);

// Raises SystemError with `message`.
void raise_system_error(const std::string& message);

// The internal-fault exception type of corvane._tessel, which corvane._codec raises for
// the faults of its own calls too: one type for one kind of failure, which `except
// Exception` does not catch. corvane._tessel makes it the first time it needs it and keeps
// it as no attribute of the module, so it is made to exist by a call of decode_frame whose
// width fails to convert (which looks the type up and raises TypeError, with nothing on
// standard error), and then found among the subclasses of BaseException. Returns a new
// reference, or nullptr with no exception pending where corvane._tessel cannot be imported
// (an interpreter other than the first one).
PyObject* find_fault_type();

// Reports an internal fault of the core on standard error, as corvane._tessel reports its
// own ("<module>: internal fault: <message> (at <file>:<line> in <function>)"), and raises
// `type` with the message; SystemError where `type` is null.
void raise_fault(PyObject* type, const char* module, const std::string& message,
                 const std::source_location* where);

// Runs `body` and turns what it throws into a Python exception: PythonErrorPending lets the
// pending one through, std::bad_alloc goes to `on_out_of_memory()`, and an InternalFault (with
// its source location) or any other C++ exception (without one) to
// `on_fault(message, where)`; each sets the exception. The guard of every entry point of
// both modules.
template <typename Body, typename OnFault, typename OnOutOfMemory>
PyObject* guarded(Body&& body, OnFault&& on_fault, OnOutOfMemory&& on_out_of_memory) noexcept {
    try {
        try {
            return body();
        } catch (const PythonErrorPending&) {
        } catch (const std::bad_alloc&) {
            on_out_of_memory();
        } catch (const InternalFault& f) {
            on_fault(f.message(), &f.where());
        } catch (const std::exception& e) {
            on_fault(std::string(e.what()), nullptr);
        } catch (...) {
            on_fault(std::string("unknown C++ exception"), nullptr);
        }
    } catch (...) {
        // on_fault itself failed (out of memory while building the message).
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal fault");
    }
    return nullptr;
}

// The guard of corvane._codec's functions: a fault of the binding itself is a SystemError,
// and an allocation of the binding's own that fails says so (those of the core are caught,
// and named, by run_unlocked's callers).
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    return guarded(
        static_cast<Body&&>(body),
        [](const std::string& message, const std::source_location*) {
            raise_system_error(message);
        },
        [] {
            PyErr_SetString(PyExc_MemoryError, "cannot allocate memory for the call's arguments");
        });
}

}  // namespace corvane::binding
