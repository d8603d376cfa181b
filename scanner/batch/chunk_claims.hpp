// Which chunks of a batch are taken to be scanned. A thread takes those it
// sorted first, whose texts and outcomes it wrote and still has at hand,
// then any left.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skorvel {
namespace scanner {

class ChunkClaims {
public:
    // `taken` holds, per chunk, the call that took it (the batch's records
    // keep it from one call to the next: a value of an earlier call is free).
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

}  // namespace scanner
}  // namespace skorvel
