// Snapshot and restore of the Bloom filter: `_bf_to_bytes`, `_set_state`, and
// their class-table entries, which honour a Python subclass's override.
#include <cstdint>
#include <cstring>

#include "module/filter_object.hpp"
#include "shared/args.hpp"
#include "shared/convert.hpp"
#include "shared/errors.hpp"
#include "shared/names.hpp"
#include "shared/pyref.hpp"

namespace skorvel {

namespace {

// ---------------------------------------------------------------------------
// The restore's error path: the exception is displayed (setting sys.last_*),
// then the same exception is reported as unraisable, and nothing is left
// pending.

// The exception pending when it was made, held until report() hands it on.
class CaughtError {
public:
    CaughtError() = default;
    // Takes the pending exception.
    void capture() { error_ = take_error(); }

    explicit operator bool() const noexcept { return static_cast<bool>(error_); }

    // PyErr_PrintEx consumes the exception it prints, so it is given its own
    // reference and the same exception is raised again for the unraisable
    // report.
    void report() {
        if (!error_) return;
        raise_error(error_);
        PyErr_PrintEx(1);
        raise_error(error_);
        PyObject* context = names.set_state_context != nullptr ? names.set_state_context : Py_None;
        PyErr_WriteUnraisable(context);
    }

private:
    PyRef error_;
};

void report_pending_error() {
    CaughtError error;
    error.capture();
    error.report();
}

// ---------------------------------------------------------------------------
// Built-in work.

PyObject* snapshot(FilterObject* self) {
    const unsigned char* data = self->bloom_filter.data();
    const std::size_t n = self->bloom_filter.byte_count();
    if (data == nullptr || n == 0) return PyBytes_FromStringAndSize("", 0);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                     static_cast<Py_ssize_t>(n));
}

// The saved bits, checked and copied into `fresh`; -1 with an exception set
// when they cannot be.
int copy_bits(BloomRecord& fresh, PyObject* source) {
    if (source == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return -1;
    }
    if (!PyBytes_Check(source)) {  // only a native caller of the table can get here
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found",
                     Py_TYPE(source)->tp_name);
        return -1;
    }
    const std::size_t needed = fresh.byte_count();
    const Py_ssize_t held = PyBytes_GET_SIZE(source);
    if (static_cast<std::size_t>(held) < needed) {
        PyErr_Format(PyExc_ValueError, "bf_bytes holds %zd bytes, the Bloom filter needs %zu",
                     held, needed);
        return -1;
    }
    unsigned char* target = fresh.mutable_data();
    if (target != nullptr && needed > 0) {
        std::memcpy(target, PyBytes_AS_STRING(source), needed);
    }
    return 0;
}

// Rebuilds the filter in place. Never raises: errors take the error path.
//
// The new record is built whole first (bits included), then installed field
// by field with no Python code in between, and only then are the old field
// objects released and any error reported. Releasing can run Python code that
// snapshots or restores this same filter: it always sees one whole state, and
// a restore nested there simply replaces this one.
//
// A refused size or rate leaves the record empty (not ready); the fields are
// still replaced as for any restore, and the refusal is reported once they
// hold their new values. Unusable saved bits leave the new record's bits
// clear, reported the same way.
void restore(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
             std::size_t max_words, PyObject* use_in_memory_set, PyObject* in_memory_set) {
    PyRef keep_self = PyRef::borrow(reinterpret_cast<PyObject*>(self));
    PyRef keep_bytes = PyRef::borrow(bf_bytes != nullptr ? bf_bytes : Py_None);
    PyRef use = PyRef::borrow(use_in_memory_set != nullptr ? use_in_memory_set : Py_None);
    PyRef store = PyRef::borrow(in_memory_set != nullptr ? in_memory_set : Py_None);

    PyRef count = PyRef::steal(PyLong_FromSize_t(max_words));
    if (!count) {
        report_pending_error();
        return;
    }
    BloomRecord fresh{};
    CaughtError error;
    if (fresh.init(size, error_rate) < 0 || copy_bits(fresh, keep_bytes.get()) < 0) {
        error.capture();
    }

    self->size = size;
    self->error_rate = error_rate;
    self->bloom_filter.replace_with(fresh);
    PyRef old_count = exchange_field(self->sliding_window_max_size, count.release());
    PyRef old_use = exchange_field(self->use_in_memory_set, use.release());
    PyRef old_store = exchange_field(self->in_memory_set, store.release());

    old_count.reset();
    old_use.reset();
    old_store.reset();
    error.report();
}

// ---------------------------------------------------------------------------
// The override rule.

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

// Remembers the last lookup that found no override, keyed on the class's
// version tag (which changes whenever the class or any of its bases is
// modified) and the instance dictionary's version tag (PEP 509; 0 without a
// dictionary). A lookup is only remembered when its outcome is fixed by those
// two: generic attribute access, and the name resolving in the class to this
// module's own method descriptor (a non-data descriptor written in C, so an
// instance attribute is the only thing that can shadow it). Dictionary version
// tags are deprecated from 3.12 on, so there only instances without a
// dictionary are remembered.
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

// ---------------------------------------------------------------------------
// Python methods: the built-in work, never looking for an override.

PyObject* filter_bf_to_bytes(PyObject* self, PyObject*) {
    return snapshot(as_filter(self));
}

namespace {
PyObject* const* const set_state_params[] = {
    &names.key_bf_bytes,          &names.key_size,          &names.key_error_rate,
    &names.key_max_words,         &names.key_use_in_memory_set, &names.key_in_memory_set};
const Signature set_state_signature = {"_set_state", set_state_params, 6, 6};
}  // namespace

PyObject* filter_set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef argv[6];
    if (bind_arguments(set_state_signature, args, kwargs, argv) < 0) return nullptr;
    int size;
    if (to_int32(argv[1].get(), &size) < 0) return nullptr;
    double error_rate;
    if (to_double(argv[2].get(), &error_rate) < 0) return nullptr;
    std::size_t max_words;
    if (to_size_t(argv[3].get(), &max_words) < 0) return nullptr;
    PyObject* bf_bytes = argv[0].get();
    if (bf_bytes != Py_None && !PyBytes_CheckExact(bf_bytes)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "bf_bytes", "bytes", Py_TYPE(bf_bytes)->tp_name);
        return nullptr;
    }
    restore(as_filter(self), bf_bytes, size, error_rate, max_words, argv[4].get(),
            argv[5].get());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Class-table entries: the override rule, then the built-in work.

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
                     std::size_t max_word_amount_per_entity, PyObject* use_in_memory_set,
                     PyObject* in_memory_set) {
    PyRef keep_self = PyRef::borrow(reinterpret_cast<PyObject*>(self));
    PyRef override_method;
    switch (find_override(self, names.set_state, own_set_state(), set_state_cache,
                          &override_method)) {
        case Lookup::builtin:
            restore(self, bf_bytes, size, error_rate, max_word_amount_per_entity,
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
        item = PyLong_FromSize_t(max_word_amount_per_entity);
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
