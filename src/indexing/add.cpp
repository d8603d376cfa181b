#include "module/filter_object.hpp"
namespace skorvel {
PyObject* filter_add(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "add"); return nullptr; }
}
