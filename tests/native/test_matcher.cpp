// The matcher against the brute-force reference: a table of cases, the
// boundaries of a text and of the window walked, and random lists and texts.
#include <random>
#include <string>
#include <vector>

#include "tests/native/support/check.hpp"
#include "tests/native/support/core.hpp"

using namespace native_tests;

namespace {

std::string shown_hits(const std::vector<Hit>& hits) {
    std::string s = "[";
    for (const Hit& h : hits) {
        s += "(" + std::to_string(std::get<0>(h)) + "," + std::to_string(std::get<1>(h)) + "," +
             std::to_string(std::get<2>(h)) + "," + std::to_string(std::get<3>(h)) + "," +
             shown(std::get<4>(h)) + ")";
    }
    return s + "]";
}

std::uint64_t next_call() {
    static std::uint64_t call = 0;
    return ++call;
}

// Every way of scanning `text` with `keys` held to the reference; the text
// goes through the latin1 path too when it is ASCII (it lowers as is).
void check_all_ways(const std::vector<std::string>& keys, const std::string& text, const std::string& where) {
    skorvel::scanner::ThreadScratch scratch;
    for (const bool exact : {true, false}) {
        const Built b = build(keys, exact);
        for (const bool positions : {true, false}) {
            const std::vector<Hit> want = reference(b.keys, b.window, text, positions);
            std::vector<Path> paths = {Path::utf8};
            if (lowered_latin1(text) == text) paths.push_back(Path::latin1);
            for (const Path path : paths) {
                const std::vector<Hit> got = match(b, text, positions, scratch, next_call(), path);
                const std::string at = where + (exact ? " exact" : " bits only") +
                                       (positions ? " positions" : "") + (path == Path::latin1 ? " latin1" : "");
                if (!allowed(b, got, want)) {
                    failed(__FILE__, __LINE__, at + ": got " + shown_hits(got) + " want " + shown_hits(want));
                }
            }
        }
    }
}

}  // namespace

TEST(matcher_finds_what_the_reference_finds) {
    const std::vector<std::string> places = {"new york", "new york city", "york", "rio de janeiro",
                                             "s\xc3\xa3o paulo", "paris"};
    struct Row {
        const char* what;
        std::vector<std::string> keys;
        std::string text;
        std::size_t hits;  // the reference's, with positions: the table's own check
    };
    const std::vector<Row> rows = {
        {"nested and overlapping", places, "from new york city via york to paris", 5},
        {"no words", places, "", 0},
        {"delimiters only", places, " \t\r\n ", 0},
        {"a key split by every delimiter", places, "new\tyork\ncity\rnew \t york", 5},
        {"not a word prefix", places, "york new", 1},
        {"punctuation is part of a word", places, "paris, york.", 0},
        {"two-byte characters", places, "s\xc3\xa3o paulo e s\xc3\xa3o  paulo", 2},
        {"a word alone of a longer key", places, "rio de", 0},
        {"the longest key at the end", places, "to rio de janeiro", 1},
        {"a repeated word", {"a a", "a"}, "a a a", 5},
        {"an empty key", {""}, "a b", 0},
        {"a key of two spaces", {"a  b"}, "a  b", 0},
        {"nothing held", {}, "new york", 0},
    };
    for (const Row& r : rows) {
        const Built b = build(r.keys, true);
        CHECK_EQ_AT(reference(b.keys, b.window, r.text, true).size(), r.hits, r.what);
        check_all_ways(r.keys, r.text, r.what);
    }
}

TEST(matches_at_every_boundary_of_text_and_window) {
    // A key of one to four words, at the very start, the very end, alone,
    // and as the window's last word, with every delimiter around it.
    const std::vector<std::string> keys = {"x", "p q", "a b c d", "k l m"};
    const std::string delimiters[] = {" ", "\t", "\n", "\r", " \t\r\n"};
    for (const std::string& key : keys) {
        for (const std::string& d : delimiters) {
            std::string spaced = key;
            for (char& c : spaced) {
                if (c == ' ') c = d[0];
            }
            const std::string cases[] = {
                spaced,                                   // the whole text
                spaced + d + "tail",                      // at the start
                "head" + d + spaced,                      // at the end
                d + spaced + d,                           // delimiters around
                "a b c" + d + spaced,                     // after a key's first words
                spaced + d + spaced,                      // twice, touching
                "k l" + d + spaced,                       // a run cut by the window
            };
            for (const std::string& text : cases) check_all_ways(keys, text, shown(text));
        }
    }
    // The window's last word: a key of `window` words ending the text, and
    // one word too many.
    check_all_ways({"a b c d e f g h"}, "z a b c d e f g h", "the window's last word");
    check_all_ways({"a b c d e f g h"}, "a b c d e f g", "one word short");
}

TEST(matcher_on_random_lists_and_texts) {
    std::mt19937 rng(20270105);
    const std::vector<std::string> words = {"a", "b", "ab", "\xc3\xa9", "new", "york", "aaaaaaaaaaaaaaaaa"};
    const std::string delimiters = " \t\n\r";
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    skorvel::scanner::ThreadScratch scratch;  // kept, so that the word memo is used and reused
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> keys;
        for (std::size_t k = pick(6); k > 0; --k) {
            std::string key = words[pick(words.size())];
            for (std::size_t w = pick(4); w > 0; --w) key += " " + words[pick(words.size())];
            keys.push_back(key);
        }
        std::string text;
        for (std::size_t w = pick(40); w > 0; --w) {
            text += words[pick(words.size())];
            for (std::size_t d = 1 + pick(2); d > 0; --d) text += delimiters[pick(4)];
        }
        if (pick(2) == 0) text = text.substr(0, text.size() - 1);  // a last word without a delimiter after it
        for (const bool exact : {true, false}) {
            const Built b = build(keys, exact);
            for (const bool positions : {true, false}) {
                const std::vector<Hit> want = reference(b.keys, b.window, text, positions);
                const std::vector<Hit> got = match(b, text, positions, scratch, next_call());
                if (!allowed(b, got, want)) {
                    failed(__FILE__, __LINE__, "round " + std::to_string(round) + " " + shown(text) +
                                                   ": got " + shown_hits(got) + " want " + shown_hits(want));
                }
            }
        }
    }
}
