// Gazetteer.scan and scan_many.
//
// Three phases. Under the interpreter's lock every text is checked and made
// ready: a one-byte str is read in place later, any other str is lowered and
// encoded here (the host's own lower and UTF-8). Then, without the lock, on
// one thread or several, each text is split exactly as find_all splits it and
// its runs are tested: from each word the run grows while the prefix filter
// passes, up to the window, and each run that passes is tested on the main
// filter, both with libbloom's bloom_check. Last, under the lock again, the
// hits are confirmed in the exact set (when in use) and title-cased.
//
// A run of k+1 words can be a key only if its first k words are a word
// prefix of that key, and every key and word prefix is in the prefix filter:
// so the prefix filter never stops a run that find_all would confirm, and
// with the exact set the answers are equal. Without it they are find_all's
// minus the Bloom false positives that the prefix filter happened to stop.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gazetteer.hpp"
#include "shared/capi/guard.hpp"
#include "shared/names.hpp"
#include "shared/text.hpp"
#include "shared/words.hpp"

namespace skorvel {
namespace scanner {

namespace {

// At most this many threads for one call.
constexpr Py_ssize_t kMaxThreads = 256;

// One text, ready to split without the lock. `keep` owns the bytes read.
struct Job {
    PyRef keep;
    const Py_UCS1* latin1 = nullptr;  // a one-byte str, lowered on the way
    const char* utf8 = nullptr;       // or its lowered UTF-8
    std::size_t n = 0;
    bool ascii = false;
};

// A run of words first..last (inclusive) that passed both filters.
struct Hit {
    std::size_t first;
    std::size_t last;
    std::size_t char_begin;  // code points of text.lower(), end exclusive
    std::size_t char_end;
    std::string bytes;  // the candidate
};

struct Outcome {
    std::vector<Hit> hits;
    int error = 0;  // 1: out of memory, 2: another C++ error
};

int prepare(PyObject* text, Py_ssize_t index, Job& job) {
    if (!PyUnicode_Check(text)) {
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "text must be str, not %.200s", Py_TYPE(text)->tp_name);
        } else {
            PyErr_Format(PyExc_TypeError, "texts[%zd] must be str, not %.200s", index,
                         Py_TYPE(text)->tp_name);
        }
        return -1;
    }
    // A str subclass is taken as its plain text: its methods never run.
    PyRef s = PyRef::steal(PyUnicode_FromObject(text));
    if (!s || text::ready(s.get()) < 0) return -1;
    if (PyUnicode_KIND(s.get()) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
        job.latin1 = PyUnicode_1BYTE_DATA(s.get());
        job.n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.get()));
        job.ascii = PyUnicode_IS_ASCII(s.get()) != 0;
        job.keep = std::move(s);
        return 0;
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(s.get(), names.lower, nullptr));
    if (!lowered) return -1;
    PyRef encoded = PyRef::steal(PyUnicode_AsUTF8String(lowered.get()));
    if (!encoded) return -1;
    job.utf8 = PyBytes_AS_STRING(encoded.get());
    job.n = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    job.keep = std::move(encoded);
    return 0;
}

