// What the filters said of single words, remembered by a thread from one
// text to the next. Every word of a text starts a run, and that run's first
// test (the word alone on the prefix filter) is most of a scan's
// bloom_check calls; the words of real text are mostly a few thousand
// common ones, so a thread that has met a word answers it here instead.
//
// An entry is only ever the outcome of bloom_check (and of the key look-up)
// on the arrays the thread last scanned, and is used only while they are
// unchanged: the same Arrays object (the same control block: a weak
// reference keeps it from being reused) holding the same number of keys.
// With the exact set that is enough, since an add changes the arrays only
// by a new key (adding a key again sets no new bit). Without it an add can
// change the bits and nothing counts it, so there the entries last one call
// (which holds the arrays: an add meanwhile works on a copy).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scanner/gazetteer/arrays.hpp"
#include "scanner/gazetteer/keys.hpp"

namespace skorvel {
namespace scanner {

class WordMemo {
public:
    // The filters' answers for one word alone.
    struct Answer {
        bool prefix;     // it passes the prefix filter
        bool main;       // it passes the main filter (and, with the exact set, is a key)
        KeySet::Id id;   // with the exact set: the key
    };

    // Words longer than this are tested afresh every time (they are rare).
    static constexpr std::size_t kMaxWord = 16;

    // Makes the entries those of `arrays` as scanned by call number `call`.
    void begin(const std::shared_ptr<Arrays>& arrays, bool exact, std::uint64_t call) {
        const std::size_t keys = arrays->keys.size();
        const bool same_arrays = !owner_.owner_before(arrays) && !arrays.owner_before(owner_);
        const bool same = same_arrays && exact == exact_ && (exact ? keys == keys_ : call == call_);
        if (same) return;
        forget();
        owner_ = arrays;
        keys_ = keys;
        exact_ = exact;
        call_ = call;
    }

    // The entry for the word at p (len bytes, 0 < len <= kMaxWord): its
    // answer when `hit`, else a slot to fill with put(). Reads the 8 bytes
    // after the word (the split buffer's slack) when len <= 8, the 16 bytes
    // from p otherwise, so that no byte is copied.
    struct Probe {
        bool hit;
        Answer answer;
        void* slot;
    };

    // False until the thread has met enough words for the entries to pay:
    // a thread that scans a few short texts and ends (one of a small batch)
    // never allocates them.
    bool usable() {
        if (slots_) return true;
        if (++words_before_ < kWordsBefore) return false;
        slots_.reset(new Slot[kSlots]());
        return true;
    }

    // usable() must have been true.
    Probe find(const char* p, std::size_t len) {
        std::uint64_t a, b = 0;
        std::memcpy(&a, p, 8);
        if (len <= 8) {
            a = first_bytes(a, len);
        } else {
            std::memcpy(&b, p + 8, 8);
            b = first_bytes(b, len - 8);
        }
        const std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ len) * 0xff51afd7ed558ccdULL;
        Slot& s = slots_[static_cast<std::size_t>(h >> (64 - kSlotBits))];
        const bool hit = s.epoch == epoch_ && s.len == len && s.a == a && s.b == b;
        Probe probe{hit, Answer{s.prefix != 0, s.main != 0, s.id}, &s};
        if (!hit) {
            s.a = a;
            s.b = b;
            s.len = static_cast<std::uint32_t>(len);
            s.epoch = 0;  // not yet an answer
        }
        return probe;
    }

    void put(void* slot, const Answer& answer) noexcept {
        Slot& s = *static_cast<Slot*>(slot);
        s.prefix = answer.prefix ? 1 : 0;
        s.main = answer.main ? 1 : 0;
        s.id = answer.id;
        s.epoch = epoch_;
    }

private:
    // The first n (1 to 8) bytes in memory of the 8 loaded into w, the others zero.
    static std::uint64_t first_bytes(std::uint64_t w, std::size_t n) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return w & (~std::uint64_t{0} << (8 * (8 - n)));
#else
        return w & (~std::uint64_t{0} >> (8 * (8 - n)));
#endif
    }

    static constexpr int kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;  // 256 KB

    struct alignas(32) Slot {
        std::uint64_t a = 0;  // the word's bytes, zero-padded
        std::uint64_t b = 0;
        KeySet::Id id = 0;
        std::uint32_t len = 0;
        std::uint16_t epoch = 0;  // 0: empty
        std::uint8_t prefix = 0;
        std::uint8_t main = 0;
    };

    // Every entry made stale at once; wiped only when the epochs run out.
    void forget() {
        if (++epoch_ == 0) {
            if (slots_) std::memset(static_cast<void*>(slots_.get()), 0, kSlots * sizeof(Slot));
            epoch_ = 1;
        }
    }

    static constexpr std::size_t kWordsBefore = 2048;

    std::unique_ptr<Slot[]> slots_;
    std::size_t words_before_ = 0;
    std::uint16_t epoch_ = 1;
    std::weak_ptr<Arrays> owner_;
    std::size_t keys_ = 0;
    std::uint64_t call_ = 0;
    bool exact_ = false;
};

}  // namespace scanner
}  // namespace skorvel
