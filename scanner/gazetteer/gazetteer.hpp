// The Gazetteer object: a SkorvelBloomFilter, kept private so that entities
// reach it only through the gazetteer, beside the scanner's copies of its
// bits and the filter of the keys' word prefixes.
#pragma once
#include <Python.h>
#include <cstddef>
#include <memory>
#include <string>

#include "scanner/gazetteer/arrays.hpp"
#include "scanner/results/key_names.hpp"
#include "common/capi/pyref.hpp"

namespace skorvel {
namespace scanner {

struct GazetteerObject {
    PyObject_HEAD
    // An exact SkorvelBloomFilter, never handed out. Without the exact set
    // the arrays and the fields below hold all it does, and nothing reads
    // it but its own add: it is let go after bulk work and before scans
    // (null then) and made again from the arrays for the next add.
    PyObject* filter;
    PyObject* exact_set;  // the filter's in_memory_set (the same object)
    bool exact;           // the filter's use_in_memory_set
    int size;             // the filter's size and error_rate
    double error_rate;
    std::size_t window;   // the filter's sliding_window_max_size
    // Current arrays. A scan holds a reference of its own while it runs
    // without the lock; an add that finds one held works on a copy.
    std::shared_ptr<Arrays>* arrays;
    // The names its scans have made (key_names.hpp), made at the first scan.
    KeyNames* key_names;
    // A gazetteer file's path (a str), null for one in memory. Such a
    // gazetteer is read-only: its arrays are the file's mapping, and it has
    // no filter and no set (both null).
    PyObject* path;
};

extern PyTypeObject GazetteerType;
// The class SkorvelBloomFilter, imported with the module.
extern PyObject* filter_class;

inline GazetteerObject* as_gazetteer(PyObject* o) noexcept {
    return reinterpret_cast<GazetteerObject*>(o);
}

inline bool is_mapped(const GazetteerObject* g) noexcept { return g->path != nullptr; }

int ready_gazetteer_type();

// A new gazetteer around `filter` (an exact SkorvelBloomFilter, constructed
// or restored) with a prefix filter of `prefix_size` entries at the
// filter's rate. `prefix_bits`, when not null, holds the prefix filter's
// saved bits (exactly its byte count). `built`, when not null, holds the
// prefix filter and (with the exact set) the keys' copy already filled, and
// takes the filter's main bits; the two arguments before it are then unused.
// Null with an exception set.
PyObject* make_gazetteer(PyObject* filter, int prefix_size, const std::string* prefix_bits,
                         std::shared_ptr<Arrays> built = nullptr);

// The class's own restore (_set_state) of `filter`: the main bits, size,
// rate, window, exact flag and set of keys, as a load gives them. -1 with
// an exception set.
int restore_filter(PyObject* filter, PyObject* bits, int size, double error_rate, std::size_t window,
                   bool exact, PyObject* keys);

// The filter, made again from the arrays when it was let go. Null with an
// exception set.
PyRef held_filter(GazetteerObject* g);

// Without the exact set, lets the filter go: the arrays hold its bits, and
// size, rate and window are kept here. With the exact set it stays.
void drop_filter(GazetteerObject* g);

// The key of an entity as SkorvelBloomFilter.add makes it, for an exact
// str, ready: s.lower().strip().encode("utf-8"). Null with an exception set.
PyRef entity_key(PyObject* exact_str);

// Gazetteer methods implemented in their own files.
// scan, called as METH_FASTCALL | METH_KEYWORDS (METH_FASTCALL on 3.6).
PyObject* gazetteer_scan_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* gazetteer_scan_many(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gazetteer_to_bytes(PyObject* self, PyObject* unused);
PyObject* gazetteer_from_bytes(PyObject* cls, PyObject* data);
PyObject* gazetteer_save(PyObject* self, PyObject* path);
PyObject* gazetteer_load(PyObject* cls, PyObject* path);
PyObject* gazetteer_reduce(PyObject* self, PyObject* unused);
// Module-level: the pickle's reconstructor.
PyObject* restore_gazetteer(PyObject* module, PyObject* data);

}  // namespace scanner
}  // namespace skorvel
