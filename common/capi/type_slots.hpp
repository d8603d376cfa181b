// The slots of the project's static types, set in one place. A type object
// is declared with its name only (the slot layout differs between
// interpreter versions), then filled in by name here and readied once.
#pragma once
#include <Python.h>

namespace skorvel {

// The slots a type sets; those left at zero keep the interpreter's default.
struct TypeSlots {
    Py_ssize_t basicsize = 0;
    unsigned long flags = Py_TPFLAGS_DEFAULT;
    const char* doc = nullptr;
    newfunc new_object = nullptr;
    initproc init = nullptr;
    destructor dealloc = nullptr;
    reprfunc repr = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    Py_ssize_t weaklistoffset = 0;
    getiterfunc iter = nullptr;
    iternextfunc iternext = nullptr;
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
};

// Fills `type` from `slots` and readies it, unless it is ready already.
// 0, or -1 with an exception set.
inline int ready_type(PyTypeObject& type, const TypeSlots& slots) {
    if (type.tp_flags & Py_TPFLAGS_READY) return 0;
    type.tp_basicsize = slots.basicsize;
    type.tp_flags = slots.flags;
    type.tp_doc = slots.doc;
    type.tp_new = slots.new_object;
    type.tp_init = slots.init;
    type.tp_dealloc = slots.dealloc;
    type.tp_repr = slots.repr;
    type.tp_traverse = slots.traverse;
    type.tp_clear = slots.clear;
    type.tp_weaklistoffset = slots.weaklistoffset;
    type.tp_iter = slots.iter;
    type.tp_iternext = slots.iternext;
    type.tp_methods = slots.methods;
    type.tp_getset = slots.getset;
    return PyType_Ready(&type);
}

}  // namespace skorvel
