// The gazetteer file as Python sees it: the writer, Gazetteer.open and the
// methods only a gazetteer file has (file_binding.cpp).
#pragma once
#include <Python.h>

namespace skorvel {
namespace scanner {

// skorvel_scanner.write_gazetteer_file(path, inputs, meta, error_rate, threads=1) -> dict
PyObject* write_gazetteer_file(PyObject* module, PyObject* args, PyObject* kwargs);
// Gazetteer.open(path, verify=False)
PyObject* gazetteer_open(PyObject* cls, PyObject* args, PyObject* kwargs);
// skorvel_scanner._open_file(path, build_id): the pickle's reconstructor.
PyObject* open_same_build(PyObject* module, PyObject* args);

PyObject* gazetteer_rows(PyObject* self, PyObject* key);
PyObject* gazetteer_rows_many(PyObject* self, PyObject* keys);
PyObject* gazetteer_verify(PyObject* self, PyObject* unused);
PyObject* gazetteer_file_reduce(PyObject* self);
PyObject* gazetteer_get_path(PyObject* self, void*);
PyObject* gazetteer_get_meta(PyObject* self, void*);

// ValueError: the gazetteer file is read-only; always null.
PyObject* refuse_read_only(PyObject* self, const char* method);

}  // namespace scanner
}  // namespace skorvel
