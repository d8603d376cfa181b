// The SkorvelBloomFilter class: allocation, garbage-collector support,
// destruction, properties and the method table.
#include "module/filter_object.hpp"

#include "common/capi/compat.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/type_slots.hpp"

namespace skorvel {

namespace {

PyObject* filter_new(PyTypeObject* type, PyObject*, PyObject*) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // Lets the interpreter raise its usual "can't instantiate" TypeError.
        return PyBaseObject_Type.tp_new(type, names.empty_tuple, nullptr);
    }
    PyObject* self = type->tp_alloc(type, 0);  // zero-filled and tracked
    if (self == nullptr) return nullptr;
    FilterObject* f = as_filter(self);
    f->table = &filter_table;
    f->use_in_memory_set = Py_None;
    f->in_memory_set = Py_None;
    f->sliding_window_max_size = Py_None;
    Py_INCREF(Py_None);
    Py_INCREF(Py_None);
    Py_INCREF(Py_None);
    return self;
}

int filter_traverse(PyObject* self, visitproc visit, void* arg) {
    FilterObject* f = as_filter(self);
    Py_VISIT(f->use_in_memory_set);
    Py_VISIT(f->in_memory_set);
    Py_VISIT(f->sliding_window_max_size);
    return 0;
}

int filter_clear(PyObject* self) {
    FilterObject* f = as_filter(self);
    replace_field(f->use_in_memory_set, Py_None);
    replace_field(f->in_memory_set, Py_None);
    replace_field(f->sliding_window_max_size, Py_None);
    return 0;
}

// The class itself has no finalizer; a Python subclass's __del__ has already
// run (and a resurrection stopped the destruction) in the host's subclass
// deallocator, which calls this one only afterwards.
void filter_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Filters may hold each other in a long chain.
    SKORVEL_TRASHCAN_BEGIN(self, filter_dealloc)
    FilterObject* f = as_filter(self);
    Py_CLEAR(f->use_in_memory_set);
    Py_CLEAR(f->in_memory_set);
    Py_CLEAR(f->sliding_window_max_size);
    f->bloom_filter.release();
    Py_TYPE(self)->tp_free(self);
    SKORVEL_TRASHCAN_END(self)
}

// The three properties: the stored object itself, no conversion; deleting
// stores None.
template <PyObject* FilterObject::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* value = as_filter(self)->*Field;
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    return value;
}

template <PyObject* FilterObject::*Field>
int set_field(PyObject* self, PyObject* value, void*) {
    replace_field(as_filter(self)->*Field, value != nullptr ? value : Py_None);
    return 0;
}

#define SKORVEL_PROPERTY(name)                                                            \
    {const_cast<char*>(#name), get_field<&FilterObject::name>,                            \
     set_field<&FilterObject::name>, nullptr, nullptr}

PyGetSetDef filter_getset[] = {
    SKORVEL_PROPERTY(use_in_memory_set),
    SKORVEL_PROPERTY(in_memory_set),
    SKORVEL_PROPERTY(sliding_window_max_size),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef SKORVEL_PROPERTY

PyMethodDef filter_methods[] = {
    {"__getstate__", filter_getstate, METH_NOARGS, nullptr},
    {"__setstate__", filter_setstate, METH_O, nullptr},
    {"_set_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(filter_set_state)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_bf_to_bytes", filter_bf_to_bytes, METH_NOARGS, nullptr},
    {"add_from_coroutine", filter_add_from_coroutine, METH_NOARGS, nullptr},
    {"add_from_iterator", filter_add_from_iterator, METH_O, nullptr},
    {"add", filter_add, METH_O, nullptr},
    {"find_all", filter_find_all, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slot layout differs between interpreter versions, so only the header is
// given here and the slots are filled in by name below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FilterType = {PyVarObject_HEAD_INIT(nullptr, 0) "skorvel.SkorvelBloomFilter"};
#pragma GCC diagnostic pop

int ready_filter_type() {
    TypeSlots slots;
    slots.basicsize = sizeof(FilterObject);
    slots.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    slots.new_object = filter_new;
    slots.init = filter_init;
    slots.dealloc = filter_dealloc;
    slots.traverse = filter_traverse;
    slots.clear = filter_clear;
    slots.methods = filter_methods;
    slots.getset = filter_getset;
    return ready_type(FilterType, slots);
}

}  // namespace skorvel
