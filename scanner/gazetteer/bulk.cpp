#include "scanner/gazetteer/bulk.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

#include "scanner/gazetteer/keys.hpp"
#include "scanner/gazetteer/word_prefixes.hpp"
#include "common/capi/guard.hpp"
#include "scanner/testing/faults.hpp"

namespace skorvel {
namespace scanner {

namespace {

// Below this many keys a build runs on the caller's thread alone.
constexpr std::size_t kThreadedFrom = 50000;
// Threads a build takes by default: past four the class's adds on the
// caller's thread are the longest part.
constexpr std::size_t kDefaultThreads = 4;

// Every key of keys[first, end) into `main` and its word prefixes into
// `prefix` (each ready). The lengths were checked against libbloom's int
// when the keys were made.
void add_slice(BloomRecord& main, BloomRecord& prefix, const std::vector<std::string_view>& keys,
               std::size_t first, std::size_t end) noexcept {
    const bool to_main = main.usable();
    const bool to_prefix = prefix.usable();
    for (std::size_t k = first; k < end; ++k) {
        const std::string_view key = keys[k];
        if (to_main) bloom_add(&main.rec, key.data(), static_cast<int>(key.size()));
        if (to_prefix) {
            for_each_prefix(key, [&](std::size_t n) {
                bloom_add(&prefix.rec, key.data(), static_cast<int>(n));
            });
        }
    }
}

// OR-s `from`'s bits into `to`, sized alike.
void merge_bits(BloomRecord& to, const BloomRecord& from) noexcept {
    unsigned char* out = to.mutable_data();
    const unsigned char* in = from.data();
    const std::size_t n = std::min(to.byte_count(), from.byte_count());
    for (std::size_t i = 0; i < n; ++i) out[i] |= in[i];
}

void insert_keys(KeySet& set, const std::vector<std::string_view>& keys) noexcept {
    for (const std::string_view key : keys) set.insert(key.data(), key.size());
}

// Distinct hashes of the prefixes whose hash falls in part `part` of
// `parts` (by its top bits), so that the parts count disjoint sets.
std::size_t count_part(const std::vector<std::string_view>& keys, std::size_t part,
                       std::size_t parts) {
    std::vector<std::uint64_t> seen;
    faults::allocation_point();
    seen.reserve(2 * keys.size() / parts + 16);
    for (const std::string_view key : keys) {
        for_each_prefix(key, [&](std::size_t n) {
            const std::uint64_t h = KeySet::hash(key.data(), n);
            if (parts == 1 || static_cast<std::size_t>((h >> 32) * parts >> 32) == part) {
                seen.push_back(h);
            }
        });
    }
    std::sort(seen.begin(), seen.end());
    return static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// Runs job(i) for i in [0, n) on n threads, the caller's the last; any
// exception a job throws is thrown here once all have ended.
template <typename Job>
void on_threads(std::size_t n, Job&& job) {
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::thread> threads;
    struct Joiner {
        std::vector<std::thread>& t;
        ~Joiner() {
            for (std::thread& one : t) one.join();
        }
    } joiner{threads};
    threads.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        threads.emplace_back([&, i]() {
            faults::on_helper_thread(true);
            try {
                job(i);
            } catch (...) {
                errors[i] = caught_or_rethrow();
            }
        });
    }
    job(n - 1);
    for (std::thread& one : threads) one.join();
    threads.clear();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace

std::size_t default_build_threads(std::size_t keys) {
    if (keys < kThreadedFrom) return 1;
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, std::min(cores, kDefaultThreads));
}

std::size_t count_prefixes(const std::vector<std::string_view>& keys, std::size_t threads) {
    std::vector<std::size_t> counts(threads, 0);
    on_threads(threads, [&](std::size_t i) { counts[i] = count_part(keys, i, threads); });
    std::size_t total = 0;
    for (const std::size_t c : counts) total += c;
    return total;
}

int ArrayFill::start(std::size_t threads) {
    if (exact_) {
        std::size_t bytes = 0;
        for (const std::string_view key : keys_) bytes += key.size();
        arrays_.keys.reserve(keys_.size(), bytes);
    }
    const std::size_t slices = threads - 1;
    for (std::size_t s = 1; s < slices; ++s) {
        for (const BloomRecord* like : {&arrays_.main, &arrays_.prefix}) {
            spare_.push_back(std::unique_ptr<OwnedRecord>(new OwnedRecord()));
            if (spare_.back()->r.init(like->rec.entries, like->rec.error) < 0) return -1;
        }
    }
    workers_.reserve(slices);
    const std::size_t n = keys_.size();
    for (std::size_t s = 0; s < slices; ++s) {
        BloomRecord& main = s == 0 ? arrays_.main : spare_[2 * (s - 1)]->r;
        BloomRecord& prefix = s == 0 ? arrays_.prefix : spare_[2 * (s - 1) + 1]->r;
        const std::size_t first = n * s / slices;
        const std::size_t end = n * (s + 1) / slices;
        // The first worker also copies the keys: the caller's thread is
        // busy with the class's set meanwhile.
        const bool copy_keys = exact_ && s == 0;
        workers_.emplace_back([this, &main, &prefix, first, end, copy_keys]() {
            if (copy_keys) insert_keys(arrays_.keys, keys_);
            add_slice(main, prefix, keys_, first, end);
        });
    }
    return 0;
}

void ArrayFill::finish() {
    if (workers_.empty()) {
        if (exact_) insert_keys(arrays_.keys, keys_);
        add_slice(arrays_.main, arrays_.prefix, keys_, 0, keys_.size());
        return;
    }
    join();
    for (std::size_t i = 0; i < spare_.size(); i += 2) {
        merge_bits(arrays_.main, spare_[i]->r);
        merge_bits(arrays_.prefix, spare_[i + 1]->r);
    }
    spare_.clear();
}

void ArrayFill::join() noexcept {
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

}  // namespace scanner
}  // namespace skorvel
