#include "scanner/batch/batch_scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "common/capi/guard.hpp"
#include "common/capi/pyref.hpp"
#include "scanner/batch/batch_records.hpp"
#include "scanner/batch/caller_share.hpp"
#include "scanner/batch/chunk_claims.hpp"
#include "scanner/batch/scratch_lease.hpp"
#include "scanner/results/results.hpp"
#include "scanner/testing/faults.hpp"
#include "scanner/text/ready_text.hpp"

namespace skorvel {
namespace scanner {

namespace {

// How far ahead texts and outcomes are fetched when the lock's work reads
// them one by one.
constexpr std::size_t kFetchAhead = 8;
// The texts' headers, read one after the other from memory that is likely
// cold, further ahead: each costs the lock's thread a miss.
constexpr std::size_t kTextsAhead = 24;
// Texts done in order past the last reported that make a report worth the lock.
constexpr std::size_t kReportEvery = 64;

// What happened to a text of a batch, with the call's number (stage_of).
constexpr std::uint64_t kReadable = 1;  // it is ready: scan it
constexpr std::uint64_t kScanned = 2;   // its outcome is written
constexpr std::uint64_t stage_of(std::uint64_t call, std::uint64_t what) noexcept {
    return call << 2 | what;
}

// What a thread scanning chunks reads for every text, copied onto its own
// stack: the batch's object is written all along by the caller as it reports.
struct ChunkView {
    const ReadyText* texts;
    TextOutcome* outcomes;
    std::size_t count;
    std::atomic<bool>* stop;
};

// Scans the texts of chunk c, each once it is readable; false when `stop`
// is set. Runs without the lock.
bool scan_chunk(std::size_t c, const ChunkView& view, const MatchSettings& match,
                ThreadScratch& scratch) {
    const std::size_t first = c * kChunk;
    const std::size_t end = std::min(view.count, first + kChunk);
    const std::uint64_t readable = stage_of(match.call, kReadable);
    for (std::size_t i = first; i < end; ++i) {
        TextOutcome& out = view.outcomes[i];
        while (out.stage.load(std::memory_order_acquire) != readable) {
            if (view.stop->load(std::memory_order_relaxed)) return false;
            std::this_thread::yield();
        }
        if (view.stop->load(std::memory_order_relaxed)) return false;
        if (i + 1 < end) {
            // Written last by other threads (the sorter, the reporter): fetched meanwhile.
            __builtin_prefetch(&view.texts[i + 1]);
            __builtin_prefetch(&view.outcomes[i + 1], 1);
        }
        try {
            match_text(view.texts[i], match, out, scratch);
        } catch (const std::bad_alloc&) {
            out.error = ScanError::out_of_memory;
            view.stop->store(true);
        } catch (...) {
            caught_or_rethrow();
            out.error = ScanError::internal;
            view.stop->store(true);
        }
        out.stage.store(stage_of(match.call, kScanned), std::memory_order_release);
    }
    return true;
}

// The threads of one batch, joined when it ends, however it ends. Unless
// the batch got to its end, they are stopped first: a thread that has
// claimed a text then leaves it, so `stop` must stay unset on the way to
// the end, where every text is needed.
struct HelperThreads {
    std::vector<std::thread> threads;
    std::atomic<bool>* stop = nullptr;
    bool finished = false;
    ~HelperThreads() {
        if (!finished && stop != nullptr) stop->store(true);
        for (std::thread& t : threads) t.join();
    }
};

class BatchScan {
public:
    BatchScan(PyObject* const* texts, std::size_t count, const ScanRequest& request,
              std::size_t threads, RecordsLease& records)
        : texts_(texts), count_(count), request_(request), threads_(threads),
          chunks_((count + kChunk - 1) / kChunk), ready_(records.texts()),
          outcomes_(records.outcomes()), set_aside_(records.set_aside()),
          set_aside_count_(records.set_aside_count()),
          readable_(stage_of(request.match.call, kReadable)),
          scanned_(stage_of(request.match.call, kScanned)),
          claims_(records.taken(), chunks_, request.match.call), records_(records),
          names_met_(request.match.arrays, request.key_names, request.keys) {}

    // The batch's results; null with an exception set.
    PyObject* run();

private:
    int make_results();
    void sort_chunks(std::vector<std::size_t>& sorted) noexcept;
    void help(ThreadScratch& scratch);
    int prepare_set_aside();
    bool scan_and_report(PyThreadState*& saved);
    bool report_under_lock(PyThreadState*& saved, CallerShare& share);
    bool done(std::size_t i) const noexcept {
        return outcomes_[i].stage.load(std::memory_order_acquire) == scanned_;
    }
    bool worth_reporting() const noexcept;
    bool report_done();
    PyObject* finish();

