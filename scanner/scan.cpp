// Gazetteer.scan and scan_many.
//
// Three phases. Under the interpreter's lock every text is checked and made
// ready: a one-byte str is read in place later, a wider one too once its
// characters above U+00FF are looked up (wide_text.hpp), and the rest
// (mostly CJK text, Greek capital sigma, surrogates) are lowered and encoded
// here by the host's own lower and UTF-8. Then, without the lock, on
// one thread or several, each text is split exactly as find_all splits it and
// its runs are tested: from each word the run grows while the prefix filter
// passes, up to the window, and each run that passes is tested on the main
// filter, both with libbloom's bloom_check, and a hit confirmed in the
// scanner's copy of the exact set's keys when that is on. Last, under the
// lock again, the hits are title-cased.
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
#include <cstring>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blanks.hpp"
#include "gazetteer.hpp"
#include "wide_text.hpp"
#include "word_memo.hpp"
#include "shared/capi/guard.hpp"
#include "shared/names.hpp"
#include "shared/text.hpp"
#include "shared/words.hpp"

namespace skorvel {
namespace scanner {

namespace {

// At most this many threads for one call.
constexpr Py_ssize_t kMaxThreads = 256;
// A thread keeps its split buffers up to this size between texts.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

// One text, ready to split without the lock. The bytes read are those of
// the caller's str, or of `keep` when the text was copied or lowered here.
struct Job {
    PyRef keep;
    const Py_UCS1* latin1 = nullptr;  // a one-byte str, lowered on the way
    const char* utf8 = nullptr;       // or its lowered UTF-8
    std::size_t n = 0;                // bytes (of latin1, utf8) or code points (of wide)
    bool ascii = false;
    std::unique_ptr<WideText> wide;   // or a wider str, lowered on the way
    // The Latin-1 table of latin1 and wide: the host's lower, or with blanks
    // that of a Blanks object (utf8 is blanked before it is lowered).
    const unsigned char* lower = text::latin1.lower;
    bool blanked = false;
};

// A run of words first..last (inclusive) that passed both filters.
struct Hit {
    std::size_t first;
    std::size_t last;
    std::size_t char_begin;  // code points of text.lower(), end exclusive
    std::size_t char_end;
    KeySet::Id id;      // with the exact set: the confirmed key
    std::string bytes;  // without it: the candidate
};

// One per cache line: neighbouring texts are scanned by different threads.
struct alignas(64) Outcome {
    // The first few confirmed keys of a text without positions, kept here:
    // a vector would be allocated on the scanning thread and freed on the
    // caller's, through a lock of the allocator's that the threads share.
    static constexpr std::size_t kInline = 3;
    KeySet::Id inline_ids[kInline] = {};
    std::size_t inline_count = 0;
    std::vector<Hit> hits;
    int error = 0;  // 1: out of memory, 2: another C++ error
    std::atomic<bool> done{false};  // set by the thread that scanned it
};

int prepare(PyObject* text, Py_ssize_t index, Job& job, WideChars& known,
            BlanksObject* blanks = nullptr) {
    if (!PyUnicode_Check(text)) {
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "text must be str, not %.200s", Py_TYPE(text)->tp_name);
        } else {
            PyErr_Format(PyExc_TypeError, "texts[%zd] must be str, not %.200s", index,
                         Py_TYPE(text)->tp_name);
        }
        return -1;
    }
    // A str subclass is taken as its plain text (its methods never run), a
    // copy the job keeps. An exact str is held by the caller for the whole
    // call: not touched again here, its memory is likely cold by the end.
    PyObject* s = text;
    if (!PyUnicode_CheckExact(text)) {
        job.keep = PyRef::steal(PyUnicode_FromObject(text));
        if (!job.keep) return -1;
        s = job.keep.get();
    }
    if (text::ready(s) < 0) return -1;
    if (blanks != nullptr) {
        job.lower = blanks->lower;
        job.blanked = true;
    }
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
        job.latin1 = PyUnicode_1BYTE_DATA(s);
        job.n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        job.ascii = PyUnicode_IS_ASCII(s) != 0;
        return 0;
    }
    if (text::latin1.usable) {
        std::unique_ptr<WideText> wide(new WideText());
        const int done = wide->gather(s, known, blanks);
        if (done < 0) return -1;
        if (done > 0) {
            job.n = wide->length;
            job.wide = std::move(wide);
            return 0;
        }
    }
    // Blanked before it is lowered: a capital sigma's lower case depends on
    // its neighbours, which blanking may change.
    PyRef blanked = PyRef::borrow(s);
    if (blanks != nullptr) {
        blanked = PyRef::steal(blank_text(s, blanks));
        if (!blanked) return -1;
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(blanked.get(), names.lower, nullptr));
    if (!lowered) return -1;
    PyRef encoded = PyRef::steal(PyUnicode_AsUTF8String(lowered.get()));
    if (!encoded) return -1;
    job.utf8 = PyBytes_AS_STRING(encoded.get());
    job.n = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    job.keep = std::move(encoded);
    return 0;
}

