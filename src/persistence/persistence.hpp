// The built-in work of the two overridable operations, shared by their Python
// methods and their class-table entries.
#pragma once
#include <Python.h>
#include <cstddef>

#include "module/filter_object.hpp"

namespace skorvel {

// The bit array as bytes (empty for a record without one); null with an
// exception set.
PyObject* snapshot(FilterObject* self);

// Rebuilds the filter in place from saved values. Never leaves an exception
// pending: errors are displayed and reported as unraisable.
void restore(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
             std::size_t window, PyObject* use_in_memory_set, PyObject* in_memory_set);

// The restore's error path for the pending exception.
void report_pending_error();

}  // namespace skorvel
