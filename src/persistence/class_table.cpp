// The class table: the entries through which native code reaches the two
// overridable operations, each applying the override rule before the
// built-in work.
#include <cstdint>

#include "persistence/persistence.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"

namespace skorvel {

const FilterTable filter_table = {table_set_state, table_bf_to_bytes};

namespace {

bool may_override(PyTypeObject* type) {
    return (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) != 0 ||
           type->tp_dictoffset != 0;
}

bool is_own_method(PyObject* found, PyCFunction own) {
    return PyCFunction_Check(found) && PyCFunction_GET_FUNCTION(found) == own;
}

PyCFunction own_bf_to_bytes() { return filter_bf_to_bytes; }

PyCFunction own_set_state() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(filter_set_state));
}

// Why a cache: the override rule is an attribute lookup by name on every
// call of a table entry, and pickling many filters of a Python subclass
// would pay it on every __getstate__, although the answer almost never
// changes. So each entry remembers, process-wide, its last lookup that found
// no override, and skips the lookup while that outcome cannot have changed.
//
// What it reads of the interpreter's internals:
// - the class's version tag (tp_version_tag, valid while
//   Py_TPFLAGS_VALID_VERSION_TAG is set), which the interpreter renews
//   whenever the class or any of its bases is modified, and which
//   _PyType_Lookup assigns when the class has none yet;
// - _PyType_Lookup itself, to see that the name resolves in the class to this
//   module's own method descriptor (a non-data descriptor written in C, so
//   only an instance attribute could shadow it);
// - up to 3.11, the instance dictionary's version tag (ma_version_tag,
//   PEP 509; 0 for an instance without a dictionary), which changes on every
//   change of that dictionary.
//
// A lookup is remembered only when its outcome is fixed by these: generic
// attribute access, the name resolving to the own descriptor, and the tags
// the same before and after the lookup (the lookup may run Python code).
//
// From 3.12 on, dictionary version tags are deprecated and may not change
// with every write, and dictionaries may be managed inline: there an instance
// with a dictionary is never remembered, so only dictionary-less instances
// (__slots__ subclasses) skip the lookup, and a tag of 0, which newer
// interpreters use for an invalidated class tag, never matches. Any doubt
// means a fresh lookup, so the outcome is always that of one.
class OverrideCache {
public:
    bool hit(PyObject* self) const {
        PyTypeObject* type = Py_TYPE(self);
        if (!valid_ || type != type_) return false;
        unsigned int type_tag;
        std::uint64_t dict_tag;
        if (!tags(self, &type_tag, &dict_tag)) return false;
        return type_tag == type_tag_ && dict_tag == dict_tag_;
    }

    // Tags seen before the lookup, to be confirmed after it.
    struct Before {
        bool usable = false;
        unsigned int type_tag = 0;
        std::uint64_t dict_tag = 0;
    };

    Before before_lookup(PyObject* self, PyObject* name) const {
        Before b;
        PyTypeObject* type = Py_TYPE(self);
        if (type->tp_getattro != PyObject_GenericGetAttr) return b;
        // Also assigns the class its version tag if it has none yet.
        if (_PyType_Lookup(type, name) != own_descriptor(name)) return b;
        b.usable = tags(self, &b.type_tag, &b.dict_tag);
        return b;
    }

    // Called after a lookup that found no override.
    void remember(PyObject* self, PyObject* name, const Before& b) {
        valid_ = false;
        if (!b.usable) return;
        PyTypeObject* type = Py_TYPE(self);
        unsigned int type_tag;
        std::uint64_t dict_tag;
        if (!tags(self, &type_tag, &dict_tag)) return;
        if (type_tag != b.type_tag || dict_tag != b.dict_tag) return;
        if (_PyType_Lookup(type, name) != own_descriptor(name)) return;
        type_ = type;
        type_tag_ = type_tag;
        dict_tag_ = dict_tag;
        valid_ = true;
    }

private:
    static PyObject* own_descriptor(PyObject* name) {
        return _PyType_Lookup(&FilterType, name);
    }

