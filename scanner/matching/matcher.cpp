#include "scanner/matching/matcher.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/bloom/bloom_record.hpp"
#include "scanner/testing/faults.hpp"

namespace skorvel {
namespace scanner {

namespace {

// A thread keeps its split buffers up to this size between texts.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

// The filters' answers for the word at p alone, through the thread's memo.
inline WordMemo::Answer first_word(WordMemo& memo, Arrays& arrays, bool exact, const char* p,
                                   std::size_t len) {
    auto test = [&]() {
        const int l = static_cast<int>(len);
        WordMemo::Answer a{false, false, 0};
        a.prefix = Arrays::passes(arrays.prefix, p, l);
        if (!a.prefix) return a;
        a.main = Arrays::passes(arrays.main, p, l);
        if (a.main && exact) {
            a.id = arrays.find(p, len);
            a.main = a.id != 0;
        }
        return a;
    };
    if (len > WordMemo::kMaxWord || !memo.usable()) return test();
    WordMemo::Probe probe = memo.find(p, len);
    if (probe.hit) return probe.answer;
    const WordMemo::Answer a = test();
    memo.put(probe.slot, a);
    return a;
}

// The text into words, as find_all splits it.
void split_text(const ReadyText& text, Words& words) {
    if (text.latin1 != nullptr) {
        if (text.blanked) {
            split_latin1_blanked(words, text.latin1, text.n, text.ascii, text.lower);
        } else {
            words.split_latin1(text.latin1, text.n, text.ascii);
        }
    } else if (text.wide) {
        text.wide->split(words, text.lower);
    } else {
        words.split_utf8(reinterpret_cast<const unsigned char*>(text.utf8), text.n);
    }
}

// The runs of one split text, tested and recorded into its outcome.
class TextMatch {
public:
    TextMatch(const MatchSettings& settings, const ReadyText& text, TextOutcome& out,
              ThreadScratch& scratch)
        : s_(settings), out_(out), scratch_(scratch), words_(scratch.words),
          buf_(words_.joined.data()), starts_(words_.starts.data()), n_(words_.count()) {
        if (s_.positions && !text.ascii) count_continuations();
    }

    // Every run from every word, growing while the prefix filter passes.
    // One loop, with what it reads held in locals: bloom_check is opaque to
    // the compiler, which would read the members afresh after each call.
    void run() {
        Arrays& arrays = s_.arrays;
        WordMemo& memo = scratch_.memo;
        const bool exact = s_.exact;
        const std::size_t window = s_.window;
        const char* const buf = buf_;
        const std::size_t* const starts = starts_;
        const std::size_t n = n_;
        for (std::size_t first = 0; first < n; ++first) {
            const std::size_t begin = starts[first];
            const std::size_t stop = window < n - first ? first + window : n;
            const std::size_t word_len = starts[first + 1] - 1 - begin;
            if (word_len > kMaxKeyBytes) continue;  // no key is that long
            const WordMemo::Answer alone = first_word(memo, arrays, exact, buf + begin, word_len);
            if (!alone.prefix) continue;
            if (alone.main) record(first, first, alone.id);
            for (std::size_t last = first + 1; last < stop; ++last) {
                const std::size_t len = starts[last + 1] - 1 - begin;
                if (len > kMaxKeyBytes) break;  // no key is that long
                const int l = static_cast<int>(len);
                if (!Arrays::passes(arrays.prefix, buf + begin, l)) break;
                if (!Arrays::passes(arrays.main, buf + begin, l)) continue;
                KeySet::Id id = 0;
                if (exact) {
                    id = arrays.find(buf + begin, len);
                    if (id == 0) continue;
                }
                record(first, last, id);
            }
        }
    }

    // Without positions the confirmed keys, each once, into the outcome.
    void keep_confirmed() {
        std::vector<KeySet::Id>& ids = scratch_.seen_ids;
        if (ids.empty()) return;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::size_t k = 0;
        for (; k < ids.size() && k < TextOutcome::kInline; ++k) out_.inline_ids[k] = ids[k];
        out_.inline_count = static_cast<std::uint8_t>(k);
        if (k == ids.size()) return;
        faults::allocation_point();
        out_.occurrences.reserve(ids.size() - k);
        for (; k < ids.size(); ++k) out_.occurrences.push_back(Occurrence{0, 0, 0, 0, ids[k], std::string()});
    }

private:
    // A hit of the run first..last, its key `id` with the exact set.
    void record(std::size_t first, std::size_t last, KeySet::Id id) {
        faults::allocation_point();
        if (s_.exact && !s_.positions) {
            scratch_.seen_ids.push_back(id);
            return;
        }
        const std::size_t begin = starts_[first];
        const std::size_t len = starts_[last + 1] - 1 - begin;
        Occurrence hit{first, last, 0, 0, id, std::string()};
        if (!s_.exact) {
            // Without positions a candidate is reported once per text.
            if (!s_.positions && !seen_.insert(std::string_view(buf_ + begin, len)).second) return;
            hit.bytes.assign(buf_ + begin, len);
        }
        if (s_.positions) {
            const std::vector<std::size_t>& origins = scratch_.origins;
            hit.char_begin = origins[first] - before(first);
            hit.char_end = origins[last] + (words_.end(last) - starts_[last]) - before(last + 1);
        }
        out_.occurrences.push_back(std::move(hit));
    }

    // UTF-8 continuation bytes before word i (the removed delimiters are
    // ASCII), to turn byte offsets into code point offsets.
    void count_continuations() {
        faults::allocation_point();
        continuation_.assign(n_ + 1, 0);
        std::size_t c = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            continuation_[i] = c;
            for (std::size_t b = starts_[i]; b < starts_[i + 1]; ++b) {
                c += (static_cast<unsigned char>(buf_[b]) & 0xC0) == 0x80;
            }
        }
        continuation_[n_] = c;
    }

    std::size_t before(std::size_t i) const noexcept {
        return continuation_.empty() ? 0 : continuation_[i];
    }

    const MatchSettings& s_;
    TextOutcome& out_;
    ThreadScratch& scratch_;
    Words& words_;
    const char* buf_;
    const std::size_t* starts_;
    std::size_t n_;
    std::vector<std::size_t> continuation_;
    std::unordered_set<std::string_view> seen_;
};

// Big buffers are not kept for the next text.
void trim_buffers(ThreadScratch& scratch) {
    Words& words = scratch.words;
    if (words.joined.capacity() > kKeptBuffer) {
        words.joined = std::string();
        words.starts = std::vector<std::size_t>();
        scratch.origins = std::vector<std::size_t>();
    }
}

}  // namespace

// Out of line: inlined, the thread-local look-up was repeated at every use.
[[gnu::noinline]] ThreadScratch& thread_scratch() {
    thread_local ThreadScratch scratch;
    return scratch;
}

void match_text(const ReadyText& text, const MatchSettings& settings, TextOutcome& out,
                ThreadScratch& scratch) {
    out.inline_count = 0;
    out.error = ScanError::none;
    out.occurrences.clear();
    // Afresh for every text: while the thread held the lock between two
    // texts, Python code may have scanned with another gazetteer.
    scratch.memo.begin(settings.held, settings.exact, settings.call);
    scratch.origins.clear();
    scratch.words.origins = settings.positions ? &scratch.origins : nullptr;
    faults::allocation_point();
    split_text(text, scratch.words);
    if (scratch.words.count() == 0 || settings.window == 0) return;
    scratch.seen_ids.clear();
    TextMatch match(settings, text, out, scratch);
    match.run();
    match.keep_confirmed();
    trim_buffers(scratch);
}

}  // namespace scanner
}  // namespace skorvel
