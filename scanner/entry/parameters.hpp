// The parameters of the Gazetteer's methods, for common/capi/args.hpp: the
// names interned once at import, and each method's signature.
#pragma once
#include <Python.h>

#include "common/capi/args.hpp"

namespace skorvel {
namespace scanner {

// Fills the names; -1 with an exception set. Idempotent.
int init_parameter_names();

extern const Signature scan_signature;           // text, positions=False, *, keys=False, blanks=None
extern const Signature scan_many_signature;      // texts, threads=1, positions=False, *, keys, blanks, packed
extern const Signature gazetteer_signature;      // size, error_rate, use_in_memory_set=False, prefix_size=None
extern const Signature from_entities_signature;  // entities, error_rate=0.001, use_in_memory_set=False, threads=None
extern const Signature open_signature;           // path, verify=False
extern const Signature write_signature;          // path, inputs, meta, error_rate, threads=1

// A bound flag: false when absent, else its truth. -1 with an exception set.
int flag_of(PyObject* value);
inline int flag_of(const PyRef& value) { return flag_of(value.get()); }

}  // namespace scanner
}  // namespace skorvel
