/*
 * Matches a call's positional and keyword arguments to a Signature, leaving an owned reference in
 * each output slot that received a value. bind_arguments fills slots from the tuple first, then
 * looks up the remaining parameter names in the keyword dictionary and counts the matches. Only a
 * shortfall in that count leads to a walk over the dictionary, to find which keyword the TypeError
 * should name.
 */
#include "shared/args.hpp"

#include "shared/compat.hpp"

namespace skorvel {

namespace {

int count_error(const Signature& sig, bool too_many, Py_ssize_t given) noexcept {
    const char* bound;
    Py_ssize_t number;
    // Without optional parameters too_many makes no difference: with 6 required of 6, both 5 and 7
    // given read "takes exactly 6".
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

// Index of the parameter named `key`, or -1 (and -2 with an exception set).
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) noexcept {
    for (Py_ssize_t i = 0; i < sig.total; ++i) {
        const int eq = PyUnicode_CompareWithASCIIString(key, sig.names[i]);
        if (eq == 0) return i;
    }
    return PyErr_Occurred() ? -2 : -1;
}

// Reports the first keyword that binds to nothing new.
int extra_keyword_error(const Signature& sig, PyObject* kwargs,
                        Py_ssize_t npos) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         sig.function);
            return -1;
        }
        const Py_ssize_t idx = parameter_index(sig, key);
        if (idx == -2) return -1;
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, key);
            return -1;
        }
        // Slots below npos were filled from the tuple, so this keyword names a parameter that
        // already has a value.
        if (idx < npos) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         sig.function, key);
            return -1;
        }
    }
    PyErr_Format(PyExc_TypeError, "%.200s() received an invalid keyword argument",
                 sig.function);
    return -1;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out) noexcept {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    // Clears leftovers, so that an omitted optional parameter reads as empty.
    for (Py_ssize_t i = 0; i < sig.total; ++i) out[i].reset();

    if (npos > sig.total) return count_error(sig, true, npos);
    if (!has_kw) {
        if (npos < sig.required) return count_error(sig, false, npos);
        for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyRef::borrow(PyTuple_GET_ITEM(args, i));
        return 0;
    }

    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyRef::borrow(PyTuple_GET_ITEM(args, i));
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = npos; i < sig.total; ++i) {
        PyRef value = PyRef::borrow(PyDict_GetItemString(kwargs, sig.names[i]));
        if (value) {
            out[i] = std::move(value);
            ++matched;
        } else if (i < sig.required) {
            // The index doubles as the given count: with 6 required, 2 positional and only the
            // sixth by keyword, the message says 2 given.
            return count_error(sig, false, i);
        }
    }
    // The loop skips positional slots, so a keyword repeating one stays unmatched: 1 positional
    // plus all 6 names matches 5 of 6.
    if (matched < PyDict_GET_SIZE(kwargs)) return extra_keyword_error(sig, kwargs, npos);
    return 0;
}

}  // namespace skorvel
