#include "module/filter_object.hpp"
namespace skorvel {
PyObject* filter_getstate(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
PyObject* filter_setstate(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
}
