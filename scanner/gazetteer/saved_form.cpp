// The gazetteer's saved form (files, bytes and pickles).
//
// Little-endian, in this order:
//   magic "SKVGAZT\n" (8 bytes), format version (u32), flags (u32: bit 0, the
//   exact set is in use; no other bit is defined), size (i32), prefix size
//   (i32), error rate (f64), window (u64), main array length (u64), prefix
//   array length (u64), key count (u64); then the main filter's bit array,
//   the prefix filter's, and the exact set's keys, each as a u64 length and
//   its bytes; last a u64 check value of everything before it.
// The bit arrays are libbloom's, meaningful only to a libbloom that sizes
// and hashes as the one that wrote them (as the class's own pickles).
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scanner/gazetteer/gazetteer.hpp"
#include "scanner/gazetteer/hash64.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/guard.hpp"

namespace skorvel {
namespace scanner {

PyObject* restore_function = nullptr;

namespace {

constexpr char kMagic[8] = {'S', 'K', 'V', 'G', 'A', 'Z', 'T', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kExactFlag = 1;
constexpr std::size_t kHeader = 64;

// The check value of the bytes before it.
std::uint64_t check_value(const char* p, std::size_t n) noexcept { return hash64(p, n); }

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

struct Reader {
    const char* p;
    std::size_t n;
    std::size_t pos;

    bool has(std::size_t k) const noexcept { return k <= n - pos; }
    template <typename T>
    T get() noexcept {
        T v;
        std::memcpy(&v, p + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
};

// -1 with ValueError set.
int corrupt(const char* why) {
    PyErr_Format(PyExc_ValueError, "corrupt saved gazetteer: %s", why);
    return -1;
}

int truncated(std::size_t have) {
    PyErr_Format(PyExc_ValueError, "truncated saved gazetteer: it ends after %zu bytes", have);
    return -1;
}

int not_saved() {
    PyErr_SetString(PyExc_ValueError, "not a saved gazetteer (no magic number)");
    return -1;
}

// The fields and sections of a saved form, read but not yet believed.
struct SavedForm {
    std::uint32_t flags = 0;
    std::int32_t size = 0;
    std::int32_t prefix_size = 0;
    double error_rate = 0.0;
    std::uint64_t window = 0;
    const char* main_bits = nullptr;
    std::size_t main_len = 0;
    const char* prefix_bits = nullptr;
    std::size_t prefix_len = 0;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // offset, length

    bool exact() const noexcept { return (flags & kExactFlag) != 0; }
};

// The magic number and the version; -1 with ValueError.
int read_start(const char* p, std::size_t n) {
    if (n < 12) {
        if (n >= 8 && std::memcmp(p, kMagic, 8) == 0) return truncated(n);
        return not_saved();
    }
    if (std::memcmp(p, kMagic, 8) != 0) return not_saved();
    std::uint32_t version;
    std::memcpy(&version, p + 8, 4);
    if (version != kVersion) {
        PyErr_Format(PyExc_ValueError,
                     "saved gazetteer has format version %lu; this build reads version %lu only",
                     static_cast<unsigned long>(version), static_cast<unsigned long>(kVersion));
        return -1;
    }
    return 0;
}

// The header and the sections of p[0..n) into `form`, its check value
// checked; -1 with ValueError.
int read_form(const char* p, std::size_t n, SavedForm& form) {
    if (read_start(p, n) < 0) return -1;
    Reader r{p, n, 12};
    if (!r.has(kHeader - 12)) return truncated(n);
    form.flags = r.get<std::uint32_t>();
    form.size = r.get<std::int32_t>();
    form.prefix_size = r.get<std::int32_t>();
    form.error_rate = r.get<double>();
    form.window = r.get<std::uint64_t>();
    const auto main_len = r.get<std::uint64_t>();
    const auto prefix_len = r.get<std::uint64_t>();
    const auto key_count = r.get<std::uint64_t>();
    if (!r.has(main_len)) return truncated(n);
    form.main_bits = p + r.pos;
    form.main_len = static_cast<std::size_t>(main_len);
    r.pos += main_len;
    if (!r.has(prefix_len)) return truncated(n);
    form.prefix_bits = p + r.pos;
    form.prefix_len = static_cast<std::size_t>(prefix_len);
    r.pos += prefix_len;
    for (std::uint64_t k = 0; k < key_count; ++k) {
        if (!r.has(8)) return truncated(n);
        const auto len = r.get<std::uint64_t>();
        if (!r.has(len)) return truncated(n);
        form.keys.emplace_back(r.pos, len);
        r.pos += len;
    }
    if (!r.has(8)) return truncated(n);
    const std::size_t body = r.pos;
    if (r.get<std::uint64_t>() != check_value(p, body)) return corrupt("check value mismatch");
    if (r.pos != n) return corrupt("bytes after the end");
    return 0;
}

// How libbloom sizes a record of `entries` at `rate` (validated): its
// bytes and its hashes per key. bytes is -1 with an exception set.
struct Sizing {
    long long bytes = -1;
    int hashes = 0;
};

Sizing sizing_of(int entries, double rate) {
    BloomRecord probe{};
    std::memset(&probe.rec, 0, sizeof probe.rec);
    Sizing out;
    if (probe.init(entries, rate) < 0) return out;
    out.bytes = static_cast<long long>(probe.byte_count());
    out.hashes = probe.rec.hashes;
    probe.release();
    return out;
}

std::size_t bits_set(const char* bits, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned char>(bits[i])));
    return count;
}

bool any_bit(const char* bits, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (bits[i] != 0) return true;
    }
    return false;
}

// Words of a key split at ASCII whitespace only: never more than the
// class's count (str.split() splits at those and more), so a lower bound
// of the window.
std::size_t ascii_words(const char* p, std::size_t n) noexcept {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        const bool space = c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The window against the keys and bits: with the exact set every entity's key is
// there, so the window is at least the most words a key has and at most
// the most a key of its length can have (a byte per word and per space).
// Without it, at most the most any key can have; more than none means some
// key set bits, and none that no key but the empty one did (whose hashes
// set a few bits at most).
int check_window(const char* p, const SavedForm& f, int hashes) {
    if (!f.exact()) {
        if (f.window > (kMaxKeyBytes + 1) / 2) return corrupt("window longer than any key");
        if (f.window > 0 && f.main_len > 0 && !any_bit(f.main_bits, f.main_len)) {
            return corrupt("a window but no bit set");
        }
        if (f.window == 0 && bits_set(f.main_bits, f.main_len) > static_cast<std::size_t>(hashes)) {
            return corrupt("no window but the bits of words");
        }
        return 0;
    }
    std::size_t fewest = 0;  // the window is at least this
    std::size_t most = 0;    // and at most this
    for (const auto& k : f.keys) {
        fewest = std::max(fewest, ascii_words(p + k.first, k.second));
        most = std::max(most, (k.second + 1) / 2);
    }
    if (f.window < fewest) return corrupt("window shorter than a key");
    if (f.window > most) return corrupt("window longer than every key");
    if (f.keys.empty() && (any_bit(f.main_bits, f.main_len) || any_bit(f.prefix_bits, f.prefix_len))) {
        return corrupt("bits set but no key in the exact set");
    }
    return 0;
}

// Every field against the others, before anything is made of them: a form
// whose check value was made again after a change must not load as a
// gazetteer that finds nothing. -1 with ValueError.
int cross_check(const char* p, const SavedForm& f) {
    if ((f.flags & ~kExactFlag) != 0) return corrupt("unknown flags");
    if (BloomRecord::validate(f.size, f.error_rate) < 0 ||
        BloomRecord::validate(f.prefix_size, f.error_rate) < 0) {
        return -1;
    }
    const Sizing main = sizing_of(f.size, f.error_rate);
    if (main.bytes < 0) return -1;
    if (static_cast<std::size_t>(main.bytes) != f.main_len) {
        return corrupt("main bit array does not match its size and rate");
    }
    const Sizing prefix = sizing_of(f.prefix_size, f.error_rate);
    if (prefix.bytes < 0) return -1;
    if (static_cast<std::size_t>(prefix.bytes) != f.prefix_len) {
        return corrupt("prefix bit array does not match its size and rate");
    }
    if (!f.exact() && !f.keys.empty()) return corrupt("keys without the exact set");
    for (const auto& k : f.keys) {
        if (k.second > kMaxKeyBytes) return corrupt("a key longer than any entity's");
    }
    return check_window(p, f, main.hashes);
}

// Every key of the exact set in both bit arrays (the prefix filter holds
// each whole key); -1 with ValueError.
int check_keys_in(const Arrays& a, const char* p, const SavedForm& f) {
    for (const auto& k : f.keys) {
        const int len = static_cast<int>(k.second);
        if (!Arrays::passes(const_cast<BloomRecord&>(a.main), p + k.first, len) ||
            !Arrays::passes(const_cast<BloomRecord&>(a.prefix), p + k.first, len)) {
            return corrupt("a key of the exact set is not in the bit arrays");
        }
    }
    return 0;
}

// The exact set's keys, each once; -1 with an exception set.
PyRef key_set(const char* p, const SavedForm& f) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return PyRef();
    for (const auto& k : f.keys) {
        PyRef key = PyRef::steal(PyBytes_FromStringAndSize(p + k.first, static_cast<Py_ssize_t>(k.second)));
        if (!key || PySet_Add(set.get(), key.get()) < 0) return PyRef();
    }
    if (static_cast<std::size_t>(PySet_GET_SIZE(set.get())) != f.keys.size()) {
        corrupt("a key of the exact set twice");
        return PyRef();
    }
    return set;
}

// The gazetteer saved in p[0..n). Runs Python code only through the class.
PyObject* parse(const char* p, std::size_t n) {
    SavedForm f;
    if (read_form(p, n, f) < 0 || cross_check(p, f) < 0) return nullptr;
    PyRef set = key_set(p, f);
    if (!set) return nullptr;
    PyRef bits = PyRef::steal(PyBytes_FromStringAndSize(f.main_bits, static_cast<Py_ssize_t>(f.main_len)));
    if (!bits) return nullptr;
    PyRef filter = PyRef::steal(PyObject_CallMethod(filter_class, "__new__", "O", filter_class));
    if (!filter || restore_filter(filter.get(), bits.get(), f.size, f.error_rate,
                                  static_cast<std::size_t>(f.window), f.exact(), set.get()) < 0) {
        return nullptr;
    }
    const std::string prefix_bits(f.prefix_bits, f.prefix_len);
    PyRef made = PyRef::steal(make_gazetteer(filter.get(), f.prefix_size, &prefix_bits));
    if (!made || check_keys_in(**as_gazetteer(made.get())->arrays, p, f) < 0) return nullptr;
    drop_filter(as_gazetteer(made.get()));
    return made.release();
}

// The saved form of a gazetteer, as a string; -1 with an exception set.
// The main bits come from the scanner's copy, which equals the filter's
// (and without the exact set is the only one held).
int serialise(GazetteerObject* g, std::string& out) {
    const Arrays& a = **g->arrays;
    const auto main_len = static_cast<std::uint64_t>(a.main.byte_count());
    const auto prefix_len = static_cast<std::uint64_t>(a.prefix.byte_count());
    out.reserve(kHeader + main_len + prefix_len + 8);
    out.append(kMagic, 8);
    put<std::uint32_t>(out, kVersion);
    put<std::uint32_t>(out, g->exact ? kExactFlag : 0);
    put<std::int32_t>(out, g->size);
    put<std::int32_t>(out, a.prefix.rec.entries);
    put<double>(out, g->error_rate);
    put<std::uint64_t>(out, g->window);
    put<std::uint64_t>(out, main_len);
    put<std::uint64_t>(out, prefix_len);
    put<std::uint64_t>(out, static_cast<std::uint64_t>(PySet_GET_SIZE(g->exact_set)));
    out.append(reinterpret_cast<const char*>(a.main.data()), main_len);
    out.append(reinterpret_cast<const char*>(a.prefix.data()), prefix_len);
    // The set holds bytes only: the class puts them there, and nothing else
    // reaches it.
    PyRef it = PyRef::steal(PyObject_GetIter(g->exact_set));
    if (!it) return -1;
    std::uint64_t written = 0;
    for (;;) {
        PyRef key = PyRef::steal(PyIter_Next(it.get()));
        if (!key) break;
        if (!PyBytes_Check(key.get())) {
            PyErr_SetString(PyExc_SystemError, "the exact set holds a key that is not bytes");
            return -1;
        }
        const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(key.get()));
        put<std::uint64_t>(out, len);
        out.append(PyBytes_AS_STRING(key.get()), len);
        ++written;
    }
    if (PyErr_Occurred()) return -1;
    std::memcpy(&out[kHeader - 8], &written, 8);
    put<std::uint64_t>(out, check_value(out.data(), out.size()));
    return 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The path as bytes for the C library; null with an exception set.
PyRef fs_path(PyObject* path) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) return PyRef();
    return PyRef::steal(converted);
}

}  // namespace

