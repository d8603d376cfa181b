// A two- or four-byte str lowered and encoded without the lock. Under the
// lock its characters above U+00FF are looked up once each: what the host's
// str.lower() makes of each one alone, as UTF-8. A scanning thread then
// writes text.lower().encode("utf-8") from those and from the Latin-1 table.
//
// The host lowers every character by itself (its full lower-case mapping)
// except U+03A3, whose form depends on its neighbours: a text that holds one
// is lowered by the host instead, and so is a text with a surrogate, which
// the encoder refuses (the host then raises as find_all's encode does).
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/text/blanks.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"
#include "common/text/text.hpp"
#include "common/text/words.hpp"

namespace skorvel {
namespace scanner {

// One character above U+00FF and its lowered UTF-8 (at most three code
// points: 12 bytes).
struct WideChar {
    Py_UCS4 c;
    unsigned char len;
    char bytes[12];
};

// The characters looked up so far, kept for the process: a character's
// lowered form never changes. Used under the lock only.
class WideChars {
public:
    static WideChars& process() {
        static WideChars* known = new WideChars();  // never freed: no order at exit
        return *known;
    }

    // The lowered form of c, or null: with an exception set when `failed`,
    // else because it does not fit.
    const WideChar* of(Py_UCS4 c, bool& failed) {
        failed = false;
        auto found = known_.find(c);
        if (found != known_.end()) return found->second.len == 0 ? nullptr : &found->second;
        WideChar w{c, 0, {}};
        PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch) return fail(failed);
        PyRef low = PyRef::steal(PyObject_CallMethodObjArgs(ch.get(), names.lower, nullptr));
        if (!low) return fail(failed);
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(low.get(), &n);
        if (utf8 == nullptr) return fail(failed);
        if (n > 0 && static_cast<std::size_t>(n) <= sizeof w.bytes) {
            w.len = static_cast<unsigned char>(n);
            std::memcpy(w.bytes, utf8, static_cast<std::size_t>(n));
        }
        if (known_.size() >= kKept) {
            last_ = w;  // not kept; valid until the next look-up
            return last_.len == 0 ? nullptr : &last_;
        }
        const WideChar& kept = known_.emplace(c, w).first->second;
        return kept.len == 0 ? nullptr : &kept;
    }

private:
    static constexpr std::size_t kKept = std::size_t{1} << 16;
    WideChar last_{};
    static const WideChar* fail(bool& failed) {
        failed = true;
        return nullptr;
    }
    std::unordered_map<Py_UCS4, WideChar> known_;
};

// One text's characters, ready to lower without the lock.
struct WideText {
    const void* data = nullptr;  // of the str the job keeps
    int kind = 0;
    std::size_t length = 0;      // code points
    std::vector<WideChar> chars;  // its characters above U+00FF, by code point

    // Under the lock, for a ready str of two or four bytes a character:
    // 1 when done, 0 when the host must lower it, -1 with an exception set.
    // A text mostly above U+00FF (most CJK text) is left to the host, which
    // lowers it faster than look-ups per character would. With `blanks`,
    // a blanked character is kept as a space.
    int gather(PyObject* s, WideChars& known, BlanksObject* blanks = nullptr) {
        kind = PyUnicode_KIND(s);
        data = PyUnicode_DATA(s);
        length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        chars.clear();
        const int done = kind == PyUnicode_2BYTE_KIND
                             ? gather_from(static_cast<const Py_UCS2*>(data), known, blanks)
                             : gather_from(static_cast<const Py_UCS4*>(data), known, blanks);
        if (done <= 0) return done;
        std::sort(chars.begin(), chars.end(),
                  [](const WideChar& a, const WideChar& b) { return a.c < b.c; });
        chars.erase(std::unique(chars.begin(), chars.end(),
                                [](const WideChar& a, const WideChar& b) { return a.c == b.c; }),
                    chars.end());
        return 1;
    }

    // Without the lock: the lowered UTF-8 into `words`, split there, with
    // `lower` for the characters below U+0100 (the host's Latin-1 table, or
    // a Blanks object's).
    void split(Words& words, const unsigned char* lower) const {
        if (kind == PyUnicode_2BYTE_KIND) {
            split_from(static_cast<const Py_UCS2*>(data), words, lower);
        } else {
            split_from(static_cast<const Py_UCS4*>(data), words, lower);
        }
    }

private:
    // Texts with more than one character in this many above U+00FF go to the host.
    static constexpr std::size_t kMostlyWide = 8;

    // One loop per width of character, so that each reads its array directly.
    template <typename Unit>
    int gather_from(const Unit* d, WideChars& known, BlanksObject* blanks) {
        Py_UCS4 last = 0;  // runs of one character are common
        std::size_t wide = 0;
        for (std::size_t i = 0; i < length; ++i) {
            i = below_0100_from(d, i);
            if (i == length) break;
            const Py_UCS4 c = d[i];
            if (++wide > length / kMostlyWide + 1) return 0;
            if (c == last) continue;
            if (c == 0x3A3 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
            last = c;
            if (blanks != nullptr) {
                const int b = blanks->blanked(c);
                if (b < 0) return -1;
                if (b != 0) {
                    chars.push_back(WideChar{c, 1, {' '}});
                    continue;
                }
            }
            bool failed = false;
            const WideChar* w = known.of(c, failed);
            if (failed) return -1;
            if (w == nullptr) return 0;
            chars.push_back(*w);
        }
        return 1;
    }

    // The first index from i on of a character above U+00FF, or length.
    // This runs under the lock, over every character of the text: eight
    // bytes are tested at once, most of them Latin-1.
    template <typename Unit>
    std::size_t below_0100_from(const Unit* d, std::size_t i) const noexcept {
        constexpr std::size_t per_word = 8 / sizeof(Unit);
        constexpr std::uint64_t high = sizeof(Unit) == 2 ? 0xFF00FF00FF00FF00ULL : 0xFFFFFF00FFFFFF00ULL;
        for (; i + per_word <= length; i += per_word) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            if ((w & high) != 0) break;
        }
        for (; i < length && d[i] < 0x100; ++i) {
        }
        return i;
    }

    template <typename Unit>
    void split_from(const Unit* d, Words& words, const unsigned char* lower) const {
        std::size_t size = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const Py_UCS4 c = d[i];
            size += c < 0x100 ? text::utf8_width(lower[c]) : find(c).len;
        }
        words.joined.resize(size + 1 + Words::kSlack);
        char* out = &words.joined[0];
        for (std::size_t i = 0; i < length; ++i) {
            const Py_UCS4 c = d[i];
            if (c < 0x100) {
                out = text::put_utf8(out, lower[c]);
            } else {
                const WideChar& w = find(c);
                std::memcpy(out, w.bytes, w.len);
                out += w.len;
            }
        }
        words.split_in_place(size);
    }

    const WideChar& find(Py_UCS4 c) const noexcept {
        return *std::lower_bound(chars.begin(), chars.end(), c,
                                 [](const WideChar& w, Py_UCS4 v) { return w.c < v; });
    }
};

}  // namespace scanner
}  // namespace skorvel
