// SkorvelBloomFilter.find_all: tests every run of consecutive words of a text.
//
// The lower-cased UTF-8 text is copied once into a buffer in which its words
// stand separated by single spaces. A candidate, the run of words i..j joined
// by single spaces, is then simply a slice of that buffer: growing it by one
// word moves its end, and no Python object is made unless the Bloom filter
// says yes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "module/filter_object.hpp"
#include "shared/capi/compat.hpp"
#include "shared/capi/guard.hpp"
#include "shared/capi/objects.hpp"
#include "shared/names.hpp"
#include "shared/capi/pyref.hpp"
#include "shared/text.hpp"

namespace skorvel {

namespace {

struct Words {
    std::string joined;               // the words, each followed by one space
    std::vector<std::size_t> starts;  // offset of each word in `joined`

    std::size_t count() const noexcept { return starts.size(); }
    // End (exclusive) of word i: the space after it.
    std::size_t end(std::size_t i) const noexcept {
        return i + 1 < starts.size() ? starts[i + 1] - 1 : joined.size() - 1;
    }

    // UTF-8 bytes, already lower-cased.
    void split_utf8(const unsigned char* s, std::size_t n) {
        joined.resize(n + 1);
        char* const base = &joined[0];
        char* out = base;
        std::size_t i = 0;
        while (i < n) {
            while (i < n && text::is_delimiter(s[i])) ++i;
            if (i == n) break;
            const std::size_t begin = i;
            while (i < n && !text::is_delimiter(s[i])) ++i;
            starts.push_back(static_cast<std::size_t>(out - base));
            std::memcpy(out, s + begin, i - begin);
            out += i - begin;
            *out++ = ' ';
        }
        joined.resize(static_cast<std::size_t>(out - base));
    }

    // A one-byte str, lower-cased and encoded on the way (the tables are
    // usable).
    void split_latin1(const Py_UCS1* s, std::size_t n) {
        const text::Latin1Tables& t = text::latin1;
        std::size_t size = n + 1;
        for (std::size_t i = 0; i < n; ++i) size += s[i] >> 7;  // a second byte in UTF-8
        joined.resize(size);
        char* const base = &joined[0];
        char* out = base;
        std::size_t i = 0;
        while (i < n) {
            while (i < n && text::is_delimiter(s[i])) ++i;
            if (i == n) break;
            starts.push_back(static_cast<std::size_t>(out - base));
            for (; i < n && !text::is_delimiter(s[i]); ++i) out = text::put_utf8(out, t.lower[s[i]]);
            *out++ = ' ';
        }
        joined.resize(static_cast<std::size_t>(out - base));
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
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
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

// The limit test `run_length < sliding_window_max_size`, the field read afresh
// every time. An exact int needs no Python call; its value is remembered while
// the field holds the very same object (held here, so it cannot be recycled).
class LimitTest {
public:
    explicit LimitTest(FilterObject* self) noexcept : self_(self) {}

    // 1 when the run may grow, 0 when not, -1 with an exception set.
    int allows(std::size_t run_length) {
        if (self_->sliding_window_max_size == cached_.get()) return run_length < bound_ ? 1 : 0;
        return refresh(run_length);
    }

private:
    // The field holds another object than last time.
    __attribute__((noinline)) int refresh(std::size_t run_length) {
        PyObject* limit = self_->sliding_window_max_size;
        if (!PyLong_CheckExact(limit)) return compare(limit, run_length);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(limit, &overflow);
        if (v == -1 && overflow == 0 && PyErr_Occurred()) return -1;
        cached_ = PyRef::borrow(limit);
        // Runs of `bound_` words or more are never allowed.
        bound_ = overflow > 0 ? SIZE_MAX
                 : overflow < 0 || v <= 0 ? 0
                                          : static_cast<std::size_t>(v);
        return run_length < bound_ ? 1 : 0;
    }

    static int compare(PyObject* limit, std::size_t run_length) {
        PyRef held = PyRef::borrow(limit);  // the comparison may replace the field
        PyRef length = PyRef::steal(PyLong_FromSize_t(run_length));
        if (!length) return -1;
        PyRef result = PyRef::steal(PyObject_RichCompare(length.get(), held.get(), Py_LT));
        if (!result) return -1;
        return comparison_truth(result.get());
    }

    FilterObject* self_;
    PyRef cached_;
    std::size_t bound_ = 0;
};

// The candidates already reported, as slices of the joined words: an
// open-addressing table, so that remembering one costs no allocation.
class ReportedSet {
public:
    explicit ReportedSet(const char* base) noexcept : base_(base) {}

    bool contains(std::string_view c) const noexcept {
        if (slots_.empty()) return false;
        const std::uint64_t h = hash(c);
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
        place(Slot{hash(c), static_cast<std::size_t>(c.data() - base_), c.size()});
        ++used_;
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::size_t offset;
        std::size_t len;  // 0: empty; a candidate is never empty
    };

    static std::uint64_t hash(std::string_view c) noexcept {
        std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
        for (const char ch : c) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
        return h;
    }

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

PyObject* find_all(FilterObject* self, PyObject* text) {
    Words words;
    if (normalise(text, words) < 0) return nullptr;
    PyRef matches = PyRef::steal(PySet_New(nullptr));
    if (!matches) return nullptr;

    LimitTest limit(self);
    // Candidates already in `matches`. While both fields are plain built-ins
    // (a bool flag, an exact set) confirming a repeat runs no Python code and
    // can only add the same string again, so it is skipped.
    const char* buf = words.joined.data();  // fixed from here on
    ReportedSet reported(buf);
    auto plain_fields = [self]() noexcept {
        PyObject* flag = self->use_in_memory_set;
        return flag == Py_False || (flag == Py_True && PySet_CheckExact(self->in_memory_set));
    };
    const std::size_t n = words.count();
    for (std::size_t first = 0; first < n; ++first) {
        const std::size_t begin = words.starts[first];
        for (std::size_t run = 0;; ++run) {
            const int more = limit.allows(run);
            if (more < 0) return nullptr;
            if (!more) break;
            const std::size_t last = first + run;
            if (last >= n) break;
            const std::size_t len = words.end(last) - begin;
            const int hit = self->bloom_filter.check(buf + begin, len);
            if (hit < 0) return nullptr;
            if (!hit) continue;
            const std::string_view candidate(buf + begin, len);
            const bool plain = plain_fields();
            if (plain && reported.contains(candidate)) continue;
            const Py_ssize_t before = PySet_GET_SIZE(matches.get());
            if (report_hit(self, candidate, matches.get()) < 0) return nullptr;
            if (plain && PySet_GET_SIZE(matches.get()) != before) reported.insert(candidate);
        }
    }
    return matches.release();
}

}  // namespace

PyObject* filter_find_all(PyObject* self, PyObject* text) {
    return guarded<PyObject*>(nullptr, [&] { return find_all(as_filter(self), text); });
}

}  // namespace skorvel
