#include "module/filter_object.hpp"
namespace skorvel {
PyObject* filter_find_all(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "find_all"); return nullptr; }
}