// Runs without the lock: touches no Python object.
void scan_text(const Job& job, Arrays& arrays, std::size_t window, bool positions, Outcome& out) {
    Words words;
    std::vector<std::size_t> origins;
    if (positions) words.origins = &origins;
    if (job.latin1 != nullptr) {
        words.split_latin1(job.latin1, job.n, job.ascii);
    } else {
        words.split_utf8(reinterpret_cast<const unsigned char*>(job.utf8), job.n);
    }
    const std::size_t n = words.count();
    if (n == 0 || window == 0) return;
    const char* buf = words.joined.data();
    const std::size_t* starts = words.starts.data();

    // UTF-8 continuation bytes before word i (the removed delimiters are
    // ASCII), to turn byte offsets into code point offsets.
    std::vector<std::size_t> continuation;
    if (positions && !job.ascii) {
        continuation.assign(n + 1, 0);
        std::size_t c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            continuation[i] = c;
            for (std::size_t b = starts[i]; b < starts[i + 1]; ++b) {
                c += (static_cast<unsigned char>(buf[b]) & 0xC0) == 0x80;
            }
        }
        continuation[n] = c;
    }
    auto before = [&](std::size_t i) { return continuation.empty() ? 0 : continuation[i]; };
    // Without positions a candidate is reported once per text.
    std::unordered_set<std::string_view> seen;

    for (std::size_t first = 0; first < n; ++first) {
        const std::size_t begin = starts[first];
        const std::size_t stop = window < n - first ? first + window : n;
        for (std::size_t last = first; last < stop; ++last) {
            const std::size_t len = starts[last + 1] - 1 - begin;
            if (len > kMaxKeyBytes) break;  // no key is that long
            const int l = static_cast<int>(len);
            if (!Arrays::passes(arrays.prefix, buf + begin, l)) break;
            if (!Arrays::passes(arrays.main, buf + begin, l)) continue;
            if (!positions && !seen.insert(std::string_view(buf + begin, len)).second) continue;
            Hit hit{first, last, 0, 0, std::string(buf + begin, len)};
            if (positions) {
                hit.char_begin = origins[first] - before(first);
                hit.char_end = origins[last] + (words.end(last) - starts[last]) - before(last + 1);
            }
            out.hits.push_back(std::move(hit));
        }
    }
}

// Scans every job on `threads` threads (the caller's among them). Runs
// without the lock.
void run_jobs(const std::vector<Job>& jobs, std::vector<Outcome>& outcomes, Arrays& arrays,
              std::size_t window, bool positions, std::size_t threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&]() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= jobs.size() || stop.load(std::memory_order_relaxed)) return;
            try {
                scan_text(jobs[i], arrays, window, positions, outcomes[i]);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::bad_alloc&) {
                outcomes[i].error = 1;
                stop = true;
            } catch (...) {
                outcomes[i].error = 2;
                stop = true;
            }
        }
    };
    struct Pool {
        std::vector<std::thread> threads;
        ~Pool() {
            for (std::thread& t : threads) t.join();
        }
    } pool;
    pool.threads.reserve(threads - 1);
    for (std::size_t k = 1; k < threads; ++k) pool.threads.emplace_back(work);
    work();
}

