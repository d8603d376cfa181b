// A text into words (common/text/words.hpp), on both of its paths, against
// a plain split at the four delimiters.
#include <string>
#include <vector>

#include "common/text/words.hpp"
#include "tests/native/support/check.hpp"
#include "tests/native/support/core.hpp"

using skorvel::Words;

namespace {

// The words and where each starts in the text, read back from a split.
struct Split {
    std::vector<std::string> words;
    std::vector<std::size_t> origins;
    bool operator==(const Split& o) const { return words == o.words && origins == o.origins; }
};

std::ostream& operator<<(std::ostream& out, const Split& s) {
    for (std::size_t i = 0; i < s.words.size(); ++i) out << s.origins[i] << ":" << native_tests::shown(s.words[i]) << " ";
    return out;
}

Split read_back(const Words& w, const std::vector<std::size_t>& origins) {
    Split s;
    for (std::size_t i = 0; i < w.count(); ++i) {
        s.words.emplace_back(w.joined, w.starts[i], w.end(i) - w.starts[i]);
    }
    s.origins = origins;
    return s;
}

Split expected(const std::string& lowered) {
    Split s;
    s.words = native_tests::split_words(lowered);
    std::size_t at = 0;
    for (const std::string& w : s.words) {
        at = lowered.find(w, at);
        s.origins.push_back(at);
        at += w.size();
    }
    return s;
}

// The joined words: each followed by one space, then the slack.
bool well_formed(const Words& w) {
    if (w.joined.size() != w.size() + Words::kSlack) return false;
    for (std::size_t i = 0; i < w.count(); ++i) {
        if (w.joined[w.end(i)] != ' ' || w.end(i) <= w.starts[i]) return false;
    }
    return true;
}

Split split_utf8(const std::string& text, Words& w) {
    std::vector<std::size_t> origins;
    w.origins = &origins;
    w.split_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    w.origins = nullptr;
    return read_back(w, origins);
}

Split split_latin1(const std::string& text, Words& w) {
    std::vector<std::size_t> origins;
    w.origins = &origins;
    const bool ascii = native_tests::lowered_latin1(text).size() == text.size();
    w.split_latin1(reinterpret_cast<const Py_UCS1*>(text.data()), text.size(), ascii);
    w.origins = nullptr;
    return read_back(w, origins);
}

// Texts whose delimiters fall at every place the split's 16-byte blocks
// and its word copies treat apart.
std::vector<std::string> texts() {
    std::vector<std::string> out = {
        "", " ", "\t\n\r ", "a", " a", "a ", "a b", "a  b", " \t a \r\n b \n",
        "\x0b" "a\x0c" "b\x1c" "c", "a\xc2\xa0" "b", "New York",
    };
    const std::string delimiters = " \t\n\r";
    // One delimiter at each place of a 40-byte word, each delimiter in turn.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string t(40, 'x');
        t[at] = delimiters[at % 4];
        out.push_back(t);
    }
    // Words of every length from 1 to 40 between runs of delimiters.
    for (std::size_t len = 1; len <= 40; ++len) {
        std::string t;
        for (int k = 0; k < 3; ++k) t += std::string(len, static_cast<char>('a' + k)) + delimiters.substr(0, 1 + k);
        out.push_back(t);
    }
    // More delimiters than the block counters hold before they are summed,
    // and more words than a wrapped count would make room for.
    out.push_back(std::string(5000, ' ') + "end");
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "a ";
    out.push_back(many);
    out.push_back("start" + std::string(4096, '\t') + "end" + std::string(4095, '\n'));
    return out;
}

}  // namespace

TEST(utf8_split_matches_the_plain_split) {
    Words w;
    for (const std::string& t : texts()) {
        CHECK_EQ_AT(split_utf8(t, w), expected(t), native_tests::shown(t.substr(0, 60)));
        CHECK_EQ_AT(well_formed(w), true, native_tests::shown(t.substr(0, 60)));
    }
}

TEST(latin1_split_lowers_and_encodes_on_the_way) {
    Words w;
    std::vector<std::string> all = texts();
    // Every one-byte code point, alone and inside words (U+00A0 and U+0085
    // are white space to str.split() but not delimiters here).
    for (int c = 1; c < 256; ++c) {
        all.push_back(std::string(1, static_cast<char>(c)));
        all.push_back("A" + std::string(1, static_cast<char>(c)) + "\xc0" "b " + std::string(20, static_cast<char>(c)));
    }
    all.push_back("\xc0\xc9\xd7\xde\xdf\xff ABC\xa0xyz");
    for (const std::string& t : all) {
        const std::string lowered = native_tests::lowered_latin1(t);
        CHECK_EQ_AT(split_latin1(t, w), expected(lowered), native_tests::shown(t.substr(0, 60)));
        CHECK_EQ_AT(well_formed(w), true, native_tests::shown(t.substr(0, 60)));
    }
}

TEST(lowering_follows_the_host_table) {
    CHECK_EQ(native_tests::lowered_latin1("AZaz@[\xc0\xd6\xd7\xd8\xde\xdf\xff"),
             std::string("azaz@[\xc3\xa0\xc3\xb6\xc3\x97\xc3\xb8\xc3\xbe\xc3\x9f\xc3\xbf"));
    // The bulk ASCII copy lowers 16 bytes at a time, then the tail.
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{";
    Words w;
    split_latin1(upper, w);
    CHECK_EQ(w.joined.substr(0, upper.size()), std::string("abcdefghijklmnopqrstuvwxyz@[`{"));
}
