// The interpreter's own parser (PyArg_ParseTupleAndKeywords) words its errors
// differently from one version to the next; these messages are part of the
// class's behaviour and must read the same on every interpreter.
#include "common/capi/args.hpp"

#include "common/capi/compat.hpp"

namespace skorvel {

namespace {

int count_error(const Signature& sig, bool too_many, Py_ssize_t given) {
    const char* bound;
    Py_ssize_t number;
    if (sig.required == sig.total) {
        bound = "exactly";
        number = sig.total;
    } else if (too_many) {
        bound = "at most";
        number = sig.total;
    } else {
        bound = "at least";
        number = sig.required;
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.function, bound, number, number == 1 ? "" : "s", given);
    return -1;
}

constexpr Py_ssize_t kUnknown = -1;
constexpr Py_ssize_t kFailed = -2;

// The parameter that keyword `key` names, as a Python function finds it:
// identity first, then equality, which a str subclass may define itself
// (its hash plays no part, so no dictionary lookup can stand in for this).
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.total; ++i) {
        if (key == *sig.params[i]) return i;
    }
    for (Py_ssize_t i = 0; i < sig.total; ++i) {
        const int eq = PyObject_RichCompareBool(key, *sig.params[i], Py_EQ);
        if (eq < 0) return kFailed;
        if (eq > 0) return i;
    }
    return kUnknown;
}

enum class Fault { none, not_str, unknown, positional, duplicate };

int keyword_error(const Signature& sig, Fault fault, PyObject* key) {
    switch (fault) {
        case Fault::not_str:
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
            break;
        case Fault::unknown:
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, key);
            break;
        case Fault::positional:
        case Fault::duplicate:
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.function, key);
            break;
        case Fault::none:
            break;
    }
    return -1;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    for (Py_ssize_t i = 0; i < sig.total; ++i) out[i].reset();

    if (npos > sig.total) return count_error(sig, true, npos);
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyRef::borrow(PyTuple_GET_ITEM(args, i));
    if (!has_kw) return npos < sig.required ? count_error(sig, false, npos) : 0;

    // A snapshot of the keywords: a key's __eq__ may change the dictionary.
    PyRef items = PyRef::steal(PyDict_Items(kwargs));
    if (!items) return -1;
    PyRef value_of[kMaxParams];
    Fault fault = Fault::none;
    PyRef fault_key;  // the first keyword, in the caller's order, that binds to nothing new
    const Py_ssize_t nkw = PyList_GET_SIZE(items.get());
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* pair = PyList_GET_ITEM(items.get(), k);
        PyRef key = PyRef::borrow(PyTuple_GET_ITEM(pair, 0));
        PyRef value = PyRef::borrow(PyTuple_GET_ITEM(pair, 1));
        Fault here = Fault::none;
        if (!PyUnicode_Check(key.get())) {
            here = Fault::not_str;
        } else {
            const Py_ssize_t idx = parameter_index(sig, key.get());
            if (idx == kFailed) return -1;
            if (idx == kUnknown) {
                here = Fault::unknown;
            } else if (idx < npos) {
                here = Fault::positional;
            } else if (value_of[idx]) {
                here = Fault::duplicate;
            } else {
                value_of[idx] = std::move(value);
            }
        }
        if (here != Fault::none && fault == Fault::none) {
            fault = here;
            fault_key = std::move(key);
        }
    }
    for (Py_ssize_t i = npos; i < sig.total; ++i) {
        if (value_of[i]) {
            out[i] = std::move(value_of[i]);
        } else if (i < sig.required) {
            return count_error(sig, false, i);
        }
    }
    if (fault != Fault::none) return keyword_error(sig, fault, fault_key.get());
    return 0;
}

}  // namespace skorvel
