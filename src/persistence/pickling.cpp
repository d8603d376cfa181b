// __getstate__ and __setstate__: the state dictionary that pickle and copy
// carry between a filter and its re-creation.
#include "module/filter_object.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"

namespace skorvel {

namespace {

// The field objects themselves go into the state, not copies.
int put(PyObject* dict, PyObject* key, PyObject* value) {
    return PyDict_SetItem(dict, key, value != nullptr ? value : Py_None);
}

int put_new(PyObject* dict, PyObject* key, PyObject* new_value) {
    PyRef value = PyRef::steal(new_value);
    if (!value) return -1;
    return PyDict_SetItem(dict, key, value.get());
}

}  // namespace

PyObject* filter_getstate(PyObject* self, PyObject*) {
    FilterObject* f = as_filter(self);
    PyRef state = PyRef::steal(PyDict_New());
    if (!state) return nullptr;
    PyObject* d = state.get();
    // Through the class table, so that a subclass's _bf_to_bytes is honoured.
    if (put_new(d, names.key_bf_bytes, f->table->bf_to_bytes(f)) < 0) return nullptr;
    // Each field is read at its own step: the override above may have changed them.
    if (put_new(d, names.key_size, PyLong_FromLong(f->size)) < 0) return nullptr;
    if (put_new(d, names.key_error_rate, PyFloat_FromDouble(f->error_rate)) < 0) return nullptr;
    if (put(d, names.key_window, f->sliding_window_max_size) < 0) return nullptr;
    if (put(d, names.key_use_in_memory_set, f->use_in_memory_set) < 0) return nullptr;
    if (put(d, names.key_in_memory_set, f->in_memory_set) < 0) return nullptr;
    return state.release();
}

PyObject* filter_setstate(PyObject* self, PyObject* state) {
    // Ordinary lookup: a subclass's or an instance's _set_state is used.
    PyRef set_state = PyRef::steal(PyObject_GetAttr(self, names.set_state));
    if (!set_state) return nullptr;
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return nullptr;
    }
    PyRef kwargs = PyRef::steal(
        PyDict_CheckExact(state)
            ? PyDict_Copy(state)
            : PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), state,
                                           nullptr));
    if (!kwargs) return nullptr;
    PyRef result = PyRef::steal(PyObject_Call(set_state.get(), names.empty_tuple, kwargs.get()));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace skorvel
