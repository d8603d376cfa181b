// Barrier that keeps C++ exceptions from reaching the interpreter.
#pragma once
#include <Python.h>
#include <exception>
#include <new>

namespace skorvel {

// Called inside a catch-all: the C++ exception being handled, to be carried
// elsewhere (past a lock taken back, or out of a thread), or rethrows it when
// it is not a C++ object.
//
// That is the forced unwind with which the interpreter ends a thread at exit
// (it calls pthread_exit while the thread waits for the lock): it must pass,
// and current_exception() is empty for it. (Catching it as
// abi::__forced_unwind& would bind a reference to no object.)
[[gnu::cold]] inline std::exception_ptr caught_or_rethrow() {
    std::exception_ptr caught = std::current_exception();
    if (!caught) {
        throw;
    }
    return caught;
}

// Called inside a catch-all: sets the Python exception for the C++ exception
// being handled (std::bad_alloc as MemoryError, anything else as
// SystemError), or rethrows the forced unwind (see caught_or_rethrow).
//
// Out of line and cold, so that the guarded bodies are laid out as if they
// were not guarded.
[[gnu::noinline, gnu::cold]] inline void set_python_error_or_rethrow() {
    std::exception_ptr caught = caught_or_rethrow();
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

// Runs body(); a C++ exception becomes a Python exception and `on_error` is
// returned instead. Not noexcept: the body calls into Python, and the forced
// unwind passes through.
template <typename R, typename F>
R guarded(R on_error, F&& body) {
    try {
        return body();
    } catch (...) {
        set_python_error_or_rethrow();
    }
    return on_error;
}

}  // namespace skorvel
