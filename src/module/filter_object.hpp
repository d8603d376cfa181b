// The SkorvelBloomFilter record and the entry points each subsystem provides.
//
// Rules every subsystem follows:
//
// - Any call out to Python may re-enter this filter and replace its fields:
//   a method of an entity or a text, `add` on in_memory_set, a comparison
//   with sliding_window_max_size, a subclass's override, and the release of
//   any reference (a __del__, a garbage collection). So a field is read afresh
//   after every such call, and whatever is kept across one is held by an owned
//   reference (PyRef). A call that replaces several fields installs all the
//   new values first and releases the old ones last, so that Python code never
//   sees a half-built record.
// - The Bloom record (BloomRecord) is in one of three states: ready, with a
//   bit array; saturated, ready with no bits at all (a rate so close to 1
//   that every test answers yes); or empty, all zero (allocated but never
//   constructed, or after a refused restore), where use raises RuntimeError.
//   Whenever Python code can run, size and error_rate are those the record
//   was sized for (or, after a refused restore, the refused values beside an
//   empty record), so a snapshot taken then restores to the same answers.
// - A fast path for exact built-in types (str, set, int, bool) gives exactly
//   what the ordinary path through attribute lookup and calls gives; it only
//   skips calls whose outcome is known.
#pragma once
#include <Python.h>
#include <cstddef>

#include "common/bloom/bloom_record.hpp"

namespace skorvel {

struct FilterObject;

// The class's overridable operations, in this order. Each entry honours an
// override defined in a Python subclass before doing the built-in work.
struct FilterTable {
    // Never leaves an exception pending: errors are displayed and reported
    // as unraisable.
    void (*set_state)(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
                      std::size_t window, PyObject* use_in_memory_set,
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
                     std::size_t window, PyObject* use_in_memory_set,
                     PyObject* in_memory_set);
PyObject* table_bf_to_bytes(FilterObject* self);

inline FilterObject* as_filter(PyObject* o) noexcept {
    return reinterpret_cast<FilterObject*>(o);
}

}  // namespace skorvel
