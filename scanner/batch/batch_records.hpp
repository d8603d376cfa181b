// The per-text records of a batch: each text made ready, its outcome, the
// texts set aside for the lock and the chunks' claims. The calling thread
// keeps them from one call to the next: fresh ones for a large batch are
// megabytes of pages that the kernel maps and zeroes, and later unmaps,
// while the other threads wait for this one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scanner/matching/matcher.hpp"
#include "scanner/text/ready_text.hpp"

namespace skorvel {
namespace scanner {

// Texts sorted, and then scanned, at once by a thread (batch_scan.hpp).
constexpr std::size_t kChunk = 64;

struct BatchRecords {
    std::vector<ReadyText> texts;
    std::vector<std::size_t> set_aside;        // texts left for the lock, by chunk
    std::vector<std::size_t> set_aside_count;  // how many in each chunk
    std::unique_ptr<std::atomic<std::uint64_t>[]> taken;  // by chunk, the call that took it to scan
    std::size_t taken_capacity = 0;
    std::unique_ptr<TextOutcome[]> outcomes;
    std::size_t capacity = 0;  // of outcomes
    bool in_use = false;
};

// Records for one batch of `count` texts: the thread's own, or fresh ones
// for a larger batch or for a scan that a finaliser runs while this
// thread's own are in use. At rest no text holds a copy (a text read in
// place holds only pointers, which the next use overwrites) and no outcome
// holds occurrences; what an outcome says is only believed for the call
// that wrote it. The batch tells the lease what it left: it ends under the
// lock, since releasing a text's copy releases a reference.
class RecordsLease {
public:
    explicit RecordsLease(std::size_t count);
    ~RecordsLease() noexcept(false);
    RecordsLease(const RecordsLease&) = delete;
    RecordsLease& operator=(const RecordsLease&) = delete;

    ReadyText* texts() noexcept { return records_->texts.data(); }
    std::size_t* set_aside() noexcept { return records_->set_aside.data(); }
    std::size_t* set_aside_count() noexcept { return records_->set_aside_count.data(); }
    TextOutcome* outcomes() noexcept { return records_->outcomes.get(); }
    std::atomic<std::uint64_t>* taken() noexcept { return records_->taken.get(); }

    // The set-aside texts of chunks below `chunks` may have been prepared.
    void prepared(std::size_t chunks) noexcept { chunks_prepared_ = chunks; }
    // The outcomes below `n` were reported, and their occurrences freed.
    void cleaned(std::size_t n) noexcept { clean_to_ = n; }

private:
    std::size_t count_;
    std::size_t chunks_prepared_ = 0;
    std::size_t clean_to_ = 0;
    BatchRecords* records_ = nullptr;
    std::unique_ptr<BatchRecords> own_;
};

}  // namespace scanner
}  // namespace skorvel
