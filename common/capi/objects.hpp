// Small readings of Python objects that several subsystems share.
#pragma once
#include <Python.h>
#include <cstddef>

namespace skorvel {

// The bytes of a bytes or bytearray object (what an `encode` may return);
// -1 with TypeError "expected bytes, X found" for anything else. The view is
// valid while the object lives and runs no Python code in between.
inline int bytes_like_view(PyObject* o, const char** data, std::size_t* len) {
    if (PyBytes_Check(o)) {
        *data = PyBytes_AS_STRING(o);
        *len = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
        return 0;
    }
    if (PyByteArray_Check(o)) {
        *data = PyByteArray_AS_STRING(o);
        *len = static_cast<std::size_t>(PyByteArray_GET_SIZE(o));
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
    return -1;
}

// The truth of a rich comparison's result: True, False and None are read
// directly, anything else through its truth value. 1, 0, or -1 with an
// exception set.
inline int comparison_truth(PyObject* result) {
    if (result == Py_True) return 1;
    if (result == Py_False || result == Py_None) return 0;
    return PyObject_IsTrue(result);
}

}  // namespace skorvel
