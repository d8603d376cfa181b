// The thread's memo of single words: what it answers, and when it forgets.
#include <cstring>
#include <memory>
#include <string>

#include "scanner/matching/word_memo.hpp"
#include "tests/native/support/check.hpp"

using skorvel::scanner::Arrays;
using skorvel::scanner::WordMemo;

namespace {

// A word with the split buffer's slack after it, as the memo reads it.
struct Word {
    std::string buf;
    std::size_t len;
    explicit Word(const std::string& w, char after = ' ') : buf(w + std::string(16, after)), len(w.size()) {}
};

std::unique_ptr<WordMemo> ready_memo(const std::shared_ptr<Arrays>& a, bool exact, std::uint64_t call) {
    std::unique_ptr<WordMemo> m(new WordMemo());
    m->begin(a, exact, call);
    while (!m->usable()) {
    }
    return m;
}

bool remembered(WordMemo& m, const Word& w, const WordMemo::Answer& want) {
    const WordMemo::Probe p = m.find(w.buf.data(), w.len);
    return p.hit && p.answer.prefix == want.prefix && p.answer.main == want.main && p.answer.id == want.id;
}

void remember(WordMemo& m, const Word& w, const WordMemo::Answer& a) {
    const WordMemo::Probe p = m.find(w.buf.data(), w.len);
    m.put(p.slot, a);
}

}  // namespace

TEST(memo_is_made_after_enough_words) {
    WordMemo m;
    int calls = 1;
    while (!m.usable()) ++calls;
    CHECK_EQ(calls, 2048);
    CHECK(m.usable());
}

TEST(memo_answers_each_word_by_all_its_bytes) {
    auto a = std::make_shared<Arrays>();
    auto m = ready_memo(a, true, 1);
    const WordMemo::Answer yes{true, true, 42};
    // Words that share all but one byte, or a prefix, at both of the
    // memo's block sizes (up to 8 bytes, up to 16).
    const std::string words[] = {"a", "ab", "abcdefgh", "abcdefgi", "abcdefghi", "abcdefghijklmnop",
                                 "abcdefghijklmnoq", "abcdefghijklmno"};
    for (const std::string& w : words) {
        CHECK_EQ_AT(m->find(Word(w).buf.data(), w.size()).hit, false, w);
    }
    remember(*m, Word("abcdefgh"), yes);
    remember(*m, Word("abcdefghijklmnop"), yes);
    CHECK(remembered(*m, Word("abcdefgh"), yes));
    CHECK(remembered(*m, Word("abcdefghijklmnop"), yes));
    for (const char* w : {"abcdefgi", "abcdefghi", "abcdefghijklmnoq", "abcdefghijklmno", "abcdefg"}) {
        CHECK_EQ_AT(m->find(Word(w).buf.data(), std::strlen(w)).hit, false, w);
    }
    // The bytes after the word (the buffer's slack) are not part of it.
    CHECK(remembered(*m, Word("abcdefgh", 'x'), yes));
}

TEST(memo_forgets_when_the_arrays_change) {
    const Word w("york");
    struct Row {
        const char* what;
        bool exact_before;
        bool same_arrays;
        bool exact_after;
        std::uint64_t call_after;
        bool key_added;
        bool kept;
    };
    const Row rows[] = {
        {"exact, same arrays, next call", true, true, true, 2, false, true},
        {"exact, a key added", true, true, true, 2, true, false},
        {"exact, other arrays", true, false, true, 1, false, false},
        {"no exact set, same call", false, true, false, 1, false, true},
        {"no exact set, next call", false, true, false, 2, false, false},
        {"exact set turned off", true, true, false, 1, false, false},
    };
    for (const Row& r : rows) {
        auto arrays = std::make_shared<Arrays>();
        auto other = std::make_shared<Arrays>();
        auto m = ready_memo(arrays, r.exact_before, 1);
        remember(*m, w, WordMemo::Answer{true, false, 0});
        if (r.key_added) {
            arrays->keys.reserve_one(4);
            arrays->keys.insert("york", 4);
        }
        m->begin(r.same_arrays ? arrays : other, r.exact_after, r.call_after);
        CHECK_EQ_AT(m->find(w.buf.data(), w.len).hit, r.kept, r.what);
    }
}

TEST(memo_entries_never_outlive_a_wrap_of_epochs) {
    auto a = std::make_shared<Arrays>();
    auto b = std::make_shared<Arrays>();
    auto m = ready_memo(a, true, 1);  // epoch 2
    const Word w("paris");
    remember(*m, w, WordMemo::Answer{true, true, 7});
    // Every change of arrays is a new epoch: 65,533 reach the last, one
    // wraps to 1 and one more is the entry's epoch again.
    for (int i = 0; i < 65535; ++i) m->begin(i % 2 == 0 ? b : a, true, 1);
    CHECK_EQ(m->find(w.buf.data(), w.len).hit, false);
}
