// Owning reference to a PyObject: the one place reference counts are managed.
//
// Releasing a reference can run arbitrary Python code (a __del__, a garbage
// collection), and Python code can end the thread with a forced unwind when
// the interpreter finalises. So nothing here that may release is noexcept,
// and a reference unwound without the interpreter's lock is left alone.
#pragma once
#include <Python.h>
#include <utility>

#include "common/capi/compat.hpp"

namespace skorvel {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null, as returned by a failing API call).
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }

    PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef& operator=(PyRef other) {
        std::swap(obj_, other.obj_);
        return *this;
    }
    // A forced unwind (the interpreter ending this thread while it waited for
    // the lock) runs destructors without the lock: the reference is leaked
    // then, the process being about to exit.
    ~PyRef() noexcept(false) {
        if (obj_ != nullptr && holds_interpreter_lock()) Py_DECREF(obj_);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset() {
        PyObject* o = obj_;
        obj_ = nullptr;
        Py_XDECREF(o);
    }

private:
    explicit PyRef(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Replaces an owned field: the new value is stored first and the old one
// released afterwards, because releasing can run arbitrary Python code that
// may look at the field again.
inline void replace_field(PyObject*& field, PyObject* new_value) {
    Py_INCREF(new_value);
    PyObject* old = field;
    field = new_value;
    Py_XDECREF(old);
}

// Same, taking over a new reference.
inline void replace_field_steal(PyObject*& field, PyObject* new_ref) {
    PyObject* old = field;
    field = new_ref;
    Py_XDECREF(old);
}

// Takes the object out of an owned field, which holds `new_ref` from then on.
// Lets a caller install several fields before releasing any old value.
inline PyRef exchange_field(PyObject*& field, PyObject* new_ref) noexcept {
    PyRef old = PyRef::steal(field);
    field = new_ref;
    return old;
}

}  // namespace skorvel