    static bool tags(PyObject* self, unsigned int* type_tag, std::uint64_t* dict_tag) {
        PyTypeObject* type = Py_TYPE(self);
        // Newer interpreters mark an invalidated tag with 0 as well.
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) {
            return false;
        }
        *type_tag = type->tp_version_tag;
        *dict_tag = 0;
        bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
        has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
        if (!has_dict) return true;
#if PY_VERSION_HEX >= 0x030C0000
        return false;
#else
        PyObject** dict_ptr = _PyObject_GetDictPtr(self);
        if (dict_ptr == nullptr) {
            PyErr_Clear();  // a dictionary that could not be materialised
            return false;
        }
        if (*dict_ptr == nullptr) return true;
        if (!PyDict_Check(*dict_ptr)) return false;
        *dict_tag = reinterpret_cast<PyDictObject*>(*dict_ptr)->ma_version_tag;
        return true;
#endif
    }

    PyTypeObject* type_ = nullptr;  // identity only, never dereferenced
    unsigned int type_tag_ = 0;
    std::uint64_t dict_tag_ = 0;
    bool valid_ = false;
};

OverrideCache bf_to_bytes_cache;
OverrideCache set_state_cache;

enum class Lookup { builtin, override_found, failed };

// Applies the override rule; on `override_found`, `found` holds the override.
Lookup find_override(FilterObject* self, PyObject* name, PyCFunction own, OverrideCache& cache,
                     PyRef* found) {
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    if (!may_override(Py_TYPE(obj))) return Lookup::builtin;
    if (cache.hit(obj)) return Lookup::builtin;
    const OverrideCache::Before before = cache.before_lookup(obj, name);
    *found = PyRef::steal(PyObject_GetAttr(obj, name));
    if (!*found) return Lookup::failed;
    if (is_own_method(found->get(), own)) {
        found->reset();
        cache.remember(obj, name, before);
        return Lookup::builtin;
    }
    return Lookup::override_found;
}

}  // namespace

PyObject* table_bf_to_bytes(FilterObject* self) {
    PyRef override_method;
    switch (find_override(self, names.bf_to_bytes, own_bf_to_bytes(), bf_to_bytes_cache,
                          &override_method)) {
        case Lookup::builtin:
            return snapshot(self);
        case Lookup::failed:
            return nullptr;
        case Lookup::override_found:
            break;
    }
    PyRef result = PyRef::steal(PyObject_CallObject(override_method.get(), nullptr));
    if (!result) return nullptr;
    if (result.get() != Py_None && !PyBytes_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

void table_set_state(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
                     std::size_t window, PyObject* use_in_memory_set,
                     PyObject* in_memory_set) {
    PyRef keep_self = PyRef::borrow(reinterpret_cast<PyObject*>(self));
    PyRef override_method;
    switch (find_override(self, names.set_state, own_set_state(), set_state_cache,
                          &override_method)) {
        case Lookup::builtin:
            restore(self, bf_bytes, size, error_rate, window,
                    use_in_memory_set, in_memory_set);
            return;
        case Lookup::failed:
            report_pending_error();
            return;
        case Lookup::override_found:
            break;
    }
    PyRef args = PyRef::steal(PyTuple_New(6));
    if (!args) {
        report_pending_error();
        return;
    }
    auto or_none = [](PyObject* o) {
        PyObject* v = o != nullptr ? o : Py_None;
        Py_INCREF(v);
        return v;
    };
    // The tuple owns each item as soon as it is stored; a failure leaves the
    // rest null, which the tuple's release skips.
    PyObject* t = args.get();
    PyTuple_SET_ITEM(t, 0, or_none(bf_bytes));
    PyObject* item = PyLong_FromLong(size);
    if (item != nullptr) {
        PyTuple_SET_ITEM(t, 1, item);
        item = PyFloat_FromDouble(error_rate);
    }
    if (item != nullptr) {
        PyTuple_SET_ITEM(t, 2, item);
        item = PyLong_FromSize_t(window);
    }
    if (item == nullptr) {
        report_pending_error();
        return;
    }
    PyTuple_SET_ITEM(t, 3, item);
    PyTuple_SET_ITEM(t, 4, or_none(use_in_memory_set));
    PyTuple_SET_ITEM(t, 5, or_none(in_memory_set));
    PyRef result = PyRef::steal(PyObject_Call(override_method.get(), args.get(), nullptr));
    if (!result) report_pending_error();
}

}  // namespace skorvel