// What a scan reads, taken under the lock when the call starts.
struct Scan {
    const std::shared_ptr<Arrays>& held;
    Arrays& arrays;
    bool exact;
    std::size_t window;
    bool positions;
    std::uint64_t call;  // this call's number, unique in the process
    bool keys;             // name hits by their keys, not title-cased
    BlanksObject* blanks;  // or null; used while texts are made ready
};

// What a thread keeps from one text to the next: the split buffers and the
// word answers. One thread_local object, so that a call looks it up once.
struct ThreadState {
    Words words;
    std::vector<std::size_t> origins;
    std::vector<KeySet::Id> seen_ids;
    WordMemo memo;
};

// Out of line: inlined, the thread-local look-up was repeated at every use.
[[gnu::noinline]] ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

// The filters' answers for the word at p alone, through the thread's memo.
inline WordMemo::Answer first_word(WordMemo& memo, Arrays& arrays, bool exact, const char* p,
                                   std::size_t len) {
    auto test = [&]() {
        const int l = static_cast<int>(len);
        WordMemo::Answer a{false, false, 0};
        a.prefix = Arrays::passes(arrays.prefix, p, l);
        if (!a.prefix) return a;
        a.main = Arrays::passes(arrays.main, p, l);
        if (a.main && exact) {
            a.id = arrays.keys.find(p, len);
            a.main = a.id != 0;
        }
        return a;
    };
    if (len > WordMemo::kMaxWord || !memo.usable()) return test();
    WordMemo::Probe probe = memo.find(p, len);
    if (probe.hit) return probe.answer;
    const WordMemo::Answer a = test();
    memo.put(probe.slot, a);
    return a;
}

