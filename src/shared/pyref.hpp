// Owning reference to a PyObject: the one place reference counts are managed.
#pragma once
#include <Python.h>
#include <utility>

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
    PyRef& operator=(PyRef other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset() noexcept {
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
inline void replace_field(PyObject*& field, PyObject* new_value) noexcept {
    Py_INCREF(new_value);
    PyObject* old = field;
    field = new_value;
    Py_XDECREF(old);
}

// Same, taking over a new reference.
inline void replace_field_steal(PyObject*& field, PyObject* new_ref) noexcept {
    PyObject* old = field;
    field = new_ref;
    Py_XDECREF(old);
}

}  // namespace skorvel
