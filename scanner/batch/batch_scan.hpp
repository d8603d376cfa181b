// A batch of texts (scan_many) scanned on several threads, the caller's
// among them.
//
// First, while the caller holds the lock, all the threads sort the texts in
// chunks: a text that can be read where it lies (nearly every one) is ready
// at once, and the rest are set aside. Reading a text costs a miss on memory
// that is likely cold, so this is shared out rather than done by the caller
// alone; the texts only change under the lock, which the caller keeps until
// every chunk is sorted. Then the caller makes the set-aside texts ready in
// order (raising for the first that is not a str) while the threads start
// scanning, and lets the lock go to scan too, taking it every so often to
// report the texts done so far, in order.
#pragma once
#include <Python.h>

#include <cstddef>

#include "scanner/matching/matcher.hpp"
#include "scanner/results/key_names.hpp"
#include "scanner/text/blanks.hpp"

namespace skorvel {
namespace scanner {

// What a call scans with: the matcher's settings and how results are made.
struct ScanRequest {
    MatchSettings match;
    KeyNames& key_names;   // the gazetteer's, used under the lock
    bool keys;             // name hits by their keys, not title-cased
    BlanksObject* blanks;  // or null; used while texts are made ready
    bool packed;           // scan_many's (counts, names) instead of a set per text
};

// The results of `texts` (borrowed, held by the caller) on `threads`
// threads: a list of one result per text, or packed its (counts, names).
// Null with an exception set.
PyObject* scan_batch(PyObject* const* texts, std::size_t count, const ScanRequest& request,
                     std::size_t threads);

}  // namespace scanner
}  // namespace skorvel
