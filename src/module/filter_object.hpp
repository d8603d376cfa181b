// The SkorvelBloomFilter record and the entry points each subsystem provides.
#pragma once
#include <Python.h>
#include <cstddef>

#include "shared/bloom_record.hpp"

namespace skorvel {

struct FilterObject;

// The class's overridable operations, in this order. Each entry honours an
// override defined in a Python subclass before doing the built-in work.
struct FilterTable {
    // Never leaves an exception pending: errors are displayed and reported
    // as unraisable.
    void (*set_state)(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
                      std::size_t max_word_amount_per_entity, PyObject* use_in_memory_set,
                      PyObject* in_memory_set);
    // New reference to bytes or None, or null with an exception set.
    PyObject* (*bf_to_bytes)(FilterObject* self);
};

struct FilterObject {
    PyObject_HEAD
    const FilterTable* table;
    BloomRecord bloom_filter;
    int size;
    double error_rate;
    PyObject* use_in_memory_set;
    PyObject* in_memory_set;
    PyObject* sliding_window_max_size;
};

extern PyTypeObject FilterType;
extern const FilterTable filter_table;

// Borrowed reference to the module's global namespace, or null before the
// module is initialised.
PyObject* module_globals() noexcept;

// Readies FilterType; -1 with an exception set on failure.
int ready_filter_type();

// Construction.
int filter_init(PyObject* self, PyObject* args, PyObject* kwargs);

// Indexing.
PyObject* filter_add(PyObject* self, PyObject* item);
PyObject* filter_add_from_iterator(PyObject* self, PyObject* iterable);
PyObject* filter_add_from_coroutine(PyObject* self, PyObject* unused);
int ready_feeder_type();  // readies and registers the generator type

// Matching.
PyObject* filter_find_all(PyObject* self, PyObject* text);

// Persistence.
PyObject* filter_bf_to_bytes(PyObject* self, PyObject* unused);
PyObject* filter_set_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filter_getstate(PyObject* self, PyObject* unused);
PyObject* filter_setstate(PyObject* self, PyObject* state);
void table_set_state(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
                     std::size_t max_word_amount_per_entity, PyObject* use_in_memory_set,
                     PyObject* in_memory_set);
PyObject* table_bf_to_bytes(FilterObject* self);

inline FilterObject* as_filter(PyObject* o) noexcept {
    return reinterpret_cast<FilterObject*>(o);
}

}  // namespace skorvel
