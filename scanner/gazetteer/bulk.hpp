// A gazetteer built from a whole list at once (from_entities): the prefix
// filter and the copy of the keys are filled on worker threads, without the
// interpreter's lock, while the caller's thread adds the entities to the
// class. Every worker has a bit array of its own (libbloom's bloom_add is
// not safe on a shared one), OR-ed into the prefix filter at the end: the
// bits are those one thread would set.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/gazetteer/arrays.hpp"

namespace skorvel {
namespace scanner {

// At most this many threads for one build: each past the first holds bit
// arrays of its own (the size of the gazetteer's) while it runs.
constexpr std::size_t kMaxBuildThreads = 64;

// The threads a build of `keys` keys takes when the caller does not say:
// one for a small list, where starting threads costs more than they save.
std::size_t default_build_threads(std::size_t keys);

// The number of distinct word prefixes (whole keys included) of `keys`, as
// KeySet::hash tells them apart, counted on `threads` threads.
std::size_t count_prefixes(const std::vector<std::string_view>& keys, std::size_t threads);

// A BloomRecord released when it goes.
struct OwnedRecord {
    BloomRecord r{};
    OwnedRecord() noexcept { std::memset(&r.rec, 0, sizeof r.rec); }
    ~OwnedRecord() { r.release(); }
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
};

// Fills `arrays.main` and `arrays.prefix` (ready, empty) with every key and
// every word prefix of `keys`, and with `exact` `arrays.keys` with the keys.
// The keys' bytes must stay in place until finish() or the destructor, and
// nothing else may touch `arrays` meanwhile.
class ArrayFill {
public:
    ArrayFill(Arrays& arrays, const std::vector<std::string_view>& keys, bool exact)
        : arrays_(arrays), keys_(keys), exact_(exact) {}
    ~ArrayFill() { join(); }
    ArrayFill(const ArrayFill&) = delete;
    ArrayFill& operator=(const ArrayFill&) = delete;

    // Under the lock: makes room for the keys' copy and the workers' bit
    // arrays, then starts `threads - 1` workers on slices of the keys, the
    // first copying the keys too (none for 1: finish() does it all). -1
    // with an exception set.
    int start(std::size_t threads);

    // Waits for the workers and merges their bits. Under the lock.
    void finish();

private:
    void join() noexcept;

    Arrays& arrays_;
    const std::vector<std::string_view>& keys_;
    bool exact_;
    // The bits of the slices after the first, main and prefix by turns.
    std::vector<std::unique_ptr<OwnedRecord>> spare_;
    std::vector<std::thread> workers_;
};

}  // namespace scanner
}  // namespace skorvel