    // Read by every thread, written before the threads start.
    PyObject* const* texts_;
    std::size_t count_;
    const ScanRequest& request_;
    std::size_t threads_;
    std::size_t chunks_;
    ReadyText* ready_;
    TextOutcome* outcomes_;
    std::size_t* set_aside_;
    std::size_t* set_aside_count_;
    std::uint64_t readable_;
    std::uint64_t scanned_;
    ChunkClaims claims_;
    // Each on a line of its own: `stop_` is read for every text, and the
    // counters are written by every thread.
    alignas(64) std::atomic<std::size_t> next_chunk_{0};
    alignas(64) std::atomic<std::size_t> chunks_sorted_{0};
    alignas(64) std::atomic<bool> stop_{false};
    // The caller's alone, written as it reports.
    alignas(64) std::size_t reported_ = 0;
    RecordsLease& records_;
    NamesMet names_met_;
    // One result per text; packed, each text's count of names, and the names in `names_`.
    PyRef results_;
    PyRef names_;
};

int BatchScan::make_results() {
    results_ = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count_)));
    if (!results_) return -1;
    if (request_.packed) {
        names_ = PyRef::steal(PyList_New(0));
        if (!names_) return -1;
    }
    return 0;
}

// Sorts the next chunks until none is left, noting them in `sorted`
// (reserved for all of them). Only reads the texts.
void BatchScan::sort_chunks(std::vector<std::size_t>& sorted) noexcept {
    sorted.clear();
    for (;;) {
        const std::size_t c = next_chunk_.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks_) return;
        sorted.push_back(c);
        const std::size_t begin = c * kChunk;
        const std::size_t end = std::min(count_, begin + kChunk);
        std::size_t aside = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kTextsAhead < end) {
                // A header may straddle two lines: the type and the kind both are read.
                const char* ahead = reinterpret_cast<const char*>(texts_[i + kTextsAhead]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + sizeof(PyASCIIObject) - 1);
            }
            if (read_in_place(texts_[i], ready_[i], request_.blanks)) {
                outcomes_[i].stage.store(readable_, std::memory_order_release);
            } else {
                set_aside_[begin + aside++] = i;
            }
        }
        set_aside_count_[c] = aside;
        chunks_sorted_.fetch_add(1, std::memory_order_release);
    }
}

// A helper thread's whole work: sort chunks, then scan them.
void BatchScan::help(ThreadScratch& scratch) {
    faults::on_helper_thread(true);
    sort_chunks(scratch.sorted);
    // Copies on this thread's stack: the batch's object, which the scan
    // would read for every text, is written all along while the caller
    // reports. The arrays' owner too, which the settings only refer to.
    const std::shared_ptr<Arrays> held = request_.match.held;
    const MatchSettings& m = request_.match;
    const MatchSettings match{held, m.arrays, m.exact, m.window, m.positions, m.call};
    const ChunkView view{ready_, outcomes_, count_, &stop_};
    std::size_t own_at = 0;
    std::size_t any_at = 0;
    for (;;) {
        const std::size_t c = claims_.next(scratch.sorted, own_at, any_at);
        if (c == claims_.chunks() || !scan_chunk(c, view, match, scratch)) break;
    }
}

// Under the lock, once every chunk is sorted: the texts set aside made
// ready, in order. -1 with an exception set.
int BatchScan::prepare_set_aside() {
    WideChars& known = WideChars::process();
    for (std::size_t c = 0; c < chunks_; ++c) {
        const std::size_t begin = c * kChunk;
        records_.prepared(c + 1);
        for (std::size_t k = 0; k < set_aside_count_[c]; ++k) {
            const std::size_t i = set_aside_[begin + k];
            ready_[i] = ReadyText();  // it may hold the pointers of a text read in place before
            if (prepare_text(texts_[i], static_cast<Py_ssize_t>(i), ready_[i], known,
                             request_.blanks) < 0) {
                return -1;
            }
            outcomes_[i].stage.store(readable_, std::memory_order_release);
        }
    }
    return 0;
}

bool BatchScan::worth_reporting() const noexcept {
    // (Two flags only: reading many would pull lines the threads write.)
    if (reported_ >= count_) return false;
    return done(reported_) && done(std::min(count_, reported_ + kReportEvery) - 1);
}

