// Process-wide constants made once by the module's execute step.
#pragma once
#include <Python.h>

namespace skorvel {

struct Names {
    // Interned identifiers.
    PyObject* lower;
    PyObject* strip;
    PyObject* encode;
    PyObject* split;
    PyObject* add;
    PyObject* title;
    PyObject* debug;
    PyObject* logging;
    PyObject* set_state;
    PyObject* bf_to_bytes;
    // State dictionary keys, in order.
    PyObject* key_bf_bytes;
    PyObject* key_size;
    PyObject* key_error_rate;
    PyObject* key_window;
    PyObject* key_use_in_memory_set;
    PyObject* key_in_memory_set;
    // Codec names and the progress format.
    PyObject* utf8_lower;  // "utf-8", for entity keys
    PyObject* utf8_upper;  // "UTF-8", for texts
    PyObject* progress_format;
    PyObject* set_state_context;  // unraisable context of the restore
    // The feeding generator's __name__ and __qualname__.
    PyObject* generator_name;
    PyObject* generator_qualname;
    // Integers: the longest-entity count of an empty filter, the smallest size.
    PyObject* int_0;
    PyObject* int_1000;
    PyObject* empty_tuple;
};

extern Names names;

// Fills `names`; -1 with an exception set on failure. Idempotent.
int init_names();

}  // namespace skorvel
