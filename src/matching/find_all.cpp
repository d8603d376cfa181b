// SkorvelBloomFilter.find_all: tests every run of consecutive words of a text.
//
// The lower-cased UTF-8 text is copied once into a buffer in which its words
// stand separated by single spaces. A candidate, the run of words i..j joined
// by single spaces, is then simply a slice of that buffer: growing it by one
// word moves its end, and no Python object is made unless the Bloom filter
// says yes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "module/filter_object.hpp"
#include "shared/capi/compat.hpp"
#include "shared/capi/guard.hpp"
#include "shared/capi/objects.hpp"
#include "shared/names.hpp"
#include "shared/capi/pyref.hpp"
#include "shared/text.hpp"

namespace skorvel {

namespace {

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
bool ascii_lower_is_plain() noexcept {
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
void lower_ascii(char* dst, const Py_UCS1* src, std::size_t n) noexcept {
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
int normalise(PyObject* text, Words& words) {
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

// The window test `run_length < sliding_window_max_size`, the field read afresh
// every time. An exact int needs no Python call; its value is remembered while
// the field holds the very same object (held here, so it cannot be recycled).
class WindowTest {
public:
    explicit WindowTest(FilterObject* self) noexcept : self_(self) {}

    // 1 when the run may grow, 0 when not, -1 with an exception set.
    int allows(std::size_t run_length) {
        if (self_->sliding_window_max_size == cached_.get()) return run_length < width_ ? 1 : 0;
        return refresh(run_length);
    }

    // True while the field holds the exact int last read: runs shorter than
    // width() may then grow without another comparison, until Python code
    // next runs.
    bool plain() const noexcept { return self_->sliding_window_max_size == cached_.get(); }
    std::size_t width() const noexcept { return width_; }

private:
    // The field holds another object than last time.
    __attribute__((noinline)) int refresh(std::size_t run_length) {
        PyObject* value = self_->sliding_window_max_size;
        if (!PyLong_CheckExact(value)) return compare(value, run_length);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && overflow == 0 && PyErr_Occurred()) return -1;
        cached_ = PyRef::borrow(value);
        // Runs of `width_` words or more are never allowed.
        width_ = overflow > 0 ? SIZE_MAX
                 : overflow < 0 || v <= 0 ? 0
                                          : static_cast<std::size_t>(v);
        return run_length < width_ ? 1 : 0;
    }

    static int compare(PyObject* value, std::size_t run_length) {
        PyRef held = PyRef::borrow(value);  // the comparison may replace the field
        PyRef length = PyRef::steal(PyLong_FromSize_t(run_length));
        if (!length) return -1;
        PyRef result = PyRef::steal(PyObject_RichCompare(length.get(), held.get(), Py_LT));
        if (!result) return -1;
        return comparison_truth(result.get());
    }

    FilterObject* self_;
    PyRef cached_;
    std::size_t width_ = 0;
};

// A hash of the bytes at p..p+len that may read up to 7 bytes past the end
// (the joined words keep that slack). Any function of the bytes would do:
// every use confirms a match by comparing the bytes.
inline std::uint64_t hash_bytes(const char* p, std::size_t len) noexcept {
    constexpr std::uint64_t k = 0xff51afd7ed558ccdULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ len;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    if (i < len) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w &= ~std::uint64_t{0} >> (8 * (8 - (len - i)));  // the bytes inside, on little-endian
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    return h;
}

// The candidates already reported, as slices of the joined words: an
// open-addressing table, so that remembering one costs no allocation.
class ReportedSet {
public:
    explicit ReportedSet(const char* base) noexcept : base_(base) {}

    bool contains(std::string_view c) const noexcept {
        if (slots_.empty()) return false;
        const std::uint64_t h = hash_bytes(c.data(), c.size());
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.len == 0) return false;
            if (s.hash == h && s.len == c.size() &&
                std::memcmp(base_ + s.offset, c.data(), c.size()) == 0) {
                return true;
            }
        }
    }

    void insert(std::string_view c) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Slot{hash_bytes(c.data(), c.size()), static_cast<std::size_t>(c.data() - base_), c.size()});
        ++used_;
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::size_t offset;
        std::size_t len;  // 0: empty; a candidate is never empty
    };

    void place(const Slot& slot) noexcept {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].len != 0) i = (i + 1) & mask_;
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? 256 : slots_.size() * 2, Slot{0, 0, 0});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.len != 0) place(s);
        }
    }

    const char* base_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

