// Results built from the matcher's outcomes, under the lock: a set of
// names per text, a list of positions, or a batch's packed names. Hits are
// named by NamesMet (key_names.hpp): title-cased, or by their keys.
#pragma once
#include <Python.h>

#include "scanner/matching/matcher.hpp"
#include "scanner/results/key_names.hpp"

namespace skorvel {
namespace scanner {

// Raises what a failed scan of a text met: MemoryError, or SystemError.
void raise_failure(ScanError error);

// A text's set of names, or with `positions` its list of
// (name, first_word, end_word, first_char, end_char). Null with an
// exception set (the outcome's own error included).
PyObject* result_of(NamesMet& names_met, const TextOutcome& outcome, bool positions);

// A text's names appended to `names` (a list), once each as in its set;
// how many, or -1 with an exception set. No set is made: with many threads
// the calling thread makes every text's result alone, and a set costs
// several times the scan's share of a short text.
Py_ssize_t append_packed(NamesMet& names_met, const TextOutcome& outcome, PyObject* names);

}  // namespace scanner
}  // namespace skorvel
