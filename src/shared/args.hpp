// Binding of positional and keyword arguments like a Python function's
// parameters, with the messages callers of this class rely on.
#pragma once
#include <Python.h>

#include "shared/pyref.hpp"

namespace skorvel {

struct Signature {
    const char* function;      // name used in messages, e.g. "__init__"
    const char* const* names;  // parameter names, in order
    Py_ssize_t required;       // leading parameters without default
    Py_ssize_t total;          // number of parameters
};

// Fills out[0..total) with the bound values (empty for an omitted optional
// parameter). They are owned: Python code that runs while the call binds or
// converts (a keyword's __eq__, an __int__) may empty the caller's keyword
// dictionary. Returns 0, or -1 with TypeError set.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out) noexcept;

}  // namespace skorvel