bool is_ascii(std::string_view bytes) noexcept {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// str.title() of an ASCII candidate, made directly: a letter after a letter
// is lower-cased, any other letter upper-cased.
PyObject* ascii_title(std::string_view bytes) {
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

// A Bloom hit: confirm it in the exact set when asked, then report it
// title-cased. An ASCII candidate cannot fail to decode, so it is title-cased
// directly instead of being decoded first.
int report_hit(FilterObject* self, std::string_view bytes, PyObject* matches) {
    const char* data = bytes.data();
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    const bool ascii = is_ascii(bytes);
    PyRef candidate;
    if (!ascii) {
        candidate = PyRef::steal(PyUnicode_DecodeUTF8(data, size, nullptr));
        if (!candidate) return -1;
    }
    PyRef flag = PyRef::borrow(self->use_in_memory_set);
    const int use = PyObject_IsTrue(flag.get());
    if (use < 0) return -1;
    if (use) {
        PyRef key = PyRef::steal(PyBytes_FromStringAndSize(data, size));
        if (!key) return -1;
        PyRef store = PyRef::borrow(self->in_memory_set);
        const int found = PySet_CheckExact(store.get()) ? PySet_Contains(store.get(), key.get())
                                                        : PySequence_Contains(store.get(), key.get());
        if (found <= 0) return found;
    }
    PyRef titled = PyRef::steal(
        ascii ? ascii_title(bytes)
              : PyObject_CallMethodObjArgs(candidate.get(), names.title, nullptr));
    if (!titled) return -1;
    return PySet_Add(matches, titled.get());
}

// Where the search stands: the next run to test is first..last (word
// indexes), `begin` is the byte offset of word `first` in the joined words,
// and the runs up to first..stop-1 may be tested before the window is read
// again.
struct Cursor {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t begin = 0;
    std::size_t stop = 0;
};

// Plans the stretch of runs from first..last: sets `stop`. An exact int
// window is compared once for the whole stretch, anything else for every
// run (Python code run at a hit ends the stretch). False with an exception
// set on failure.
bool plan_stretch(WindowTest& window, bool plain_window, std::size_t n, Cursor& at) {
    if (plain_window) {
        const std::size_t b = window.width();
        at.stop = b < n - at.first ? at.first + b : n;
        return true;
    }
    const int more = window.allows(at.last - at.first);
    if (more < 0) return false;
    at.stop = more ? std::min(at.last + 1, n) : at.first;
    return true;
}

// Tests the runs of the stretch until a Bloom hit: 1 for a hit at
// first..last, 0 for none, -1 with an exception set. Misses run no Python
// code, so neither the record nor the window can change until the next hit:
// with a plain window and a usable record the loop goes on across words,
// each stretch planned here, without returning.
int test_until_hit(BloomRecord& bloom, bool fast, bool plain_window, std::size_t width,
                   const char* buf, const std::size_t* starts, std::size_t n, Cursor& at) {
    if (!fast) {
        for (; at.last < at.stop; ++at.last) {
            const int hit = bloom.check(buf + at.begin, starts[at.last + 1] - 1 - at.begin);
            if (hit != 0) return hit;
        }
        return 0;
    }
    // The cursor in locals: the loop keeps them in registers across calls
    // into libbloom.
    std::size_t first = at.first, last = at.last, begin = at.begin, stop = at.stop;
    int hit = 0;
    for (;;) {
        const char* const data = buf + begin;
        for (; last < stop; ++last) {
            if (bloom.check_usable(data, static_cast<int>(starts[last + 1] - 1 - begin))) {
                hit = 1;
                break;
            }
        }
        // Without a hit, on to the runs of the next words.
        if (hit || !plain_window || ++first == n) break;
        last = first;
        begin = starts[first];
        stop = width < n - first ? first + width : n;
    }
    at = Cursor{first, last, begin, stop};
    return hit;
}

PyObject* find_all(FilterObject* self, PyObject* text) {
    Words words;
    if (normalise(text, words) < 0) return nullptr;
    PyRef matches = PyRef::steal(PySet_New(nullptr));
    if (!matches) return nullptr;
    const std::size_t n = words.count();
    if (n == 0) return matches.release();

    const char* buf = words.joined.data();  // fixed from here on
    const std::size_t* starts = words.starts.data();
    WindowTest window(self);
    // Candidates already in `matches`. While both fields are plain built-ins
    // (a bool flag, an exact set) confirming a repeat runs no Python code and
    // can only add the same string again, so it is skipped.
    ReportedSet reported(buf);
    auto plain_fields = [self]() noexcept {
        PyObject* flag = self->use_in_memory_set;
        return flag == Py_False || (flag == Py_True && PySet_CheckExact(self->in_memory_set));
    };
    BloomRecord& bloom = self->bloom_filter;
    // Every candidate is shorter than the joined words: none can be too long
    // for libbloom's int when they are not.
    const bool lengths_fit = words.size() <= kMaxKeyBytes;

    Cursor at;
    while (at.first < n) {
        const bool plain_window = window.plain();
        if (!plan_stretch(window, plain_window, n, at)) return nullptr;
        if (at.last >= at.stop) {
            at.last = ++at.first;
            continue;
        }
        at.begin = starts[at.first];
        const int hit = test_until_hit(bloom, lengths_fit && bloom.usable(), plain_window,
                                       window.width(), buf, starts, n, at);
        if (hit < 0) return nullptr;
        if (hit == 0) continue;
        // A Bloom hit: the run first..last.
        const std::string_view candidate(buf + at.begin, starts[at.last + 1] - 1 - at.begin);
        ++at.last;
        const bool plain = plain_fields();
        if (plain && reported.contains(candidate)) continue;
        const Py_ssize_t before = PySet_GET_SIZE(matches.get());
        if (report_hit(self, candidate, matches.get()) < 0) return nullptr;
        if (plain && PySet_GET_SIZE(matches.get()) != before) reported.insert(candidate);
        // Python code may have run: the window is read again.
    }
    return matches.release();
}

}  // namespace

PyObject* filter_find_all(PyObject* self, PyObject* text) {
    return guarded<PyObject*>(nullptr, [&] { return find_all(as_filter(self), text); });
}

}  // namespace skorvel
