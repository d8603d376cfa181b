#include "module/filter_object.hpp"
namespace skorvel {
PyObject* filter_add_from_iterator(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
PyObject* filter_add_from_coroutine(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
int ready_feeder_type() noexcept { return 0; }
}
