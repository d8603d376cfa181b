#include "module/filter_object.hpp"
namespace skorvel {
PyObject* filter_bf_to_bytes(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
PyObject* filter_set_state(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
void table_set_state(FilterObject*, PyObject*, int, double, std::size_t, PyObject*, PyObject*) {}
PyObject* table_bf_to_bytes(FilterObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
}
