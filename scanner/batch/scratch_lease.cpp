#include "scanner/batch/scratch_lease.hpp"

#include "common/capi/pyref.hpp"

namespace skorvel {
namespace scanner {

namespace {

// The scratch of earlier batches' threads, kept. Used under the lock only.
class KeptScratch {
public:
    static KeptScratch& process() {
        static KeptScratch* kept = new KeptScratch();  // never freed: no order at exit
        return *kept;
    }

    std::unique_ptr<ThreadScratch> take() {
        if (free_.empty()) return std::unique_ptr<ThreadScratch>(new ThreadScratch());
        std::unique_ptr<ThreadScratch> scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
    }

    void give_back(std::unique_ptr<ThreadScratch> scratch) {
        if (free_.size() < kMost) free_.push_back(std::move(scratch));
    }

private:
    // Kept at most: one per thread of a batch of this many threads.
    static constexpr std::size_t kMost = 64;
    std::vector<std::unique_ptr<ThreadScratch>> free_;
};

}  // namespace

ScratchLease::ScratchLease(std::size_t n) {
    scratch_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) scratch_.push_back(KeptScratch::process().take());
}

ScratchLease::~ScratchLease() noexcept(false) {
    if (!holds_interpreter_lock()) return;
    for (auto& scratch : scratch_) KeptScratch::process().give_back(std::move(scratch));
}

}  // namespace scanner
}  // namespace skorvel
