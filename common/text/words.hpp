// A text's words as find_all sees them, shared by the class's search and the
// scanner: text.lower().encode("UTF-8") split at the four delimiters, the
// words copied into one buffer with one space after each, so that a run of
// words is a slice of it.
#pragma once
#include <Python.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/capi/objects.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"
#include "common/text/text.hpp"

namespace skorvel {

// Bit i of the mask set when byte i of the 16 at `p` is one of the four
// delimiters.
#if defined(__SSE2__)
// 0xFF in each of the 16 bytes at `p` that is a delimiter, 0 elsewhere.
inline __m128i delimiter_bytes16(const char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
}

inline unsigned delimiter_mask16(const char* p) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(delimiter_bytes16(p)));
}
#endif

// The host's str.lower() leaves ASCII as the C locale's tolower does: checked
// once against the tables read from the host, so the bulk copy below may
// lower-case ASCII by arithmetic.
inline bool ascii_lower_is_plain() noexcept {
    static const bool plain = [] {
        const text::Latin1Tables& t = text::latin1;
        for (int c = 0; c < 128; ++c) {
            const int want = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
            if (t.lower[c] != want) return false;
        }
        return true;
    }();
    return plain;
}

// dst[0..n) = lower-cased ASCII src[0..n), by the host's table or, where
// that table is the plain one, 16 bytes at a time.
inline void lower_ascii(char* dst, const Py_UCS1* src, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (ascii_lower_is_plain()) {
        const __m128i before_a = _mm_set1_epi8('A' - 1);
        const __m128i after_z = _mm_set1_epi8('Z' + 1);
        const __m128i bit = _mm_set1_epi8(0x20);
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
            v = _mm_or_si128(v, _mm_and_si128(upper, bit));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
        }
    }
#endif
    const unsigned char* lower = text::latin1.lower;
    for (; i < n; ++i) dst[i] = static_cast<char>(lower[src[i]]);
}

struct Words {
    // The words, each followed by one space, then kSlack spare bytes so that
    // hashing a candidate may read whole 8-byte blocks.
    std::string joined;
    // Offset of each word in `joined`, then one past the last word's space:
    // word i ends (exclusive) at starts[i + 1] - 1.
    std::vector<std::size_t> starts;
    static constexpr std::size_t kSlack = 8;
    // When set, receives the offset of each word in the text before the
    // split (the lower-cased UTF-8 bytes), in word order.
    std::vector<std::size_t>* origins = nullptr;

    std::size_t count() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
    std::size_t end(std::size_t i) const noexcept { return starts[i + 1] - 1; }
    // Size of the words with their spaces, without the slack.
    std::size_t size() const noexcept { return starts.empty() ? 0 : starts.back(); }

    // `joined` holds n bytes of lower-cased UTF-8 (and room for n + 1 +
    // kSlack): squeezes every run of delimiters to one space, in place, and
    // notes where each word starts. A word only ever moves towards the
    // front, so nothing is overwritten before it is read.
    void split_in_place(std::size_t n) {
        char* const b = &joined[0];
        // There is at most one word more than there are delimiters.
        std::size_t delimiters = 0;
        std::size_t q = 0;
#if defined(__SSE2__)
        // Byte counters, summed every 255 blocks before they can wrap.
        while (q + 16 <= n) {
            __m128i counts = _mm_setzero_si128();
            for (int k = 0; k < 255 && q + 16 <= n; ++k, q += 16) {
                counts = _mm_sub_epi8(counts, delimiter_bytes16(b + q));  // 0xFF per delimiter
            }
            const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
            delimiters += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                          static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        }
#endif
        for (; q < n; ++q) delimiters += text::is_delimiter(static_cast<unsigned char>(b[q])) ? 1 : 0;
        starts.resize(delimiters + 2);
        std::size_t* const first_start = starts.data();
        std::size_t* sp = first_start;  // locals, so that the byte stores below need no reloads
        std::size_t out = 0;   // where the next word goes
        std::size_t word = 0;  // where the current word starts in the input
        auto close = [&](std::size_t p) {  // a delimiter (or the end) at p
            if (p > word) {
                const std::size_t len = p - word;
                if (out != word) move_left(b + out, b + word, len);
                if (origins != nullptr) origins->push_back(word);
                *sp++ = out;
                out += len;
                b[out++] = ' ';
            }
            word = p + 1;
        };
        q = 0;
#if defined(__SSE2__)
        for (; q + 16 <= n; q += 16) {
            for (unsigned m = delimiter_mask16(b + q); m != 0; m &= m - 1) {
                close(q + static_cast<std::size_t>(__builtin_ctz(m)));
            }
        }
#endif
        for (; q < n; ++q) {
            if (text::is_delimiter(static_cast<unsigned char>(b[q]))) close(q);
        }
        close(n);
        const auto count = static_cast<std::size_t>(sp - first_start);
        if (count != 0) *sp = out;
        starts.resize(count != 0 ? count + 1 : 0);
        joined.resize(out + kSlack);
    }

