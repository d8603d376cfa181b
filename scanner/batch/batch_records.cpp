/*
 * Lends a batch its per-text arrays, from the calling thread's kept set or from a fresh one that
 * dies with the lease. The constructor grows the arrays and never shrinks them; the destructor
 * empties only what the batch said it may have left filled.
 */
#include "scanner/batch/batch_records.hpp"

namespace skorvel {
namespace scanner {

namespace {

// A thread keeps the records of at most this many texts.
constexpr std::size_t kKeptRecords = std::size_t{1} << 16;

void make_room(BatchRecords& r, std::size_t count) {
    if (r.texts.size() < count) r.texts.resize(count);
    if (r.set_aside.size() < count) r.set_aside.resize(count);
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    if (r.set_aside_count.size() < chunks) r.set_aside_count.resize(chunks);
    if (r.taken_capacity < chunks) {
        // The capacity is zero while no array is held, so an allocation that throws leaves a state
        // the next call can grow from.
        r.taken.reset();
        r.taken_capacity = 0;
        r.taken.reset(new std::atomic<std::uint64_t>[chunks]());
        r.taken_capacity = chunks;
    }
    if (r.capacity < count) {
        r.outcomes.reset();
        r.capacity = 0;
        r.outcomes.reset(new TextOutcome[count]);
        r.capacity = count;
    }
}

}  // namespace

RecordsLease::RecordsLease(std::size_t count) : count_(count) {
    thread_local BatchRecords kept;
    if (!kept.in_use && count <= kKeptRecords) {
        records_ = &kept;
    } else {
        own_.reset(new BatchRecords());
        records_ = own_.get();
    }
    make_room(*records_, count);
    // Last: a constructor that throws runs no destructor to take it back.
    records_->in_use = true;
}

RecordsLease::~RecordsLease() noexcept(false) {
    for (std::size_t c = 0; c < chunks_prepared_; ++c) {
        const std::size_t* aside = records_->set_aside.data() + c * kChunk;
        for (std::size_t k = 0; k < records_->set_aside_count[c]; ++k) records_->texts[aside[k]] = ReadyText();
    }
    for (std::size_t i = clean_to_; i < count_; ++i) {
        records_->outcomes[i].occurrences = std::vector<Occurrence>();
    }
    // Cleared last: releasing a text above can run Python code that scans again on this thread,
    // which must then get other records.
    records_->in_use = false;
}

}  // namespace scanner
}  // namespace skorvel
