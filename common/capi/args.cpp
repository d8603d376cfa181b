// The interpreter's own parser (PyArg_ParseTupleAndKeywords) words its errors
// differently from one version to the next; these messages are part of the
// class's behaviour and must read the same on every interpreter.
#include "common/capi/args.hpp"

#include "common/capi/compat.hpp"

namespace skorvel {

namespace {

Py_ssize_t positional_of(const Signature& sig) noexcept {
    return sig.positional < 0 ? sig.total : sig.positional;
}

int count_error(const Signature& sig, bool too_many, Py_ssize_t given) {
    const char* bound;
    Py_ssize_t number;
    const Py_ssize_t positional = positional_of(sig);
    if (sig.required == positional) {
        bound = "exactly";
        number = positional;
    } else if (too_many) {
        bound = "at most";
        number = positional;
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

// A bound value: owned (PyRef) where Python code could drop the caller's
// last reference meanwhile, borrowed (PyObject*) where the caller keeps it.
inline void bind_to(PyRef& slot, PyObject* value) { slot = PyRef::borrow(value); }
inline void bind_to(PyObject*& slot, PyObject* value) noexcept { slot = value; }
inline void clear(PyRef& slot) { slot.reset(); }
inline void clear(PyObject*& slot) noexcept { slot = nullptr; }
inline bool bound(const PyRef& slot) noexcept { return static_cast<bool>(slot); }
inline bool bound(PyObject* slot) noexcept { return slot != nullptr; }
inline PyObject* object_of(const PyRef& slot) noexcept { return slot.get(); }
inline PyObject* object_of(PyObject* slot) noexcept { return slot; }

// Binds the keywords key(k), value(k) for k in [0, nkw) after `npos`
// positional values, then checks that every required parameter has one.
template <typename Slot, typename Key, typename Value>
int bind_keywords(const Signature& sig, Py_ssize_t npos, Py_ssize_t nkw, Key&& key_at,
                  Value&& value_at, Slot* out) {
    Slot value_of[kMaxParams] = {};
    Fault fault = Fault::none;
    Slot fault_key{};  // the first keyword, in the caller's order, that binds to nothing new
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = key_at(k);
        Fault here = Fault::none;
        if (!PyUnicode_Check(key)) {
            here = Fault::not_str;
        } else {
            const Py_ssize_t idx = parameter_index(sig, key);
            if (idx == kFailed) return -1;
            if (idx == kUnknown) {
                here = Fault::unknown;
            } else if (idx < npos) {
                here = Fault::positional;
            } else if (bound(value_of[idx])) {
                here = Fault::duplicate;
            } else {
                bind_to(value_of[idx], value_at(k));
            }
        }
        if (here != Fault::none && fault == Fault::none) {
            fault = here;
            bind_to(fault_key, key);
        }
    }
    for (Py_ssize_t i = npos; i < sig.total; ++i) {
        if (bound(value_of[i])) {
            out[i] = std::move(value_of[i]);
        } else if (i < sig.required) {
            return count_error(sig, false, i);
        }
    }
    if (fault != Fault::none) return keyword_error(sig, fault, object_of(fault_key));
    return 0;
}

// The positional values into out[0..nargs); -1 with TypeError when too many.
template <typename Slot>
int bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, Slot* out) {
    for (Py_ssize_t i = 0; i < sig.total; ++i) clear(out[i]);
    if (nargs > positional_of(sig)) return count_error(sig, true, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bind_to(out[i], args[i]);
    return 0;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyRef* out) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0;
    if (bind_positional(sig, PySequence_Fast_ITEMS(args), npos, out) < 0) return -1;
    if (!has_kw) return npos < sig.required ? count_error(sig, false, npos) : 0;
    // A snapshot of the keywords: a key's __eq__ may change the dictionary.
    PyRef items = PyRef::steal(PyDict_Items(kwargs));
    if (!items) return -1;
    PyObject* list = items.get();
    return bind_keywords(
        sig, npos, PyList_GET_SIZE(list),
        [list](Py_ssize_t k) { return PyTuple_GET_ITEM(PyList_GET_ITEM(list, k), 0); },
        [list](Py_ssize_t k) { return PyTuple_GET_ITEM(PyList_GET_ITEM(list, k), 1); }, out);
}

int bind_fast_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** out) {
    if (bind_positional(sig, args, nargs, out) < 0) return -1;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) return nargs < sig.required ? count_error(sig, false, nargs) : 0;
    // The caller's array and names tuple stay as they are, and hold their
    // objects, for the whole call: bound borrowed.
    return bind_keywords(
        sig, nargs, nkw, [kwnames](Py_ssize_t k) { return PyTuple_GET_ITEM(kwnames, k); },
        [args, nargs](Py_ssize_t k) { return args[nargs + k]; }, out);
}

}  // namespace skorvel