// Reports the texts done from `reported_` on; false with an exception set.
bool BatchScan::report_done() {
    for (; reported_ < count_ && done(reported_); ++reported_) {
        // Outcomes were written on other cores: the next ones are fetched meanwhile.
        if (reported_ + kFetchAhead < count_) __builtin_prefetch(&outcomes_[reported_ + kFetchAhead]);
        TextOutcome& outcome = outcomes_[reported_];
        PyObject* one = nullptr;
        if (request_.packed) {
            const Py_ssize_t n = append_packed(names_met_, outcome, names_.get());
            if (n >= 0) one = PyLong_FromSsize_t(n);
        } else {
            one = result_of(names_met_, outcome, request_.match.positions);
        }
        if (one == nullptr) return false;
        PyList_SET_ITEM(results_.get(), static_cast<Py_ssize_t>(reported_), one);
        // Read, not written, unless it holds occurrences: the line stays
        // where the threads will write it next.
        if (outcome.occurrences.capacity() != 0) outcome.occurrences = std::vector<Occurrence>();
        records_.cleaned(reported_ + 1);
    }
    return true;
}

// The lock taken back to report what is done, and let go again.
bool BatchScan::report_under_lock(PyThreadState*& saved, CallerShare& share) {
    PyThreadState* state = saved;
    saved = nullptr;
    PyEval_RestoreThread(state);
    const std::size_t before = reported_;
    const auto started = std::chrono::steady_clock::now();
    const bool ok = report_done();
    share.reported(reported_ - before, std::chrono::steady_clock::now() - started);
    saved = PyEval_SaveThread();
    return ok;
}

// The caller's part without the lock: its share of the scanning, and the
// reports. False when a report raised.
bool BatchScan::scan_and_report(PyThreadState*& saved) {
    ThreadScratch& own = thread_scratch();
    CallerShare share(threads_, kChunk);
    const ChunkView view{ready_, outcomes_, count_, &stop_};
    std::size_t own_at = 0;
    std::size_t any_at = 0;
    for (;;) {
        const std::size_t taken = claims_.taken();
        const bool claimed_all = taken >= chunks_;
        const bool scans = !claimed_all && share.scans_next(taken * kChunk);
        if (threads_ > 1 && (worth_reporting() || (!scans && reported_ < count_ && done(reported_)))) {
            if (!report_under_lock(saved, share)) return false;  // the threads stop and join
            continue;
        }
        if (scans) {
            const auto started = std::chrono::steady_clock::now();
            const std::size_t c = claims_.next(own.sorted, own_at, any_at);
            if (c == chunks_) continue;
            if (!scan_chunk(c, view, request_.match, own)) return true;
            share.scanned(std::chrono::steady_clock::now() - started);
            continue;
        }
        if (reported_ == count_ || stop_.load(std::memory_order_relaxed)) return true;
        if (claimed_all && threads_ == 1) return true;
        std::this_thread::yield();
    }
}

// Under the lock, the threads joined: what is left reported, or the
// failure of a thread raised.
PyObject* BatchScan::finish() {
    if (!report_done()) return nullptr;
    if (stop_.load(std::memory_order_relaxed)) {  // a thread failed
        for (std::size_t i = 0; i < count_; ++i) {
            if (outcomes_[i].error != ScanError::none) {
                raise_failure(outcomes_[i].error);
                return nullptr;
            }
        }
    }
    if (request_.packed) return PyTuple_Pack(2, results_.get(), names_.get());
    return results_.release();
}

PyObject* BatchScan::run() {
    if (make_results() < 0) return nullptr;
    ScratchLease scratch(threads_ - 1);  // outlives the threads
    ThreadScratch& own = thread_scratch();
    own.sorted.reserve(chunks_);
    for (std::size_t k = 0; k + 1 < threads_; ++k) scratch[k].sorted.reserve(chunks_);
    std::exception_ptr failure;
    bool ok = true;
    PyThreadState* saved = nullptr;
    try {
        HelperThreads helpers;  // stopped and joined when this block ends, however it ends
        helpers.stop = &stop_;
        helpers.threads.reserve(threads_ - 1);
        for (std::size_t k = 0; k + 1 < threads_; ++k) {
            ThreadScratch& mine = scratch[k];
            faults::allocation_point();  // a thread that cannot be started
            helpers.threads.emplace_back([this, &mine]() { help(mine); });
        }
        sort_chunks(own.sorted);
        while (chunks_sorted_.load(std::memory_order_acquire) < chunks_) std::this_thread::yield();
        if (prepare_set_aside() < 0) return nullptr;
        saved = PyEval_SaveThread();
        ok = scan_and_report(saved);
        helpers.finished = ok;
    } catch (...) {
        failure = caught_or_rethrow();
    }
    if (saved != nullptr) PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    if (!ok) return nullptr;
    return finish();
}

}  // namespace

PyObject* scan_batch(PyObject* const* texts, std::size_t count, const ScanRequest& request,
                     std::size_t threads) {
    RecordsLease records(count);
    BatchScan batch(texts, count, request, threads, records);
    return batch.run();
}

}  // namespace scanner
}  // namespace skorvel
