// The Python entry points of a scan: Gazetteer.scan and scan_many, their
// arguments read, the texts made ready (text/), matched (matching/) on this
// thread or a batch's (batch/), and their results built (results/).
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "common/capi/args.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/pyref.hpp"
#include "scanner/batch/batch_scan.hpp"
#include "scanner/entry/parameters.hpp"
#include "scanner/gazetteer/gazetteer.hpp"
#include "scanner/matching/matcher.hpp"
#include "scanner/results/key_names.hpp"
#include "scanner/results/results.hpp"
#include "scanner/text/blanks.hpp"
#include "scanner/text/ready_text.hpp"

namespace skorvel {
namespace scanner {

namespace {

// At most this many threads for one call.
constexpr Py_ssize_t kMaxThreads = 256;

// Texts shorter than this are scanned holding the lock: they take a few
// microseconds, of which letting the lock go and taking it back would be a
// sizeable part. Longer ones let it go, so that Python threads scanning
// them run side by side.
constexpr std::size_t kReleaseFrom = 4096;

// One text on the caller's thread, scanned without the lock unless short,
// reported with it.
PyObject* scan_one(const ReadyText& text, const ScanRequest& request) {
    TextOutcome outcome;
    if (text.n < kReleaseFrom) {
        match_text(text, request.match, outcome, thread_scratch());
    } else {
        std::exception_ptr failure;
        PyThreadState* saved = PyEval_SaveThread();
        try {
            match_text(text, request.match, outcome, thread_scratch());
        } catch (...) {
            failure = caught_or_rethrow();
        }
        PyEval_RestoreThread(saved);
        if (failure) std::rethrow_exception(failure);
    }
    NamesMet names_met(request.match.arrays, request.key_names, request.keys);
    return result_of(names_met, outcome, request.match.positions);
}

// Scans `texts` (borrowed, held by the caller) and returns one result per
// text, in a list, or the single result when `single`; `packed`: the
// (counts, names) of scan_many(packed=True).
PyObject* scan_texts(PyObject* self, PyObject* const* texts, Py_ssize_t count, bool single,
                     Py_ssize_t threads, bool positions, bool keys, BlanksObject* blanks,
                     bool packed = false) {
    PyRef held = PyRef::borrow(self);
    GazetteerObject* g = as_gazetteer(self);
    // Everything the scan reads, taken now: an add meanwhile (from another
    // thread, or from a text's preparation) works on a copy of the arrays.
    std::shared_ptr<Arrays> arrays = *g->arrays;
    static std::atomic<std::uint64_t> calls{0};
    if (g->key_names == nullptr) g->key_names = new KeyNames();
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    const ScanRequest request{{arrays, *arrays, g->exact, g->window, positions, call},
                              *g->key_names, keys, blanks, packed};
    if (single) {
        ReadyText text;
        if (prepare_text(texts[0], -1, text, WideChars::process(), blanks) < 0) return nullptr;
        return scan_one(text, request);
    }
    const auto n = static_cast<std::size_t>(count);
    const std::size_t workers = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), n));
    return scan_batch(texts, n, request, workers);
}

}  // namespace

PyObject* gazetteer_scan_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Bound from the call's own array: a tuple and a dict made per call
        // cost a fifth of a scan of a short text.
        PyObject* bound[4];
        if (bind_plain_or_fast(scan_signature, args, nargs, kwnames, bound) < 0) return nullptr;
        const int positions = flag_of(bound[1]);
        if (positions < 0) return nullptr;
        const int keys = flag_of(bound[2]);
        if (keys < 0) return nullptr;
        BlanksObject* blanks = nullptr;
        if (blanks_argument(bound[3], &blanks) < 0) return nullptr;
        // Held here: a flag's __bool__ or the scan's Python code may drop the
        // caller's other references (the array keeps its own).
        PyRef keep_text = PyRef::borrow(bound[0]);
        PyRef keep_blanks = PyRef::borrow(bound[3]);
        return scan_texts(self, &bound[0], 1, true, 1, positions != 0, keys != 0, blanks);
    });
}

PyObject* gazetteer_scan_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef bound[6];
        if (bind_arguments(scan_many_signature, args, kwargs, bound) < 0) return nullptr;
        Py_ssize_t threads = 1;
        if (bound[1]) {
            threads = PyNumber_AsSsize_t(bound[1].get(), PyExc_OverflowError);
            if (threads == -1 && PyErr_Occurred()) return nullptr;
        }
        const int positions = flag_of(bound[2]);
        if (positions < 0) return nullptr;
        const int keys = flag_of(bound[3]);
        if (keys < 0) return nullptr;
        const int packed = flag_of(bound[5]);
        if (packed < 0) return nullptr;
        if (packed && positions) {
            PyErr_SetString(PyExc_ValueError, "packed results hold names only: positions must be False");
            return nullptr;
        }
        BlanksObject* blanks = nullptr;
        if (blanks_argument(bound[4].get(), &blanks) < 0) return nullptr;
        if (threads < 1 || threads > kMaxThreads) {
            PyErr_Format(PyExc_ValueError, "threads must be from 1 to %zd, got %zd", kMaxThreads,
                         threads);
            return nullptr;
        }
        PyObject* texts = bound[0].get();
        if (PyUnicode_Check(texts)) {
            PyErr_SetString(PyExc_TypeError, "scan_many wants an iterable of str, not one str");
            return nullptr;
        }
        // A list of our own: the iterable runs its Python code here, once.
        PyRef list = PyRef::steal(PySequence_List(texts));
        if (!list) return nullptr;
        return scan_texts(self, PySequence_Fast_ITEMS(list.get()), PyList_GET_SIZE(list.get()), false,
                          threads, positions != 0, keys != 0, blanks, packed != 0);
    });
}

}  // namespace scanner
}  // namespace skorvel