    // Copies len bytes to dst < src; the ranges may overlap. Loads come
    // before stores, and a byte is stored only inside dst..dst+len.
    static void move_left(char* dst, const char* src, std::size_t len) noexcept {
        if (len >= 8 && len <= 16) {
            std::uint64_t x, y;
            std::memcpy(&x, src, 8);
            std::memcpy(&y, src + len - 8, 8);
            std::memcpy(dst, &x, 8);
            std::memcpy(dst + len - 8, &y, 8);
        } else if (len >= 4 && len < 8) {
            std::uint32_t x, y;
            std::memcpy(&x, src, 4);
            std::memcpy(&y, src + len - 4, 4);
            std::memcpy(dst, &x, 4);
            std::memcpy(dst + len - 4, &y, 4);
        } else if (len < 4) {
            for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
        } else {
            std::memmove(dst, src, len);
        }
    }

    // UTF-8 bytes, already lower-cased.
    void split_utf8(const unsigned char* s, std::size_t n) {
        joined.resize(n + 1 + kSlack);
        std::memcpy(&joined[0], s, n);
        split_in_place(n);
    }

    // A one-byte str, lower-cased and encoded on the way (the tables are
    // usable).
    void split_latin1(const Py_UCS1* s, std::size_t n, bool ascii) {
        const text::Latin1Tables& t = text::latin1;
        if (ascii) {
            joined.resize(n + 1 + kSlack);
            lower_ascii(&joined[0], s, n);
            split_in_place(n);
            return;
        }
        std::size_t size = n;
        for (std::size_t i = 0; i < n; ++i) size += s[i] >> 7;  // a second byte in UTF-8
        joined.resize(size + 1 + kSlack);
        char* out = &joined[0];
        for (std::size_t i = 0; i < n; ++i) out = text::put_utf8(out, t.lower[s[i]]);
        split_in_place(size);
    }
};

// The text's words: text.lower().encode("UTF-8") split at the delimiters,
// each word followed by one space. An exact str gets the same bytes without
// the calls.
inline int normalise(PyObject* text, Words& words) {
    if (PyUnicode_CheckExact(text)) {
        if (text::ready(text) < 0) return -1;
        if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
            words.split_latin1(PyUnicode_1BYTE_DATA(text),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                               PyUnicode_IS_ASCII(text) != 0);
            return 0;
        }
        PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(text, names.lower, nullptr));
        if (!lowered) return -1;
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &n);
        if (utf8 == nullptr) return -1;
        words.split_utf8(reinterpret_cast<const unsigned char*>(utf8), static_cast<std::size_t>(n));
        return 0;
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(text, names.lower, nullptr));
    if (!lowered) return -1;
    PyRef encoded = PyRef::steal(
        PyObject_CallMethodObjArgs(lowered.get(), names.encode, names.utf8_upper, nullptr));
    if (!encoded) return -1;
    const char* data;
    std::size_t n;
    if (bytes_like_view(encoded.get(), &data, &n) < 0) return -1;
    words.split_utf8(reinterpret_cast<const unsigned char*>(data), n);
    return 0;
}

inline bool is_ascii(std::string_view bytes) noexcept {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// str.title() of an ASCII candidate, made directly: a letter after a letter
// is lower-cased, any other letter upper-cased.
inline PyObject* ascii_title(std::string_view bytes) {
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
    if (out == nullptr) return nullptr;
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
    bool previous_is_cased = false;
    for (const char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (previous_is_cased && upper) c = static_cast<unsigned char>(c + ('a' - 'A'));
        if (!previous_is_cased && lower) c = static_cast<unsigned char>(c - ('a' - 'A'));
        previous_is_cased = lower || upper;
        *dst++ = c;
    }
    return out;
}

}  // namespace skorvel
