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
    // Parameters that may be given by position; those after are keyword-only.
    // -1: all of them.
    Py_ssize_t positional = -1;
};

constexpr Py_ssize_t kMaxParams = 8;

// Fills out[0..total) with the bound values (empty for an omitted optional
// parameter). They are owned: Python code that runs while the call binds or
// converts (a keyword's __eq__, an __int__) may empty the caller's keyword
// dictionary. Returns 0, or -1 with TypeError (or the error of a keyword's
// comparison, or MemoryError) set.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out);

// The same for the fast calling convention: `nargs` positional values in
// args[0..nargs), then one per name of `kwnames` (a tuple, or null). The
// values are borrowed: the caller's array holds them for the whole call.
int bind_fast_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** out);

// bind_fast_arguments, inline for a plain call (enough positional values,
// each keyword a parameter's own interned name, given once): binding is
// then a good part of a short call's cost. Anything else goes to the full
// binder, for its checks and messages.
inline int bind_plain_or_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, PyObject** out) {
    const Py_ssize_t positional = sig.positional < 0 ? sig.total : sig.positional;
    if (nargs < sig.required || nargs > positional) {
        return bind_fast_arguments(sig, args, nargs, kwnames, out);
    }
    for (Py_ssize_t i = 0; i < sig.total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = nargs;
        while (i < sig.total && *sig.params[i] != name) ++i;
        if (i == sig.total || out[i] != nullptr) return bind_fast_arguments(sig, args, nargs, kwnames, out);
        out[i] = args[nargs + k];
    }
    return 0;
}

}  // namespace skorvel
