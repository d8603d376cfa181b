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
#include <chrono>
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
#include "key_names.hpp"
#include "wide_text.hpp"
#include "word_memo.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/names.hpp"
#include "common/text/text.hpp"
#include "common/text/words.hpp"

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

// Two whole cache lines each: neighbouring texts are scanned by different threads.
struct alignas(64) Outcome {
    // The first confirmed keys of a text without positions, kept here: a
    // vector would be allocated on the scanning thread and freed on the
    // caller's, through a lock of the allocator's that the threads share,
    // and the caller frees alone while the others wait. Eleven fill the
    // two lines and hold every key of nine Debian descriptions in ten with
    // the place names and their alternates; three (one line) held those of
    // one in seven.
    static constexpr std::size_t kInline = 11;
    KeySet::Id inline_ids[kInline] = {};
    std::vector<Hit> hits;
    // The call that made the text readable or scanned it, and which (see
    // stage_of): a value of an earlier call means neither, so that outcomes
    // kept from one call to the next are never cleared.
    std::atomic<std::uint64_t> stage{0};
    std::uint8_t inline_count = 0;
    std::uint8_t error = 0;  // 1: out of memory, 2: another C++ error
};
static_assert(sizeof(Outcome) == 128, "an outcome fills two cache lines");

// What happened to a text of a batch.
constexpr std::uint64_t kReadable = 1;  // its job is ready: scan it
constexpr std::uint64_t kScanned = 2;   // its outcome is written
constexpr std::uint64_t stage_of(std::uint64_t call, std::uint64_t what) noexcept {
    return call << 2 | what;
}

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

// Makes `job` read `text` where it lies, when it can: an exact, ready str
// of one byte per character, as prepare() would. Only reads the object:
// threads other than the lock's holder run this while it holds the lock
// for them, so that nothing changes the texts meanwhile.
bool read_in_place(PyObject* text, Job& job, const BlanksObject* blanks) noexcept {
    if (!PyUnicode_CheckExact(text) || !text::latin1.usable) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(text)) return false;
#endif
    if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return false;
    job.latin1 = PyUnicode_1BYTE_DATA(text);
    job.utf8 = nullptr;
    job.n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    job.ascii = PyUnicode_IS_ASCII(text) != 0;
    job.lower = blanks != nullptr ? blanks->lower : text::latin1.lower;
    job.blanked = blanks != nullptr;
    return true;
}

// What a scan reads, taken under the lock when the call starts.
struct Scan {
    const std::shared_ptr<Arrays>& held;
    Arrays& arrays;
    bool exact;
    std::size_t window;
    bool positions;
    std::uint64_t call;  // this call's number, unique in the process
    KeyNames& key_names;  // the gazetteer's, used under the lock
    bool keys;             // name hits by their keys, not title-cased
    BlanksObject* blanks;  // or null; used while texts are made ready
    bool packed;           // scan_many's (counts, names) instead of a set per text
};

// What a thread keeps from one text to the next: the split buffers and the
// word answers. One thread_local object, so that a call looks it up once.
struct alignas(128) ThreadState {
    std::vector<std::size_t> sorted;  // the chunks of the batch it sorted, in order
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

// The states of the threads a batch starts, kept for the next batch: its
// threads are new, and a fresh state's word answers would be learnt again
// by every thread of every call. Used under the lock only.
class KeptStates {
public:
    static KeptStates& process() {
        static KeptStates* kept = new KeptStates();  // never freed: no order at exit
        return *kept;
    }

    std::unique_ptr<ThreadState> take() {
        if (free_.empty()) return std::unique_ptr<ThreadState>(new ThreadState());
        std::unique_ptr<ThreadState> state = std::move(free_.back());
        free_.pop_back();
        return state;
    }

    void give_back(std::unique_ptr<ThreadState> state) {
        if (free_.size() < kMost) free_.push_back(std::move(state));
    }

private:
    // States kept at most: one per thread of a batch of this many threads.
    static constexpr std::size_t kMost = 64;
    std::vector<std::unique_ptr<ThreadState>> free_;
};

// The states of one batch's threads, taken and given back under the lock.
class StatesLease {
public:
    explicit StatesLease(std::size_t n) {
        states_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) states_.push_back(KeptStates::process().take());
    }
    // Unwound without the lock (a forced unwind), the states are freed, not kept.
    ~StatesLease() noexcept(false) {
        if (!holds_interpreter_lock()) return;
        for (auto& state : states_) KeptStates::process().give_back(std::move(state));
    }
    StatesLease(const StatesLease&) = delete;
    StatesLease& operator=(const StatesLease&) = delete;

