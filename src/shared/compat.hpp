// What newer interpreter headers provide and older ones lack.
#pragma once
#include <Python.h>

#ifndef PyDict_GET_SIZE
#define PyDict_GET_SIZE(d) (reinterpret_cast<PyDictObject*>(d)->ma_used)
#endif

#ifndef PySet_CheckExact
#define PySet_CheckExact(o) (Py_TYPE(o) == &PySet_Type)
#endif
