// Blanks: characters a scan reads as spaces, by a rule of the caller's (a
// Python callable of one character). The rule is asked once per character:
// for the 256 Latin-1 code points when the object is made, for wider ones
// the first time a text holds them (under the lock), and the answers are
// kept by the object. A blanked character is replaced by a space before the
// text is lowered, one for one, so offsets keep counting the text's own
// characters.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/capi/pyref.hpp"
#include "common/text/text.hpp"
#include "common/text/words.hpp"

namespace skorvel {
namespace scanner {

struct BlanksObject {
    PyObject_HEAD
    PyObject* rule;
    // text::latin1.lower with every blanked code point a space.
    unsigned char lower[256];
    bool latin1[256];  // the rule's answer for each Latin-1 code point
    std::unordered_map<Py_UCS4, bool>* wide;  // answers for wider characters

    // 1 when c is blanked, 0 when not, -1 with an exception set. Under the
    // lock; the rule may run Python code.
    int blanked(Py_UCS4 c) {
        if (c < 0x100) return latin1[c] ? 1 : 0;
        auto found = wide->find(c);
        if (found != wide->end()) return found->second ? 1 : 0;
        const int b = ask(c);
        if (b < 0) return -1;
        if (wide->size() < kKept) wide->emplace(c, b != 0);
        return b;
    }

    // The rule's answer for c, not kept.
    int ask(Py_UCS4 c);

    static constexpr std::size_t kKept = std::size_t{1} << 16;
};

extern PyTypeObject BlanksType;

int ready_blanks_type();

// The Blanks object given for `blanks=` (None: null), or -1 with TypeError.
int blanks_argument(PyObject* value, BlanksObject** out);

// `s` (an exact, ready str) with every blanked character a space; `s`
// itself (a new reference) when none is. Null with an exception set.
PyObject* blank_text(PyObject* s, BlanksObject* blanks);

// Words::split_latin1 with `lower` (a BlanksObject's) in place of the
// host's table: blanked characters become delimiters on the way.
inline void split_latin1_blanked(Words& words, const Py_UCS1* s, std::size_t n, bool ascii,
                                 const unsigned char* lower) {
    std::size_t size = n;
    if (!ascii) {
        size = 0;
        for (std::size_t i = 0; i < n; ++i) size += text::utf8_width(lower[s[i]]);
    }
    words.joined.resize(size + 1 + Words::kSlack);
    char* out = &words.joined[0];
    if (ascii) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(lower[s[i]]);
    } else {
        for (std::size_t i = 0; i < n; ++i) out = text::put_utf8(out, lower[s[i]]);
    }
    words.split_in_place(size);
}

}  // namespace scanner
}  // namespace skorvel
