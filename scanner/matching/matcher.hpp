// The matcher: one ready text split into words and its runs tested against
// the filters, without the interpreter's lock. It calls nothing of the
// interpreter's and touches no Python object (the ReadyText it reads holds
// one, which it leaves alone).
//
// From each word the run grows while the prefix filter passes, up to the
// window, and each run that passes is tested on the main filter, both with
// libbloom's bloom_check, and a hit confirmed in the scanner's copy of the
// exact set's keys when that is on. A run of k+1 words can be a key only if
// its first k words are a word prefix of that key, and every key and word
// prefix is in the prefix filter: so the prefix filter never stops a run
// that find_all would confirm, and with the exact set the answers are equal.
// Without it they are find_all's minus the Bloom false positives that the
// prefix filter happened to stop.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text/words.hpp"
#include "scanner/gazetteer/arrays.hpp"
#include "scanner/gazetteer/keys.hpp"
#include "scanner/matching/word_memo.hpp"
#include "scanner/text/ready_text.hpp"

namespace skorvel {
namespace scanner {

// Why the matcher gave up on a text.
enum class ScanError : std::uint8_t {
    none,
    out_of_memory,  // std::bad_alloc
    internal,       // any other C++ error
};

// A run of words first..last (inclusive) that passed both filters.
struct Occurrence {
    std::size_t first;
    std::size_t last;
    std::size_t char_begin;  // code points of text.lower(), end exclusive
    std::size_t char_end;
    KeySet::Id id;      // with the exact set: the confirmed key
    std::string bytes;  // without it: the candidate
};

// What the matcher found in one text. Two whole cache lines each:
// neighbouring texts of a batch are scanned by different threads.
struct alignas(64) TextOutcome {
    // The first confirmed keys of a text without positions, kept here: a
    // vector would be allocated on the scanning thread and freed on the
    // caller's, through a lock of the allocator's that the threads share,
    // and the caller frees alone while the others wait. Eleven fill the
    // two lines and hold every key of nine Debian descriptions in ten with
    // the place names and their alternates; three (one line) held those of
    // one in seven.
    static constexpr std::size_t kInline = 11;
    KeySet::Id inline_ids[kInline] = {};
    std::vector<Occurrence> occurrences;
    // The batch call that made the text readable or scanned it, and which
    // (batch/batch_scan.hpp): a value of an earlier call means neither, so
    // that outcomes kept from one call to the next are never cleared.
    std::atomic<std::uint64_t> stage{0};
    std::uint8_t inline_count = 0;
    ScanError error = ScanError::none;
};
static_assert(sizeof(TextOutcome) == 128, "an outcome fills two cache lines");

// What the matcher reads, taken under the lock when a call starts.
struct MatchSettings {
    const std::shared_ptr<Arrays>& held;  // the arrays' owner, for the word memo
    Arrays& arrays;
    bool exact;
    std::size_t window;
    bool positions;
    std::uint64_t call;  // the call's number, unique in the process
};

// What a thread keeps from one text to the next: the split buffers, the
// word answers, and the chunks of a batch it sorted (batch/).
struct alignas(128) ThreadScratch {
    std::vector<std::size_t> sorted;  // the chunks of the batch it sorted, in order
    Words words;
    std::vector<std::size_t> origins;
    std::vector<KeySet::Id> seen_ids;
    WordMemo memo;
};

// The calling thread's own scratch.
ThreadScratch& thread_scratch();

// Finds the occurrences of `text` into `out`. Throws std::bad_alloc.
void match_text(const ReadyText& text, const MatchSettings& settings, TextOutcome& out,
                ThreadScratch& scratch);

}  // namespace scanner
}  // namespace skorvel