    ThreadState& operator[](std::size_t k) noexcept { return *states_[k]; }

private:
    std::vector<std::unique_ptr<ThreadState>> states_;
};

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
void scan_text(const Job& job, const Scan& scan, Outcome& out, ThreadState& state) {
    Arrays& arrays = scan.arrays;
    const bool exact = scan.exact;
    const std::size_t window = scan.window;
    const bool positions = scan.positions;
    out.inline_count = 0;
    out.error = 0;
    out.hits.clear();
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
        out.inline_count = static_cast<std::uint8_t>(k);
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
// The texts' headers, read one after the other from memory that is likely
// cold, further ahead: each costs the lock's thread a miss.
constexpr std::size_t kTextsAhead = 24;

// Texts sorted, and then scanned, at once by a thread (see scan_batch).
constexpr std::size_t kChunk = 64;

// Scans the texts of chunk c, each once it is readable; false when `stop`
// is set. Runs without the lock.
bool scan_chunk(std::size_t c, const Job* jobs, Outcome* outcomes, std::size_t count,
                const Scan& scan, std::atomic<bool>& stop, ThreadState& state) {
    const std::size_t first = c * kChunk;
    const std::size_t end = std::min(count, first + kChunk);
    for (std::size_t i = first; i < end; ++i) {
        Outcome& out = outcomes[i];
        while (out.stage.load(std::memory_order_acquire) != stage_of(scan.call, kReadable)) {
            if (stop.load(std::memory_order_relaxed)) return false;
            std::this_thread::yield();
        }
        if (stop.load(std::memory_order_relaxed)) return false;
        if (i + 1 < end) {
            // Written last by other threads (the sorter, the reporter): fetched meanwhile.
            __builtin_prefetch(&jobs[i + 1]);
            __builtin_prefetch(&outcomes[i + 1], 1);
        }
        try {
            scan_text(jobs[i], scan, out, state);
        } catch (const std::bad_alloc&) {
            out.error = 1;
            stop = true;
        } catch (...) {
            caught_or_rethrow();
            out.error = 2;
            stop = true;
        }
        out.stage.store(stage_of(scan.call, kScanned), std::memory_order_release);
    }
    return true;
}

// Which chunks of a batch are taken to be scanned. A thread takes those it
// sorted first, whose jobs and outcomes it wrote and still has at hand,
// then any left.
class ChunkClaims {
public:
    ChunkClaims(std::atomic<std::uint64_t>* taken, std::size_t chunks, std::uint64_t call) noexcept
        : taken_(taken), chunks_(chunks), call_(call) {}

    // The next chunk for a thread that sorted `mine`, taken; chunks() when
    // none is left. `own_at` and `any_at` are the thread's own cursors.
    std::size_t next(const std::vector<std::size_t>& mine, std::size_t& own_at, std::size_t& any_at) {
        while (own_at < mine.size()) {
            const std::size_t c = mine[own_at++];
            if (take(c)) return c;
        }
        while (any_at < chunks_) {
            const std::size_t c = any_at++;
            if (take(c)) return c;
        }
        return chunks_;
    }

    std::size_t chunks() const noexcept { return chunks_; }
    std::size_t taken() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    bool take(std::size_t c) noexcept {
        std::uint64_t seen = taken_[c].load(std::memory_order_relaxed);
        if (seen == call_ || !taken_[c].compare_exchange_strong(seen, call_, std::memory_order_relaxed)) {
            return false;
        }
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    std::atomic<std::uint64_t>* taken_;
    std::size_t chunks_;
    std::uint64_t call_;
    alignas(64) std::atomic<std::size_t> count_{0};
};

// Raises what a failed scan of a text met: out of memory, or another C++ error.
void raise_failure(const Outcome& outcome) {
    if (outcome.error == 1) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(PyExc_SystemError, "the scan failed");
    }
}

PyObject* report(NamesMet& names_met, const Outcome& outcome, bool positions) {
    if (outcome.error != 0) {
        raise_failure(outcome);
        return nullptr;
    }
    PyRef result = PyRef::steal(positions ? PyList_New(0) : PySet_New(nullptr));
    if (!result) return nullptr;
    for (std::size_t k = 0; k < outcome.inline_count; ++k) {
        PyObject* name = names_met.of_key(outcome.inline_ids[k]);
        if (name == nullptr || PySet_Add(result.get(), name) < 0) return nullptr;
    }
    for (const Hit& hit : outcome.hits) {
        PyObject* name = hit.id != 0 ? names_met.of_key(hit.id) : names_met.of_bytes(hit.bytes);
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

// A text's names appended to `names` (a list), once each as in its set;
// how many, or -1 with an exception set. No set is made: with many threads
// the calling thread makes every text's result alone, and a set costs
// several times the scan's share of a short text.
Py_ssize_t report_packed(NamesMet& names_met, const Outcome& outcome, PyObject* names) {
    if (outcome.error != 0) {
        raise_failure(outcome);
        return -1;
    }
    const Py_ssize_t before = PyList_GET_SIZE(names);
    // Two keys can share a name (keys "ssa" and "\u00dfa" both title as
    // "Ssa"): a set would hold it once. Few names: compared in place.
    // Compared by their hashes first (a str keeps its hash, and a key's
    // name is made once): comparing the strings themselves was most of the
    // calling thread's work on texts with many names, while the others waited.
    constexpr Py_ssize_t kCompareUpTo = 16;
    Py_hash_t hashes[kCompareUpTo];
    PyRef seen;
    auto add = [&](PyObject* name) -> int {
        const Py_ssize_t n = PyList_GET_SIZE(names) - before;
        if (seen) {
            const int added = PySet_Add(seen.get(), name);
            if (added < 0) return -1;
            const Py_ssize_t size = PySet_GET_SIZE(seen.get());
            if (size == n) return 0;  // already there
        } else {
            const Py_hash_t hash = PyObject_Hash(name);
            if (hash == -1) return -1;
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject* other = PyList_GET_ITEM(names, before + k);
                if (other == name) return 0;
                if (hashes[k] != hash) continue;
                const int same = PyObject_RichCompareBool(other, name, Py_EQ);
                if (same != 0) return same < 0 ? -1 : 0;
            }
            if (n < kCompareUpTo) hashes[n] = hash;
            if (n == kCompareUpTo) {
                seen = PyRef::steal(PySet_New(nullptr));
                if (!seen) return -1;
                for (Py_ssize_t k = 0; k <= n; ++k) {
                    PyObject* one = k < n ? PyList_GET_ITEM(names, before + k) : name;
                    if (PySet_Add(seen.get(), one) < 0) return -1;
                }
            }
        }
        return PyList_Append(names, name);
    };
    for (std::size_t k = 0; k < outcome.inline_count; ++k) {
        PyObject* name = names_met.of_key(outcome.inline_ids[k]);
        if (name == nullptr || add(name) < 0) return -1;
    }
    for (const Hit& hit : outcome.hits) {
        PyObject* name = hit.id != 0 ? names_met.of_key(hit.id) : names_met.of_bytes(hit.bytes);
        if (name == nullptr || add(name) < 0) return -1;
    }
    return PyList_GET_SIZE(names) - before;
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
        scan_text(job, scan, outcome, thread_state());
    } else {
        std::exception_ptr failure;
        PyThreadState* saved = PyEval_SaveThread();
        try {
            scan_text(job, scan, outcome, thread_state());
        } catch (...) {
            failure = caught_or_rethrow();
        }
        PyEval_RestoreThread(saved);
        if (failure) std::rethrow_exception(failure);
    }
    NamesMet names_met(scan.arrays.keys, scan.key_names, scan.keys);
    return report(names_met, outcome, scan.positions);
}

// The per-text records of a batch. The calling thread keeps them from one
// call to the next: fresh ones for a large batch are megabytes of pages
// that the kernel maps and zeroes, and later unmaps, while the other
// threads wait for this one.
struct BatchRecords {
    std::vector<Job> jobs;
    std::vector<std::size_t> set_aside;        // texts left for the lock, by chunk
    std::vector<std::size_t> set_aside_count;  // how many in each chunk
    std::unique_ptr<std::atomic<std::uint64_t>[]> taken;  // by chunk, the call that took it to scan
    std::size_t taken_capacity = 0;
    std::unique_ptr<Outcome[]> outcomes;
    std::size_t capacity = 0;  // of outcomes
    bool in_use = false;
};

// A thread keeps the records of at most this many texts.
constexpr std::size_t kKeptRecords = std::size_t{1} << 16;

// Records for one batch of `count` texts: the thread's own, or fresh ones
// for a larger batch or for a scan that a finaliser runs while this
// thread's own are in use. At rest no job holds a copy (a job read in place
// holds only pointers, which the next use overwrites) and no outcome holds
// hits; what an outcome says is only believed for the call that wrote it.
// The batch tells the lease what it left: it ends under the lock, since
// releasing a job's copy releases a reference.
class RecordsLease {
public:
    explicit RecordsLease(std::size_t count) : count_(count) {
        thread_local BatchRecords kept;
        if (!kept.in_use && count <= kKeptRecords) {
            records_ = &kept;
        } else {
            own_.reset(new BatchRecords());
            records_ = own_.get();
        }
        if (records_->jobs.size() < count) records_->jobs.resize(count);
        if (records_->set_aside.size() < count) records_->set_aside.resize(count);
        const std::size_t chunks = (count + kChunk - 1) / kChunk;
        if (records_->set_aside_count.size() < chunks) records_->set_aside_count.resize(chunks);
        if (records_->taken_capacity < chunks) {
            records_->taken.reset();
            records_->taken_capacity = 0;
            records_->taken.reset(new std::atomic<std::uint64_t>[chunks]());
            records_->taken_capacity = chunks;
        }
        if (records_->capacity < count) {
            records_->outcomes.reset();
            records_->capacity = 0;
            records_->outcomes.reset(new Outcome[count]);
            records_->capacity = count;
        }
        // Last: a constructor that throws runs no destructor to take it back.
        records_->in_use = true;
    }
    ~RecordsLease() noexcept(false) {
        for (std::size_t c = 0; c < chunks_prepared_; ++c) {
            const std::size_t* aside = records_->set_aside.data() + c * kChunk;
            for (std::size_t k = 0; k < records_->set_aside_count[c]; ++k) records_->jobs[aside[k]] = Job();
        }
        for (std::size_t i = clean_to_; i < count_; ++i) records_->outcomes[i].hits = std::vector<Hit>();
        records_->in_use = false;
    }
    RecordsLease(const RecordsLease&) = delete;
    RecordsLease& operator=(const RecordsLease&) = delete;

    Job* jobs() noexcept { return records_->jobs.data(); }
    std::size_t* set_aside() noexcept { return records_->set_aside.data(); }
    std::size_t* set_aside_count() noexcept { return records_->set_aside_count.data(); }
    Outcome* outcomes() noexcept { return records_->outcomes.get(); }
    std::atomic<std::uint64_t>* taken() noexcept { return records_->taken.get(); }

    // The set-aside texts of chunks below `chunks` may have been prepared.
    void prepared(std::size_t chunks) noexcept { chunks_prepared_ = chunks; }
    // The outcomes below `n` were reported, and their hits freed.
    void cleaned(std::size_t n) noexcept { clean_to_ = n; }

private:
    std::size_t count_;
    std::size_t chunks_prepared_ = 0;
    std::size_t clean_to_ = 0;
    BatchRecords* records_ = nullptr;
    std::unique_ptr<BatchRecords> own_;
};

// How much of a batch the calling thread scans. It alone reports the
// texts, under the lock, so it scans only the share that leaves it no
// busier than the other threads: with s the time to scan a text and r the
// time to report one, a fraction (s - r (k - 1)) / (s k) of the texts for
// k threads, none when reporting alone keeps it busy. Both times are
// measured as the batch goes.
class CallerShare {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit CallerShare(std::size_t threads) noexcept : threads_(threads) {}

    // Whether the caller scans the next chunk, `claimed` texts being taken so far.
    bool scans_next(std::size_t claimed) const noexcept {
        if (threads_ == 1 || claims_ == 0 || reports_ == 0) return true;
        const double s = seconds(scanning_) / static_cast<double>(claims_ * kChunk);
        const double r = seconds(reporting_) / static_cast<double>(reports_);
        const double k = static_cast<double>(threads_);
        const double fraction = (s - r * (k - 1)) / (s * k);
        return static_cast<double>((claims_ + 1) * kChunk) <=
               fraction * static_cast<double>(claimed + kChunk);
    }

    void scanned(Duration d) noexcept {
        scanning_ += d;
        ++claims_;
    }

    void reported(std::size_t texts, Duration d) noexcept {
        reporting_ += d;
        reports_ += texts;
    }

private:
    static double seconds(Duration d) noexcept { return std::chrono::duration<double>(d).count(); }
    std::size_t threads_;
    std::size_t claims_ = 0;   // chunks the caller scanned
    std::size_t reports_ = 0;  // texts it reported
    Duration scanning_{};
    Duration reporting_{};
};

// A batch on `threads` threads, the caller's among them.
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
PyObject* scan_batch(PyObject* const* texts, std::size_t count, const Scan& scan,
                     std::size_t threads) {
    RecordsLease records(count);
    Job* const jobs = records.jobs();
    Outcome* const outcomes = records.outcomes();
    std::size_t* const set_aside = records.set_aside();
    std::size_t* const set_aside_count = records.set_aside_count();
    WideChars& known = WideChars::process();
    // One result per text; packed, each text's count of names, and the names in `names`.
    PyRef results = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!results) return nullptr;
    PyRef names;
    if (scan.packed) {
        names = PyRef::steal(PyList_New(0));
        if (!names) return nullptr;
    }
    NamesMet names_met(scan.arrays.keys, scan.key_names, scan.keys);
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    // Each on a line of its own: `stop` is read for every text, and the
    // counters are written by every thread.
    alignas(64) std::atomic<std::size_t> next_chunk{0};
    alignas(64) std::atomic<std::size_t> chunks_sorted{0};
    alignas(64) std::atomic<bool> stop{false};
    std::size_t reported = 0;

    const std::uint64_t readable = stage_of(scan.call, kReadable);
    const std::uint64_t scanned = stage_of(scan.call, kScanned);
    ChunkClaims claims(records.taken(), chunks, scan.call);
    // Sorts the next chunks until none is left, noting them in `sorted`
    // (reserved for all of them). Only reads the texts.
    auto sort_chunks = [&](std::vector<std::size_t>& sorted) noexcept {
        sorted.clear();
        for (;;) {
            const std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            sorted.push_back(c);
            const std::size_t begin = c * kChunk;
            const std::size_t end = std::min(count, begin + kChunk);
            std::size_t aside = 0;
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kTextsAhead < end) {
                    // A header may straddle two lines: the type and the kind both are read.
                    const char* ahead = reinterpret_cast<const char*>(texts[i + kTextsAhead]);
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(ahead + sizeof(PyASCIIObject) - 1);
                }
                if (read_in_place(texts[i], jobs[i], scan.blanks)) {
                    outcomes[i].stage.store(readable, std::memory_order_release);
                } else {
                    set_aside[begin + aside++] = i;
                }
            }
            set_aside_count[c] = aside;
            chunks_sorted.fetch_add(1, std::memory_order_release);
        }
    };
    auto done = [&](std::size_t i) { return outcomes[i].stage.load(std::memory_order_acquire) == scanned; };
    // Reports the texts done from `reported` on; false with an exception set.
    auto report_done = [&]() -> bool {
        for (; reported < count && done(reported); ++reported) {
            // Outcomes were written on other cores: the next ones are fetched meanwhile.
            if (reported + kFetchAhead < count) __builtin_prefetch(&outcomes[reported + kFetchAhead]);
            PyObject* one = nullptr;
            if (scan.packed) {
                const Py_ssize_t n = report_packed(names_met, outcomes[reported], names.get());
                if (n >= 0) one = PyLong_FromSsize_t(n);
            } else {
                one = report(names_met, outcomes[reported], scan.positions);
            }
            if (one == nullptr) return false;
            PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(reported), one);
            // Read, not written, unless it holds hits: the line stays where
            // the threads will write it next.
            if (outcomes[reported].hits.capacity() != 0) outcomes[reported].hits = std::vector<Hit>();
            records.cleaned(reported + 1);
        }
        return true;
    };
    // Texts done in order past `reported` that make a report worth the lock.
    constexpr std::size_t kReportEvery = 64;
    // (Two flags only: reading many would pull lines the threads write.)
    auto worth_reporting = [&]() {
        if (reported >= count) return false;
        return done(reported) && done(std::min(count, reported + kReportEvery) - 1);
    };

    StatesLease states(threads - 1);  // outlives the threads
    ThreadState& own = thread_state();
    own.sorted.reserve(chunks);
    for (std::size_t k = 0; k + 1 < threads; ++k) states[k].sorted.reserve(chunks);
    std::exception_ptr failure;
    bool ok = true;
    PyThreadState* saved = nullptr;
    try {
        Pool pool;  // stopped and joined when this block ends, however it ends
        pool.stop = &stop;
        if (threads > 1) {
            pool.threads.reserve(threads - 1);
            for (std::size_t k = 1; k < threads; ++k) {
                ThreadState& state = states[k - 1];
                pool.threads.emplace_back([&, &state = state]() {
                    sort_chunks(state.sorted);
                    // Copies on this thread's stack: the caller's frame,
                    // which the scan would read for every text, is written
                    // all along while it reports. The arrays' owner too,
                    // which a Scan only refers to.
                    const std::shared_ptr<Arrays> own_held = scan.held;
                    const Scan own_scan{own_held,   scan.arrays, scan.exact, scan.window,
                                        scan.positions, scan.call, scan.key_names, scan.keys,
                                        scan.blanks, scan.packed};
                    Job* const own_jobs = jobs;
                    Outcome* const own_outcomes = outcomes;
                    const std::size_t own_count = count;
                    std::size_t own_at = 0;
                    std::size_t any_at = 0;
                    for (;;) {
                        const std::size_t c = claims.next(state.sorted, own_at, any_at);
                        if (c == claims.chunks() ||
                            !scan_chunk(c, own_jobs, own_outcomes, own_count, own_scan, stop, state)) {
                            break;
                        }
                    }
                });
            }
        }
        sort_chunks(own.sorted);
        while (chunks_sorted.load(std::memory_order_acquire) < chunks) std::this_thread::yield();
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t begin = c * kChunk;
            records.prepared(c + 1);
            for (std::size_t k = 0; k < set_aside_count[c]; ++k) {
                const std::size_t i = set_aside[begin + k];
                jobs[i] = Job();  // it may hold the pointers of a text read in place before
                if (prepare(texts[i], static_cast<Py_ssize_t>(i), jobs[i], known, scan.blanks) < 0) {
                    return nullptr;
                }
                outcomes[i].stage.store(readable, std::memory_order_release);
            }
        }
        saved = PyEval_SaveThread();
        CallerShare share(threads);
        std::size_t own_at = 0;
        std::size_t any_at = 0;
        for (;;) {
            const std::size_t taken = claims.taken();
            const bool claimed_all = taken >= chunks;
            const bool scans = !claimed_all && share.scans_next(taken * kChunk);
            if (threads > 1 && (worth_reporting() || (!scans && reported < count && done(reported)))) {
                PyThreadState* state = saved;
                saved = nullptr;
                PyEval_RestoreThread(state);
                const std::size_t before = reported;
                const auto started = std::chrono::steady_clock::now();
                ok = report_done();
                share.reported(reported - before, std::chrono::steady_clock::now() - started);
                saved = PyEval_SaveThread();
                if (!ok) break;  // the pool stops and joins its threads
                continue;
            }
            if (scans) {
                const auto started = std::chrono::steady_clock::now();
                const std::size_t c = claims.next(own.sorted, own_at, any_at);
                if (c == chunks) continue;
                if (!scan_chunk(c, jobs, outcomes, count, scan, stop, own)) break;
                share.scanned(std::chrono::steady_clock::now() - started);
                continue;
            }
            if (reported == count || stop.load(std::memory_order_relaxed)) break;
            if (claimed_all && threads == 1) break;
            std::this_thread::yield();
        }
        pool.finished = ok;
    } catch (...) {
        failure = caught_or_rethrow();
    }
    if (saved != nullptr) PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    if (!ok || !report_done()) return nullptr;
    if (stop.load(std::memory_order_relaxed)) {  // a thread failed
        for (std::size_t i = 0; i < count; ++i) {
            if (outcomes[i].error != 0) return report(names_met, outcomes[i], scan.positions);  // raises
        }
    }
    if (scan.packed) return PyTuple_Pack(2, results.get(), names.get());
    return results.release();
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
    const Scan scan{arrays, *arrays, g->exact, g->window, positions,
                    calls.fetch_add(1, std::memory_order_relaxed) + 1, *g->key_names, keys, blanks,
                    packed};
    if (single) {
        Job job;
        if (prepare(texts[0], -1, job, WideChars::process(), blanks) < 0) return nullptr;
        return scan_one(job, scan);
    }
    const auto n = static_cast<std::size_t>(count);
    const std::size_t workers = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), n));
    return scan_batch(texts, n, scan, workers);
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
