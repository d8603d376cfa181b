// The Python entry points of a scan: Gazetteer.scan and scan_many, their
// arguments read, the texts made ready (text/), matched (matching/) on this
// thread or a batch's (batch/), and their results built (results/).
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "common/capi/guard.hpp"
#include "common/capi/pyref.hpp"
#include "scanner/batch/batch_scan.hpp"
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
    NamesMet names_met(request.match.arrays.keys, request.key_names, request.keys);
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

// scan's arguments read directly when they are plain: the text and
// positions by position, any of positions, keys and blanks by keyword.
// PyArg_ParseTupleAndKeywords and the tuple and dict it reads cost a fifth
// of a scan of a short text. 1 when read, 0 when that parser must read them
// (and raise what is wrong), -1 with an exception set.
int quick_scan_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject*& text,
                         int& positions, int& keys, PyObject*& blanks) {
    if (nargs < 1 || nargs > 2) return 0;
    static PyObject* const positions_name = PyUnicode_InternFromString("positions");
    static PyObject* const keys_name = PyUnicode_InternFromString("keys");
    static PyObject* const blanks_name = PyUnicode_InternFromString("blanks");
    if (positions_name == nullptr || keys_name == nullptr || blanks_name == nullptr) return -1;
    text = args[0];
    PyObject* values[2] = {nargs == 2 ? args[1] : nullptr, nullptr};
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < named; ++k) {
        // Interned names, as a call's keywords are: anything else goes to the parser.
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        PyObject** slot = name == positions_name ? &values[0] : name == keys_name ? &values[1]
                          : name == blanks_name ? &blanks : nullptr;
        if (slot == nullptr || *slot != nullptr) return 0;
        *slot = args[nargs + k];
    }
    int* flags[2] = {&positions, &keys};
    for (int k = 0; k < 2; ++k) {
        if (values[k] == nullptr) continue;
        *flags[k] = PyObject_IsTrue(values[k]);
        if (*flags[k] < 0) return -1;
    }
    return 1;
}

PyObject* scan_parsed(PyObject* self, PyObject* text, int positions, int keys, PyObject* blanks_arg) {
    BlanksObject* blanks = nullptr;
    if (blanks_argument(blanks_arg, &blanks) < 0) return nullptr;
    PyRef keep = PyRef::borrow(text);
    PyRef keep_blanks = PyRef::borrow(blanks_arg);
    return scan_texts(self, &text, 1, true, 1, positions != 0, keys != 0, blanks);
}

}  // namespace

PyObject* gazetteer_scan(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"text", "positions", "keys", "blanks", nullptr};
        PyObject* text = nullptr;
        int positions = 0;
        int keys = 0;
        PyObject* blanks_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p$pO:scan", const_cast<char**>(kwlist), &text,
                                         &positions, &keys, &blanks_arg)) {
            return nullptr;
        }
        return scan_parsed(self, text, positions, keys, blanks_arg);
    });
}

PyObject* gazetteer_scan_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* text = nullptr;
        int positions = 0;
        int keys = 0;
        PyObject* blanks_arg = nullptr;
        const int quick = quick_scan_arguments(args, nargs, kwnames, text, positions, keys, blanks_arg);
        if (quick < 0) return nullptr;
        if (quick > 0) return scan_parsed(self, text, positions, keys, blanks_arg);
        // Anything else as a tuple and a dict, for the parser's checks and messages.
        PyRef tuple = PyRef::steal(PyTuple_New(nargs));
        if (!tuple) return nullptr;
        for (Py_ssize_t k = 0; k < nargs; ++k) {
            Py_INCREF(args[k]);
            PyTuple_SET_ITEM(tuple.get(), k, args[k]);
        }
        PyRef dict;
        const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        if (named > 0) {
            dict = PyRef::steal(PyDict_New());
            if (!dict) return nullptr;
            for (Py_ssize_t k = 0; k < named; ++k) {
                if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                    return nullptr;
                }
            }
        }
        return gazetteer_scan(self, tuple.get(), dict.get());
    });
}

PyObject* gazetteer_scan_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"texts", "threads", "positions", "keys", "blanks", "packed",
                                       nullptr};
        PyObject* texts = nullptr;
        Py_ssize_t threads = 1;
        int positions = 0;
        int keys = 0;
        PyObject* blanks_arg = nullptr;
        int packed = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|np$pOp:scan_many", const_cast<char**>(kwlist),
                                         &texts, &threads, &positions, &keys, &blanks_arg, &packed)) {
            return nullptr;
        }
        if (packed && positions) {
            PyErr_SetString(PyExc_ValueError, "packed results hold names only: positions must be False");
            return nullptr;
        }
        BlanksObject* blanks = nullptr;
        if (blanks_argument(blanks_arg, &blanks) < 0) return nullptr;
        PyRef keep_blanks = PyRef::borrow(blanks_arg);
        if (threads < 1 || threads > kMaxThreads) {
            PyErr_Format(PyExc_ValueError, "threads must be from 1 to %zd, got %zd", kMaxThreads,
                         threads);
            return nullptr;
        }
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
