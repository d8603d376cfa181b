// The three number-conversion rules for arguments. They are implemented here,
// not taken from the host, so that they behave the same on every interpreter
// version (newer hosts stopped calling __int__ in their own conversions).
#pragma once
#include <Python.h>
#include <cstddef>

namespace skorvel {

// Integer rule: int (or subclass) in the signed 32-bit range; other objects
// through their type's __int__. Returns 0 or -1 with an exception set.
int to_int32(PyObject* obj, int* out);

// Floating-point rule: float (or subclass) directly, others through __float__.
int to_double(PyObject* obj, double* out);

// Unsigned rule: int (or subclass) from 0 to 2**64-1, others through __int__.
int to_size_t(PyObject* obj, std::size_t* out);

}  // namespace skorvel
