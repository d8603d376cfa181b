// Character classes shared by the entity key and the text split.
#pragma once
#include <Python.h>
#include <cstddef>

namespace skorvel {
namespace text {

// The only bytes that separate the words of a text.
inline bool is_delimiter(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// str.lower() and str.isspace() for the 256 code points of a one-byte str,
// read from the host's own Unicode tables at import so that both fast paths
// give exactly what the host's methods give.
struct Latin1Tables {
    unsigned char lower[256];
    bool space[256];
    // Every one of the 256 lowers to one code point below 256 and stays a
    // delimiter or not, whitespace or not: true on every host seen so far.
    // Checked once at import; without it one-byte strings take the host's
    // own methods like any other.
    bool usable;
};

extern Latin1Tables latin1;

// Fills `latin1`; -1 with an exception set on failure.
int init_latin1();

// Bytes that code point `c` (< 256) takes in UTF-8.
inline std::size_t utf8_width(unsigned char c) noexcept { return c < 0x80 ? 1 : 2; }

// Writes code point `c` (< 256) as UTF-8; returns the position after it.
inline char* put_utf8(char* out, unsigned char c) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Legacy (not yet ready) strings exist up to 3.11.
inline int ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}

// len(s.split()) for an exact, ready str, without building the list.
inline std::size_t count_words(PyObject* s) noexcept {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::size_t count = 0;
    bool in_word = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const bool space = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i));
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

}  // namespace text
}  // namespace skorvel
