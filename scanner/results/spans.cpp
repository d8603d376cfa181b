// _spans: the package's Span tuples of one scan's hits, made here. In Python
// each one cost a 6-tuple, a call of tuple.__new__ and its argument tuple,
// as much as the scan of a short text that holds a few.
#include <Python.h>

#include "common/capi/guard.hpp"
#include "common/capi/pyref.hpp"

namespace skorvel {
namespace scanner {

namespace {

// A tuple subclass that adds no field and no __dict__ (which 3.12 and newer
// keep before the object, its size unchanged): made as a tuple is, by
// tp_alloc.
bool plain_tuple_type(PyTypeObject* t) {
    return PyType_IsSubtype(t, &PyTuple_Type) && t->tp_basicsize == PyTuple_Type.tp_basicsize &&
           t->tp_itemsize == PyTuple_Type.tp_itemsize && t->tp_dictoffset == 0;
}

PyObject* spans_of(PyTypeObject* type, PyObject* text, PyObject* hits, PyObject* entries) {
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    // By index, each hit held: the look-ups below may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hits); ++i) {
        PyRef hit = PyRef::borrow(PyList_GET_ITEM(hits, i));
        if (!PyTuple_Check(hit.get()) || PyTuple_GET_SIZE(hit.get()) != 5) {
            PyErr_SetString(PyExc_TypeError, "hits must be the 5-tuples of scan(positions=True)");
            return nullptr;
        }
        PyObject* key = PyTuple_GET_ITEM(hit.get(), 0);
        PyObject* first = PyTuple_GET_ITEM(hit.get(), 3);
        PyObject* end = PyTuple_GET_ITEM(hit.get(), 4);
        const Py_ssize_t from = PyLong_AsSsize_t(first);
        if (from == -1 && PyErr_Occurred()) return nullptr;
        const Py_ssize_t to = PyLong_AsSsize_t(end);
        if (to == -1 && PyErr_Occurred()) return nullptr;
        PyRef piece = PyRef::steal(PyUnicode_CheckExact(text) ? PyUnicode_Substring(text, from, to)
                                                              : PySequence_GetSlice(text, from, to));
        if (!piece) return nullptr;
        PyRef found = PyRef::steal(PyObject_GetItem(entries, key));
        if (!found) return nullptr;
        PyRef list = PyRef::steal(PySequence_Fast(found.get(), "entries must be lists"));
        if (!list) return nullptr;
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(list.get()); ++k) {
            PyObject* entry = PySequence_Fast_GET_ITEM(list.get(), k);
            if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) {
                PyErr_SetString(PyExc_TypeError, "an entry must be a (name, payload) tuple");
                return nullptr;
            }
            PyRef span = PyRef::steal(type->tp_alloc(type, 6));
            if (!span) return nullptr;
            PyObject* items[6] = {first, end, piece.get(), PyTuple_GET_ITEM(entry, 0),
                                  PyTuple_GET_ITEM(entry, 1), key};
            for (int j = 0; j < 6; ++j) {
                Py_INCREF(items[j]);
                PyTuple_SET_ITEM(span.get(), j, items[j]);
            }
            if (PyList_Append(out.get(), span.get()) < 0) return nullptr;
        }
    }
    return out.release();
}

}  // namespace

PyObject* make_spans(PyObject* /*module*/, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* type = nullptr;
        PyObject* text = nullptr;
        PyObject* hits = nullptr;
        PyObject* entries = nullptr;
        if (!PyArg_ParseTuple(args, "O!UO!O:_spans", &PyType_Type, &type, &text, &PyList_Type, &hits,
                              &entries)) {
            return nullptr;
        }
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
        if (!plain_tuple_type(t)) {
            PyErr_Format(PyExc_TypeError, "span type must be a tuple subclass without fields, not %.200s",
                         t->tp_name);
            return nullptr;
        }
        PyRef keep[4] = {PyRef::borrow(type), PyRef::borrow(text), PyRef::borrow(hits),
                         PyRef::borrow(entries)};
        return spans_of(t, text, hits, entries);
    });
}

}  // namespace scanner
}  // namespace skorvel