// The title-cased name of a confirmed hit; null with an exception set.
PyObject* title_of(const std::string& bytes) {
    if (is_ascii(bytes)) return ascii_title(bytes);
    PyRef decoded = PyRef::steal(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    if (!decoded) return nullptr;
    return PyObject_CallMethodObjArgs(decoded.get(), names.title, nullptr);
}

// The names of the candidates met in one call: the title-cased str of a
// confirmed candidate, or empty for one the exact set refused. Texts of a
// batch share them, so a frequent entity costs one lookup per text.
class NamesMet {
public:
    explicit NamesMet(PyObject* exact_set) noexcept : exact_set_(exact_set) {}

    // Borrowed: the name, or null for a refused candidate; -1 in `failed`
    // with an exception set.
    PyObject* of(const std::string& bytes, int& failed) {
        auto found = cache_.find(bytes);
        if (found != cache_.end()) return found->second.get();
        PyRef name;
        const int ok = confirmed(bytes);
        if (ok < 0) {
            failed = -1;
            return nullptr;
        }
        if (ok) {
            name = PyRef::steal(title_of(bytes));
            if (!name) {
                failed = -1;
                return nullptr;
            }
        }
        return cache_.emplace(bytes, std::move(name)).first->second.get();
    }

private:
    // 1 when the candidate stands (confirmed in the exact set, or no exact
    // set), 0 when not, -1 with an exception set.
    int confirmed(const std::string& bytes) {
        if (exact_set_ == nullptr) return 1;
        PyRef key = PyRef::steal(
            PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
        if (!key) return -1;
        return PySet_Contains(exact_set_, key.get());
    }

    PyObject* exact_set_;
    std::unordered_map<std::string, PyRef> cache_;
};

PyObject* report(NamesMet& names_met, const Outcome& outcome, bool positions) {
    if (outcome.error == 1) return PyErr_NoMemory();
    if (outcome.error != 0) {
        PyErr_SetString(PyExc_SystemError, "the scan failed");
        return nullptr;
    }
    PyRef result = PyRef::steal(positions ? PyList_New(0) : PySet_New(nullptr));
    if (!result) return nullptr;
    for (const Hit& hit : outcome.hits) {
        int failed = 0;
        PyRef name = PyRef::borrow(names_met.of(hit.bytes, failed));
        if (failed < 0) return nullptr;
        if (!name) continue;
        if (!positions) {
            if (PySet_Add(result.get(), name.get()) < 0) return nullptr;
            continue;
        }
        PyRef entry = PyRef::steal(PyTuple_New(5));
        if (!entry) return nullptr;
        const std::size_t values[4] = {hit.first, hit.last + 1, hit.char_begin, hit.char_end};
        PyTuple_SET_ITEM(entry.get(), 0, name.release());
        for (int k = 0; k < 4; ++k) {
            PyObject* v = PyLong_FromSize_t(values[k]);
            if (v == nullptr) return nullptr;
            PyTuple_SET_ITEM(entry.get(), k + 1, v);
        }
        if (PyList_Append(result.get(), entry.get()) < 0) return nullptr;
    }
    return result.release();
}

// Scans `texts` (borrowed, held by the caller) and returns one result per
// text, in a list, or the single result when `single`.
PyObject* scan_texts(PyObject* self, PyObject* const* texts, Py_ssize_t count, bool single,
                     Py_ssize_t threads, bool positions) {
    PyRef held = PyRef::borrow(self);
    GazetteerObject* g = as_gazetteer(self);
    std::vector<Job> jobs(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (prepare(texts[i], single ? -1 : i, jobs[static_cast<std::size_t>(i)]) < 0) return nullptr;
    }
    // Everything the scan reads, taken now: an add meanwhile (from another
    // thread) works on a copy of the arrays.
    std::shared_ptr<Arrays> arrays = *g->arrays;
    const std::size_t window = g->window;
    PyRef exact_set = g->exact ? PyRef::borrow(g->exact_set) : PyRef();
    std::vector<Outcome> outcomes(jobs.size());
    const std::size_t workers =
        std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), jobs.size()));

    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        run_jobs(jobs, outcomes, *arrays, window, positions, workers);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);

    NamesMet names_met(exact_set.get());
    if (single) return report(names_met, outcomes[0], positions);
    PyRef results = PyRef::steal(PyList_New(count));
    if (!results) return nullptr;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        PyObject* one = report(names_met, outcomes[i], positions);
        if (one == nullptr) return nullptr;
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), one);
    }
    return results.release();
}

}  // namespace

PyObject* gazetteer_scan(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"text", "positions", nullptr};
        PyObject* text = nullptr;
        int positions = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:scan", const_cast<char**>(kwlist), &text,
                                         &positions)) {
            return nullptr;
        }
        PyRef keep = PyRef::borrow(text);
        return scan_texts(self, &text, 1, true, 1, positions != 0);
    });
}

PyObject* gazetteer_scan_many(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"texts", "threads", "positions", nullptr};
        PyObject* texts = nullptr;
        Py_ssize_t threads = 1;
        int positions = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|np:scan_many", const_cast<char**>(kwlist),
                                         &texts, &threads, &positions)) {
            return nullptr;
        }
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
                          threads, positions != 0);
    });
}

}  // namespace scanner
}  // namespace skorvel
