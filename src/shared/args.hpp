// Binding of positional and keyword arguments like a Python function's
// parameters, with the messages callers of this class rely on.
#pragma once
#include <Python.h>

namespace skorvel {

struct Signature {
    const char* function;      // name used in messages, e.g. "__init__"
    const char* const* names;  // parameter names, in order
    Py_ssize_t required;       // leading parameters without default
    Py_ssize_t total;          // number of parameters
};

// Fills out[0..total) with borrowed references (null for an omitted optional
// parameter). Returns 0, or -1 with TypeError set.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                   PyObject** out) noexcept;

}  // namespace skorvel
