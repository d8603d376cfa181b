// The scanner's copy of the exact set's keys, so that a scan confirms its
// Bloom hits without the interpreter's lock. The keys' bytes lie end to end
// in one buffer (a 32-bit length, then the bytes); an open-addressed table
// of offsets into it finds them. A key's id is its offset plus one, stable
// while the set lives and kept by copies, so that hits of one batch can be
// named once per distinct key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "scanner/gazetteer/hash64.hpp"

namespace skorvel {
namespace scanner {

class KeySet {
public:
    // The scanner's hash (hash64.hpp); also counts distinct prefixes when a
    // gazetteer is sized.
    static std::uint64_t hash(const char* p, std::size_t len) noexcept { return hash64(p, len); }

    using Id = std::uint64_t;  // 0: not a key

    std::size_t size() const noexcept { return count_; }

    // Makes room for one more key of `len` bytes, so that the insert() that
    // follows allocates nothing (and cannot fail). Throws std::bad_alloc.
    void reserve_one(std::size_t len) {
        if (2 * (count_ + 1) > slots_.size()) grow(slots_.empty() ? 1024 : 2 * slots_.size());
        if (arena_.capacity() - arena_.size() < 4 + len) arena_.reserve(2 * arena_.size() + 4 + len);
    }

    // Makes room for `keys` more keys of `bytes` bytes in all, so that
    // that many insert() calls allocate nothing. Throws std::bad_alloc.
    void reserve(std::size_t keys, std::size_t bytes) {
        std::size_t capacity = slots_.empty() ? 1024 : slots_.size();
        while (capacity < 2 * (count_ + keys)) capacity *= 2;
        if (capacity > slots_.size()) grow(capacity);
        arena_.reserve(arena_.size() + 4 * keys + bytes);
    }

    // Adds the key unless present; reserve_one(len) (or reserve) must come first.
    void insert(const char* p, std::size_t len) noexcept {
        const std::uint64_t h = hash(p, len);
        std::size_t i = static_cast<std::size_t>(h) & (slots_.size() - 1);
        for (;; i = (i + 1) & (slots_.size() - 1)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) break;
            if (tag_of(s) == tag(h) && equal(offset_of(s), p, len)) return;
        }
        const std::size_t at = arena_.size();
        const auto n = static_cast<std::uint32_t>(len);
        const char* np = reinterpret_cast<const char*>(&n);
        arena_.insert(arena_.end(), np, np + 4);
        arena_.insert(arena_.end(), p, p + len);
        slots_[i] = (tag(h) << kOffsetBits) | (static_cast<std::uint64_t>(at) + 1);
        ++count_;
    }

    // Removes the key if present, and says whether it was. Its bytes stay
    // in the buffer, so that every id handed out stays valid.
    bool erase(const char* p, std::size_t len) noexcept {
        if (count_ == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t h = hash(p, len);
        std::size_t gap = static_cast<std::size_t>(h) & mask;
        for (;; gap = (gap + 1) & mask) {
            const std::uint64_t s = slots_[gap];
            if (s == 0) return false;
            if (tag_of(s) == tag(h) && equal(offset_of(s), p, len)) break;
        }
        // Backward shift, no tombstones: a later key of the run moves into
        // the gap when the gap lies on its probe path (from its home slot),
        // so every lookup still meets its key before an empty slot.
        for (std::size_t j = (gap + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
            const std::size_t home = home_of(slots_[j]) & mask;
            if (((j - home) & mask) >= ((j - gap) & mask)) {
                slots_[gap] = slots_[j];
                gap = j;
            }
        }
        slots_[gap] = 0;
        --count_;
        return true;
    }

    // The key's id, or 0. Only reads, so any number of threads may look up
    // one set at once.
    Id find(const char* p, std::size_t len) const noexcept {
        if (count_ == 0) return 0;
        const std::uint64_t h = hash(p, len);
        for (std::size_t i = static_cast<std::size_t>(h) & (slots_.size() - 1);;
             i = (i + 1) & (slots_.size() - 1)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return 0;
            if (tag_of(s) == tag(h) && equal(offset_of(s), p, len)) return offset_of(s) + 1;
        }
    }

    std::string_view key(Id id) const noexcept {
        const std::size_t at = static_cast<std::size_t>(id - 1);
        std::uint32_t n;
        std::memcpy(&n, arena_.data() + at, 4);
        return std::string_view(arena_.data() + at + 4, n);
    }

private:
    // A slot: the hash's top bits as a tag above the key's offset plus one.
    static constexpr int kOffsetBits = 40;

    static std::uint64_t tag(std::uint64_t h) noexcept { return h >> kOffsetBits; }
    static std::uint64_t tag_of(std::uint64_t s) noexcept { return s >> kOffsetBits; }
    static std::size_t offset_of(std::uint64_t s) noexcept {
        return static_cast<std::size_t>((s & ((std::uint64_t{1} << kOffsetBits) - 1)) - 1);
    }

    std::size_t home_of(std::uint64_t s) const noexcept {
        const std::size_t at = offset_of(s);
        std::uint32_t n;
        std::memcpy(&n, arena_.data() + at, 4);
        return static_cast<std::size_t>(hash(arena_.data() + at + 4, n));
    }

    bool equal(std::size_t at, const char* p, std::size_t len) const noexcept {
        std::uint32_t n;
        std::memcpy(&n, arena_.data() + at, 4);
        return n == len && std::memcmp(arena_.data() + at + 4, p, len) == 0;
    }


    void grow(std::size_t capacity) {
        std::vector<std::uint64_t> fresh(capacity, 0);
        for (const std::uint64_t s : slots_) {
            if (s == 0) continue;
            const std::size_t at = offset_of(s);
            std::uint32_t n;
            std::memcpy(&n, arena_.data() + at, 4);
            std::size_t i = static_cast<std::size_t>(hash(arena_.data() + at + 4, n)) & (capacity - 1);
            while (fresh[i] != 0) i = (i + 1) & (capacity - 1);
            fresh[i] = s;
        }
        slots_.swap(fresh);
    }

    std::vector<char> arena_;
    std::vector<std::uint64_t> slots_;  // a power of two, at most half full
    std::size_t count_ = 0;
};

}  // namespace scanner
}  // namespace skorvel
