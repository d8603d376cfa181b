// Barrier that keeps C++ exceptions from reaching the interpreter.
#pragma once
#include <Python.h>
#include <cxxabi.h>
#include <exception>
#include <new>

namespace skorvel {

// Runs body(); a C++ exception becomes a Python exception and `on_error` is
// returned instead. std::bad_alloc is reported as MemoryError.
//
// The forced unwind with which the interpreter ends a thread at exit (it
// calls pthread_exit while the thread waits for the lock) must pass: it is
// rethrown, and this is not noexcept, since the body calls into Python.
template <typename R, typename F>
R guarded(R on_error, F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return on_error;
}

}  // namespace skorvel
