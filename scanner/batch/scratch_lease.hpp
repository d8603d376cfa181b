// The scratch of a batch's helper threads (matching/matcher.hpp), kept for
// the next batch: its threads are new, and a fresh scratch's word answers
// would be learnt again by every thread of every call.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "scanner/matching/matcher.hpp"

namespace skorvel {
namespace scanner {

// The scratch of one batch's helper threads, taken and given back under the lock.
class ScratchLease {
public:
    explicit ScratchLease(std::size_t n);
    // Unwound without the lock (a forced unwind), the scratch is freed, not kept.
    ~ScratchLease() noexcept(false);
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    ThreadScratch& operator[](std::size_t k) noexcept { return *scratch_[k]; }

private:
    std::vector<std::unique_ptr<ThreadScratch>> scratch_;
};

}  // namespace scanner
}  // namespace skorvel
