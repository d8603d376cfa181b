// Binding of positional and keyword arguments like a Python function's
// parameters, with the messages callers of this class rely on.
#pragma once
#include <Python.h>

#include "common/capi/pyref.hpp"

namespace skorvel {

struct Signature {
    const char* function;             // name used in messages, e.g. "__init__"
    PyObject* const* const* params;   // the interned parameter names, in order
    Py_ssize_t required;              // leading parameters without default
    Py_ssize_t total;                 // number of parameters, at most kMaxParams
};

constexpr Py_ssize_t kMaxParams = 8;

// Fills out[0..total) with the bound values (empty for an omitted optional
// parameter). They are owned: Python code that runs while the call binds or
// converts (a keyword's __eq__, an __int__) may empty the caller's keyword
// dictionary. Returns 0, or -1 with TypeError (or the error of a keyword's
// comparison, or MemoryError) set.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out);

}  // namespace skorvel