PyObject* gazetteer_to_bytes(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string out;
        if (serialise(as_gazetteer(self), out) < 0) return nullptr;
        return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    });
}

PyObject* gazetteer_from_bytes(PyObject*, PyObject* data) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
        // The export keeps a bytearray from being resized while it is read.
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        return parse(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    });
}

PyObject* restore_gazetteer(PyObject*, PyObject* data) {
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    return gazetteer_from_bytes(nullptr, data);
}

PyObject* gazetteer_reduce(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef data = PyRef::steal(gazetteer_to_bytes(self, nullptr));
        if (!data) return nullptr;
        return Py_BuildValue("(O(O))", restore_function, data.get());
    });
}

PyObject* gazetteer_save(PyObject* self, PyObject* path) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef name = fs_path(path);
        if (!name) return nullptr;
        std::string out;
        if (serialise(as_gazetteer(self), out) < 0) return nullptr;
        File f(std::fopen(PyBytes_AS_STRING(name.get()), "wb"));
        if (!f) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        if (std::fwrite(out.data(), 1, out.size(), f.get()) != out.size() ||
            std::fclose(f.release()) != 0) {
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        }
        Py_RETURN_NONE;
    });
}

PyObject* gazetteer_load(PyObject*, PyObject* path) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef name = fs_path(path);
        if (!name) return nullptr;
        File f(std::fopen(PyBytes_AS_STRING(name.get()), "rb"));
        if (!f) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        std::string data;
        char chunk[1 << 16];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
            data.append(chunk, got);
            if (got < sizeof chunk) break;
        }
        if (std::ferror(f.get())) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        f.reset();
        return parse(data.data(), data.size());
    });
}

}  // namespace scanner
}  // namespace skorvel
