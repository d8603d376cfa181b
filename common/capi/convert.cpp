/*
 * Turns Python objects into C int, double and size_t values under fixed rules. The two integer
 * conversions first get a Python int from integral and then apply their own range; to_double does
 * the same job through the float slot. Each writes its output only on success and otherwise
 * returns -1 with an exception set.
 */
#include "common/capi/convert.hpp"

#include <climits>

#include "common/capi/pyref.hpp"

namespace skorvel {

namespace {

// An int for `obj`: itself when it is one, otherwise the result of its
// type's __int__ (a strict int subclass is accepted with a DeprecationWarning).
PyRef integral(PyObject* obj) {
    // Subclasses are taken as they are, without calling their __int__; True therefore converts to
    // 1.
    if (PyLong_Check(obj)) return PyRef::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // A str has no such slot and ends here, while a float has one: 3.7 becomes 3.
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return PyRef();
    }
    PyRef result = PyRef::steal(nb->nb_int(obj));
    // Covers two outcomes: an empty result, whose exception is already set, and an exact int,
    // which needs no further check.
    if (!result || PyLong_CheckExact(result.get())) return result;
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int",
                     "int", Py_TYPE(result.get())->tp_name);
        return PyRef();
    }
    // Negative when the warning filters turn the warning into an exception; the converted value is
    // then dropped.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return "
                         "an instance of a strict subclass of int is deprecated, and may "
                         "be removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
        return PyRef();
    }
    return result;
}

}  // namespace

int to_int32(PyObject* obj, int* out) {
    PyRef value = integral(obj);
    if (!value) return -1;
    const long v = PyLong_AsLong(value.get());
    // -1 is also a legitimate value, so only a pending exception tells failure apart.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Where long has 64 bits, 2147483648 gets through PyLong_AsLong and is stopped here.
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int to_double(PyObject* obj, double* out) {
    // A float subclass is read directly, so its own __float__ is not called.
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return 0;
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_float == nullptr) {
        PyErr_Format(PyExc_TypeError, "must be real number, not %.50s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    PyRef result = PyRef::steal(nb->nb_float(obj));
    if (!result) return -1;
    if (!PyFloat_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "%.50s.__float__ returned non-float (type %.50s)",
                     Py_TYPE(obj)->tp_name, Py_TYPE(result.get())->tp_name);
        return -1;
    }
    *out = PyFloat_AS_DOUBLE(result.get());
    return 0;
}

int to_size_t(PyObject* obj, std::size_t* out) {
    PyRef value = integral(obj);
    if (!value) return -1;
    int overflow = 0;
    // Used to find the sign without raising: -5 shows in the value, -2**70 as overflow -1. A large
    // positive number gives overflow 1 and goes on to the unsigned conversion.
    const long small = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (small == -1 && overflow == 0 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return -1;
    }
    const unsigned long v = PyLong_AsUnsignedLong(value.get());
    // With a 64-bit long, 2**64-1 equals this marker but sets no error and is accepted; 2**64
    // raises OverflowError.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    *out = static_cast<std::size_t>(v);
    return 0;
}

}  // namespace skorvel
