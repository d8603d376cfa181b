// Character classes shared by the entity key and the text split.
#pragma once
#include <Python.h>
#include <cstddef>

namespace skorvel {
namespace text {

// str.isspace() for ASCII code points: also 0x1C to 0x1F.
inline bool ascii_isspace(unsigned char c) noexcept {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

inline unsigned char ascii_lower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The only bytes that separate the words of a text.
inline bool is_delimiter(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Legacy (not yet ready) strings exist up to 3.11.
inline int ready(PyObject* s) noexcept {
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
