// SkorvelBloomFilter.find_all: tests every run of consecutive words of a text.
//
// The lower-cased UTF-8 text is copied once into a buffer in which its words
// stand separated by single spaces (common/text/words.hpp). A candidate, the run of
// words i..j joined by single spaces, is then simply a slice of that buffer:
// growing it by one word moves its end, and no Python object is made unless
// the Bloom filter says yes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "module/filter_object.hpp"
#include "common/capi/compat.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/objects.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"
#include "common/text/text.hpp"
#include "common/text/words.hpp"

namespace skorvel {

namespace {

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