// Runs without the lock: touches no Python object.
void scan_text(const Job& job, const Scan& scan, Outcome& out) {
    Arrays& arrays = scan.arrays;
    const bool exact = scan.exact;
    const std::size_t window = scan.window;
    const bool positions = scan.positions;
    ThreadState& state = thread_state();
    // Afresh for every text: while the thread held the lock between two
    // texts, Python code may have scanned with another gazetteer.
    state.memo.begin(scan.held, exact, scan.call);
    Words& words = state.words;
    std::vector<std::size_t>& origins = state.origins;
    std::vector<KeySet::Id>& seen_ids = state.seen_ids;
    origins.clear();
    words.origins = positions ? &origins : nullptr;
    if (job.latin1 != nullptr) {
        if (job.blanked) {
            split_latin1_blanked(words, job.latin1, job.n, job.ascii, job.lower);
        } else {
            words.split_latin1(job.latin1, job.n, job.ascii);
        }
    } else if (job.wide) {
        job.wide->split(words, job.lower);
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
    seen_ids.clear();
    const KeySet& keys = arrays.keys;

    // A hit of the run first..last, its key `id` with the exact set.
    auto record = [&](std::size_t first, std::size_t last, KeySet::Id id) {
        const std::size_t begin = starts[first];
        const std::size_t len = starts[last + 1] - 1 - begin;
        if (exact && !positions) {
            seen_ids.push_back(id);
            return;
        }
        Hit hit{first, last, 0, 0, id, std::string()};
        if (!exact) {
            if (!positions && !seen.insert(std::string_view(buf + begin, len)).second) return;
            hit.bytes.assign(buf + begin, len);
        }
        if (positions) {
            hit.char_begin = origins[first] - before(first);
            hit.char_end = origins[last] + (words.end(last) - starts[last]) - before(last + 1);
        }
        out.hits.push_back(std::move(hit));
    };

    for (std::size_t first = 0; first < n; ++first) {
        const std::size_t begin = starts[first];
        const std::size_t stop = window < n - first ? first + window : n;
        const std::size_t word_len = starts[first + 1] - 1 - begin;
        if (word_len > kMaxKeyBytes) continue;  // no key is that long
        const WordMemo::Answer alone = first_word(state.memo, arrays, exact, buf + begin, word_len);
        if (!alone.prefix) continue;
        if (alone.main) record(first, first, alone.id);
        for (std::size_t last = first + 1; last < stop; ++last) {
            const std::size_t len = starts[last + 1] - 1 - begin;
            if (len > kMaxKeyBytes) break;  // no key is that long
            const int l = static_cast<int>(len);
            if (!Arrays::passes(arrays.prefix, buf + begin, l)) break;
            if (!Arrays::passes(arrays.main, buf + begin, l)) continue;
            KeySet::Id id = 0;
            if (exact) {
                id = keys.find(buf + begin, len);
                if (id == 0) continue;
            }
            record(first, last, id);
        }
    }
    if (!seen_ids.empty()) {
        std::sort(seen_ids.begin(), seen_ids.end());
        seen_ids.erase(std::unique(seen_ids.begin(), seen_ids.end()), seen_ids.end());
        std::size_t k = 0;
        for (; k < seen_ids.size() && k < Outcome::kInline; ++k) out.inline_ids[k] = seen_ids[k];
        out.inline_count = k;
        if (k < seen_ids.size()) out.hits.reserve(seen_ids.size() - k);
        for (; k < seen_ids.size(); ++k) out.hits.push_back(Hit{0, 0, 0, 0, seen_ids[k], std::string()});
    }
    if (words.joined.capacity() > kKeptBuffer) {
        words.joined = std::string();
        words.starts = std::vector<std::size_t>();
        origins = std::vector<std::size_t>();
    }
}

// How far ahead texts and outcomes are fetched when the lock's work reads
// them one by one.
constexpr std::size_t kFetchAhead = 8;

// Texts made ready before the threads are told.
constexpr std::size_t kPublishEvery = 16;

// Texts claimed at once by a thread: one shared counter bumped per text
// would bounce its cache line between the threads.
constexpr std::size_t kClaim = 8;

// Scans the next kClaim texts of the shared counter, each once the caller
// has made it ready (index below `ready`); false when none is left or
// `stop` is set. Runs without the lock.
bool scan_next(const std::vector<Job>& jobs, std::vector<Outcome>& outcomes, const Scan& scan,
               std::atomic<std::size_t>& next, const std::atomic<std::size_t>& ready,
               std::atomic<bool>& stop) {
    const std::size_t first = next.fetch_add(kClaim, std::memory_order_relaxed);
    if (first >= jobs.size()) return false;
    const std::size_t end = std::min(jobs.size(), first + kClaim);
    for (std::size_t i = first; i < end; ++i) {
        while (i >= ready.load(std::memory_order_acquire)) {
            if (stop.load(std::memory_order_relaxed)) return false;
            std::this_thread::yield();
        }
        if (stop.load(std::memory_order_relaxed)) return false;
        Outcome& out = outcomes[i];
        try {
            scan_text(jobs[i], scan, out);
        } catch (const std::bad_alloc&) {
            out.error = 1;
            stop = true;
        } catch (...) {
            caught_or_rethrow();
            out.error = 2;
            stop = true;
        }
        out.done.store(true, std::memory_order_release);
    }
    return true;
}

// The title-cased name of a confirmed hit; null with an exception set.
PyObject* title_of(std::string_view bytes) {
    if (is_ascii(bytes)) return ascii_title(bytes);
    PyRef decoded = PyRef::steal(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    if (!decoded) return nullptr;
    return PyObject_CallMethodObjArgs(decoded.get(), names.title, nullptr);
}

// The key itself, as a str; null with an exception set.
PyObject* key_of(std::string_view bytes) {
    if (is_ascii(bytes)) {
        PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
        if (out != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(out), bytes.data(), bytes.size());
        return out;
    }
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
}

// The names of the hits met in one call, made once each: texts of a batch
// share them, so a frequent entity costs one str per batch. With the exact
// set a hit is a key already confirmed by the scan (its id); without it,
// the candidate's bytes. A name is the title-cased key, or with `as_keys`
// the key.
class NamesMet {
public:
    NamesMet(const KeySet& keys, bool as_keys) noexcept : keys_(keys), as_keys_(as_keys) {}

    // Borrowed, or null with an exception set.
    PyObject* of(const Hit& hit) {
        if (hit.id != 0) {
            // A text names a few keys: those are looked for in a short list
            // first, which costs no allocation per call.
            for (const auto& met : few_) {
                if (met.first == hit.id) return met.second.get();
            }
            auto found = by_id_.find(hit.id);
            if (found != by_id_.end()) return found->second.get();
            PyRef name = PyRef::steal(name_of(keys_.key(hit.id)));
            if (!name) return nullptr;
            PyObject* borrowed = name.get();
            if (few_.size() < kFew) {
                if (few_.empty()) few_.reserve(kFew);
                few_.emplace_back(hit.id, std::move(name));
            } else {
                by_id_.emplace(hit.id, std::move(name));
            }
            return borrowed;
        }
        auto found = by_bytes_.find(hit.bytes);
        if (found != by_bytes_.end()) return found->second.get();
        PyRef name = PyRef::steal(name_of(hit.bytes));
        if (!name) return nullptr;
        return by_bytes_.emplace(hit.bytes, std::move(name)).first->second.get();
    }

private:
    PyObject* name_of(std::string_view bytes) const {
        return as_keys_ ? key_of(bytes) : title_of(bytes);
    }

    static constexpr std::size_t kFew = 16;
    const KeySet& keys_;
    bool as_keys_;
    std::vector<std::pair<KeySet::Id, PyRef>> few_;
    std::unordered_map<KeySet::Id, PyRef> by_id_;
    std::unordered_map<std::string, PyRef> by_bytes_;
};

PyObject* report(NamesMet& names_met, const Outcome& outcome, bool positions) {
    if (outcome.error == 1) return PyErr_NoMemory();
    if (outcome.error != 0) {
        PyErr_SetString(PyExc_SystemError, "the scan failed");
        return nullptr;
    }
    PyRef result = PyRef::steal(positions ? PyList_New(0) : PySet_New(nullptr));
    if (!result) return nullptr;
    for (std::size_t k = 0; k < outcome.inline_count; ++k) {
        PyObject* name = names_met.of(Hit{0, 0, 0, 0, outcome.inline_ids[k], std::string()});
        if (name == nullptr || PySet_Add(result.get(), name) < 0) return nullptr;
    }
    for (const Hit& hit : outcome.hits) {
        PyObject* name = names_met.of(hit);
        if (name == nullptr) return nullptr;
        if (!positions) {
            if (PySet_Add(result.get(), name) < 0) return nullptr;
            continue;
        }
        PyRef entry = PyRef::steal(PyTuple_New(5));
        if (!entry) return nullptr;
        const std::size_t values[4] = {hit.first, hit.last + 1, hit.char_begin, hit.char_end};
        Py_INCREF(name);
        PyTuple_SET_ITEM(entry.get(), 0, name);
        for (int k = 0; k < 4; ++k) {
            PyObject* v = PyLong_FromSize_t(values[k]);
            if (v == nullptr) return nullptr;
            PyTuple_SET_ITEM(entry.get(), k + 1, v);
        }
        if (PyList_Append(result.get(), entry.get()) < 0) return nullptr;
    }
    return result.release();
}

// The threads of one batch, joined when it ends, however it ends. Unless
// the batch got to its end, they are stopped first: a thread that has
// claimed a text then leaves it, so `stop` must stay unset on the way to
// the end, where every text is needed.
struct Pool {
    std::vector<std::thread> threads;
    std::atomic<bool>* stop = nullptr;
    bool finished = false;
    ~Pool() {
        if (!finished && stop != nullptr) stop->store(true);
        for (std::thread& t : threads) t.join();
    }
};

// Texts shorter than this are scanned holding the lock: they take a few
// microseconds, of which letting the lock go and taking it back would be a
// sizeable part. Longer ones let it go, so that Python threads scanning
// them run side by side.
constexpr std::size_t kReleaseFrom = 4096;

// One text on the caller's thread, scanned without the lock unless short,
// reported with it.
PyObject* scan_one(const Job& job, const Scan& scan) {
    Outcome outcome;
    if (job.n < kReleaseFrom) {
        scan_text(job, scan, outcome);
    } else {
        std::exception_ptr failure;
        PyThreadState* saved = PyEval_SaveThread();
        try {
            scan_text(job, scan, outcome);
        } catch (...) {
            failure = caught_or_rethrow();
        }
        PyEval_RestoreThread(saved);
        if (failure) std::rethrow_exception(failure);
    }
    NamesMet names_met(scan.arrays.keys, scan.keys);
    return report(names_met, outcome, scan.positions);
}

// A batch on `threads` threads, the caller's among them. The work under the
// lock overlaps the other threads' scanning instead of preceding and
// following it: the caller makes the texts ready one by one while they
// start on them, then scans too, and every so often takes the lock to
// report the texts done so far, in order.
PyObject* scan_batch(PyObject* const* texts, std::vector<Job>& jobs, const Scan& scan,
                     std::size_t threads) {
    std::vector<Outcome> outcomes(jobs.size());
    WideChars& known = WideChars::process();
    PyRef results = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
    if (!results) return nullptr;
    NamesMet names_met(scan.arrays.keys, scan.keys);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> stop{false};
    std::size_t reported = 0;
    auto done = [&](std::size_t i) { return outcomes[i].done.load(std::memory_order_acquire); };
    // Reports the texts done from `reported` on; false with an exception set.
    auto report_done = [&]() -> bool {
        for (; reported < jobs.size() && done(reported); ++reported) {
            // Outcomes were written on other cores: the next ones are fetched meanwhile.
            if (reported + kFetchAhead < jobs.size()) __builtin_prefetch(&outcomes[reported + kFetchAhead]);
            PyObject* one = report(names_met, outcomes[reported], scan.positions);
            if (one == nullptr) return false;
            PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(reported), one);
            outcomes[reported].hits = std::vector<Hit>();
        }
        return true;
    };
    // Texts done in order past `reported` that make a report worth the lock.
    constexpr std::size_t kReportEvery = 64;
    // (Two flags only: reading many would pull lines the threads write.)
    auto worth_reporting = [&]() {
        if (reported >= jobs.size()) return false;
        return done(reported) && done(std::min(jobs.size(), reported + kReportEvery) - 1);
    };

    std::exception_ptr failure;
    bool ok = true;
    PyThreadState* saved = nullptr;
    try {
        Pool pool;  // stopped and joined when this block ends, however it ends
        pool.stop = &stop;
        if (threads > 1) {
            pool.threads.reserve(threads - 1);
            for (std::size_t k = 1; k < threads; ++k) {
                pool.threads.emplace_back([&]() {
                    while (scan_next(jobs, outcomes, scan, next, ready, stop)) {
                    }
                });
            }
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            // The texts are read one after the other, each from memory that
            // is likely cold: the next ones are fetched meanwhile.
            if (i + kFetchAhead < jobs.size()) __builtin_prefetch(texts[i + kFetchAhead]);
            if (prepare(texts[i], static_cast<Py_ssize_t>(i), jobs[i], known, scan.blanks) < 0) {
                return nullptr;
            }
            // Published a few at a time: the waiting threads read this line.
            if ((i + 1) % kPublishEvery == 0 || i + 1 == jobs.size()) {
                ready.store(i + 1, std::memory_order_release);
            }
        }
        saved = PyEval_SaveThread();
        while (scan_next(jobs, outcomes, scan, next, ready, stop)) {
            if (threads > 1 && worth_reporting()) {
                PyThreadState* state = saved;
                saved = nullptr;
                PyEval_RestoreThread(state);
                ok = report_done();
                saved = PyEval_SaveThread();
                if (!ok) break;  // the pool stops and joins its threads
            }
        }
        pool.finished = ok;
    } catch (...) {
        failure = caught_or_rethrow();
    }
    if (saved != nullptr) PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    if (!ok || !report_done()) return nullptr;
    for (const Outcome& o : outcomes) {
        if (o.error != 0) return report(names_met, o, scan.positions);  // raises
    }
    return results.release();
}

// Scans `texts` (borrowed, held by the caller) and returns one result per
// text, in a list, or the single result when `single`.
PyObject* scan_texts(PyObject* self, PyObject* const* texts, Py_ssize_t count, bool single,
                     Py_ssize_t threads, bool positions, bool keys, BlanksObject* blanks) {
    PyRef held = PyRef::borrow(self);
    GazetteerObject* g = as_gazetteer(self);
    // Everything the scan reads, taken now: an add meanwhile (from another
    // thread, or from a text's preparation) works on a copy of the arrays.
    std::shared_ptr<Arrays> arrays = *g->arrays;
    static std::atomic<std::uint64_t> calls{0};
    const Scan scan{arrays, *arrays, g->exact, g->window, positions,
                    calls.fetch_add(1, std::memory_order_relaxed) + 1, keys, blanks};
    if (single) {
        Job job;
        if (prepare(texts[0], -1, job, WideChars::process(), blanks) < 0) return nullptr;
        return scan_one(job, scan);
    }
    std::vector<Job> jobs(static_cast<std::size_t>(count));
    const std::size_t workers =
        std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), jobs.size()));
    return scan_batch(texts, jobs, scan, workers);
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
        static const char* kwlist[] = {"texts", "threads", "positions", "keys", "blanks", nullptr};
        PyObject* texts = nullptr;
        Py_ssize_t threads = 1;
        int positions = 0;
        int keys = 0;
        PyObject* blanks_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|np$pO:scan_many", const_cast<char**>(kwlist),
                                         &texts, &threads, &positions, &keys, &blanks_arg)) {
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
                          threads, positions != 0, keys != 0, blanks);
    });
}

}  // namespace scanner
}  // namespace skorvel
