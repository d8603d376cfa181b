// What the C++ tests and the fuzz targets share: gazetteer arrays built from
// a list of keys, the matcher run on a text, the brute-force reference it is
// held to, and saved forms written and read back. No interpreter runs: the
// Latin-1 tables the host would give are filled here.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/text/text.hpp"
#include "scanner/gazetteer/arrays.hpp"
#include "scanner/gazetteer/saved_layout.hpp"
#include "scanner/gazetteer/word_prefixes.hpp"
#include "scanner/matching/matcher.hpp"

namespace native_tests {

using skorvel::scanner::Arrays;
using skorvel::scanner::FormError;
using skorvel::scanner::FormFault;
using skorvel::scanner::SavedForm;

// The tables text::init_latin1 reads from the host: str.lower() of the 256
// one-byte code points (A-Z and U+00C0-U+00DE but U+00D7 move by 0x20) and
// str.isspace() (a pure function of the host's library).
inline void use_host_latin1_tables() {
    auto& t = skorvel::text::latin1;
    for (int c = 0; c < 256; ++c) {
        const bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
        t.lower[c] = static_cast<unsigned char>(upper ? c + 0x20 : c);
        t.space[c] = Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)) != 0;
    }
    t.usable = true;
}

// The word count of a key as the text split makes it: runs of the four delimiters.
inline std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : s) {
        if (skorvel::text::is_delimiter(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// A gazetteer's arrays, as its adds leave them.
struct Built {
    std::shared_ptr<Arrays> arrays;
    bool exact = false;
    std::int32_t size = 1000;
    double rate = 0.01;
    std::size_t window = 0;
    std::vector<std::string> keys;  // as added, in order, each once
};

// Keys added as a gazetteer adds them: each into the main filter, its word
// prefixes into the prefix filter, into the keys' copy with the exact set;
// the window is the most words a key has. Null arrays if libbloom fails.
inline Built build(const std::vector<std::string>& keys, bool exact, double rate = 0.01) {
    Built b;
    b.exact = exact;
    b.rate = rate;
    b.size = static_cast<std::int32_t>(std::max<std::size_t>(1000, keys.size()));
    auto arrays = std::make_shared<Arrays>();
    if (!arrays->main.init_quiet(b.size, rate) || !arrays->prefix.init_quiet(b.size, rate)) return b;
    std::set<std::string> seen;
    for (const std::string& k : keys) {
        if (!seen.insert(k).second) continue;
        b.keys.push_back(k);
        arrays->main.add(k.data(), k.size());
        skorvel::scanner::for_each_prefix(k, [&](std::size_t n) { arrays->prefix.add(k.data(), n); });
        if (exact) {
            arrays->keys.reserve_one(k.size());
            arrays->keys.insert(k.data(), k.size());
        }
        b.window = std::max(b.window, split_words(k).size());
    }
    b.arrays = arrays;
    return b;
}

inline std::string_view bits_of(const skorvel::BloomRecord& r) {
    return std::string_view(reinterpret_cast<const char*>(r.data()), r.byte_count());
}

// The saved form of `b`: its keys in the order given, with the exact set.
inline std::string saved(const Built& b) {
    std::string out;
    skorvel::scanner::start_saved(
        out, skorvel::scanner::SavedHeader{b.exact, b.size, b.arrays->prefix.rec.entries, b.rate,
                                           b.window, bits_of(b.arrays->main), bits_of(b.arrays->prefix)});
    const std::size_t keys = b.exact ? b.keys.size() : 0;
    for (std::size_t i = 0; i < keys; ++i) skorvel::scanner::append_saved_key(out, b.keys[i].data(), b.keys[i].size());
    skorvel::scanner::finish_saved(out, keys);
    return out;
}

// The form read back the way a load does: the fields read and checked, the
// arrays filled, each key once and in both arrays. False with `error`.
inline bool load(const std::string& data, Built& out, FormError& error) {
    SavedForm f;
    if (!skorvel::scanner::read_saved(data.data(), data.size(), f, error)) return false;
    auto arrays = std::make_shared<Arrays>();
    if (!arrays->main.init_quiet(f.size, f.error_rate) ||
        !arrays->prefix.init_quiet(f.prefix_size, f.error_rate)) {
        error.fault = FormFault::no_memory;
        return false;
    }
    if (f.main_len != 0) std::memcpy(arrays->main.mutable_data(), f.main_bits, f.main_len);
    if (f.prefix_len != 0) std::memcpy(arrays->prefix.mutable_data(), f.prefix_bits, f.prefix_len);
    out.keys.clear();
    for (const auto& k : f.keys) {
        arrays->keys.reserve_one(k.second);
        arrays->keys.insert(data.data() + k.first, k.second);
        out.keys.emplace_back(data.data() + k.first, k.second);
    }
    if (arrays->keys.size() != f.keys.size()) {
        error = skorvel::scanner::duplicate_key_error();
        return false;
    }
    if (!skorvel::scanner::check_keys_in(*arrays, data.data(), f, error)) return false;
    out.arrays = arrays;
    out.exact = f.exact();
    out.size = f.size;
    out.rate = f.error_rate;
    out.window = static_cast<std::size_t>(f.window);
    return true;
}

// One occurrence: words first..last, code points [begin, end), the key or
// candidate bytes. Without positions only `key` is set.
using Hit = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::string>;

// How the matcher reads the text: lowered UTF-8, or a one-byte str lowered
// on the way.
enum class Path { utf8, latin1 };

// The matcher's answer for `text`, sorted.
inline std::vector<Hit> match(const Built& b, const std::string& text, bool positions,
                              skorvel::scanner::ThreadScratch& scratch, std::uint64_t call,
                              Path path = Path::utf8) {
    skorvel::scanner::ReadyText ready;
    ready.n = text.size();
    ready.ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (path == Path::latin1) {
        ready.latin1 = reinterpret_cast<const Py_UCS1*>(text.data());
    } else {
        ready.utf8 = text.data();
    }
    const skorvel::scanner::MatchSettings settings{b.arrays, *b.arrays, b.exact, b.window, positions, call};
    skorvel::scanner::TextOutcome out;
    skorvel::scanner::match_text(ready, settings, out, scratch);
    std::vector<Hit> hits;
    auto name = [&](const skorvel::scanner::Occurrence& o) {
        return b.exact ? std::string(b.arrays->keys.key(o.id)) : o.bytes;
    };
    if (!positions && b.exact) {
        for (std::size_t i = 0; i < out.inline_count; ++i) {
            hits.emplace_back(0, 0, 0, 0, std::string(b.arrays->keys.key(out.inline_ids[i])));
        }
        for (const auto& o : out.occurrences) hits.emplace_back(0, 0, 0, 0, name(o));
    } else {
        for (const auto& o : out.occurrences) {
            if (positions) {
                hits.emplace_back(o.first, o.last + 1, o.char_begin, o.char_end, name(o));
            } else {
                hits.emplace_back(0, 0, 0, 0, name(o));
            }
        }
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

// Text as the latin1 path reads it: each byte a code point, lowered, as UTF-8.
inline std::string lowered_latin1(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const unsigned char l = skorvel::text::latin1.lower[static_cast<unsigned char>(c)];
        if (l < 0x80) {
            out += static_cast<char>(l);
        } else {
            out += static_cast<char>(0xC0 | (l >> 6));
            out += static_cast<char>(0x80 | (l & 0x3F));
        }
    }
    return out;
}

// Every run of up to `window` words of `text` (lowered UTF-8) whose words
// joined by single spaces are one of `keys`: by brute force, from the
// definition. Each key once without positions.
inline std::vector<Hit> reference(const std::vector<std::string>& keys, std::size_t window,
                                  const std::string& text, bool positions) {
    const std::set<std::string> wanted(keys.begin(), keys.end());
    std::size_t longest = 0;  // a longer run is no key
    for (const std::string& k : keys) longest = std::max(longest, k.size());
    std::vector<std::size_t> begins, ends;
    for (std::size_t i = 0; i < text.size();) {
        if (skorvel::text::is_delimiter(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !skorvel::text::is_delimiter(static_cast<unsigned char>(text[j]))) ++j;
        begins.push_back(i);
        ends.push_back(j);
        i = j;
    }
    auto code_points = [&](std::size_t bytes) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < bytes; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        return n;
    };
    std::set<Hit> hits;
    for (std::size_t first = 0; first < begins.size(); ++first) {
        std::string run;
        for (std::size_t last = first; last < begins.size() && last - first < window; ++last) {
            if (last > first) run += ' ';
            run.append(text, begins[last], ends[last] - begins[last]);
            if (run.size() > longest) break;
            if (wanted.count(run) == 0) continue;
            if (positions) {
                hits.emplace(first, last + 1, code_points(begins[first]), code_points(ends[last]), run);
            } else {
                hits.emplace(0, 0, 0, 0, run);
            }
        }
    }
    return std::vector<Hit>(hits.begin(), hits.end());
}

// Whether `got` is what a gazetteer may answer for `want` (the reference):
// equal with the exact set; without it every occurrence found, and every
// other answer one the main filter passes (a Bloom false positive).
inline bool allowed(const Built& b, const std::vector<Hit>& got, const std::vector<Hit>& want) {
    if (b.exact) return got == want;
    if (!std::includes(got.begin(), got.end(), want.begin(), want.end())) return false;
    for (const Hit& h : got) {
        const std::string& k = std::get<4>(h);
        if (!Arrays::passes(b.arrays->main, k.data(), static_cast<int>(k.size()))) return false;
    }
    return true;
}

}  // namespace native_tests
