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
    std::size_t pos = 0;

    bool has(std::size_t k) const noexcept { return k <= n - pos; }
    template <typename T>
    T get() noexcept {
        T v;
        std::memcpy(&v, p + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
};

PyObject* corrupt(const char* why) {
    PyErr_Format(PyExc_ValueError, "corrupt saved gazetteer: %s", why);
    return nullptr;
}

PyObject* truncated(std::size_t have) {
    PyErr_Format(PyExc_ValueError, "truncated saved gazetteer: it ends after %zu bytes", have);
    return nullptr;
}

// The gazetteer saved in p[0..n). Runs Python code only through the class.
PyObject* parse(const char* p, std::size_t n) {
    Reader r{p, n};
    if (!r.has(12)) {
        if (n >= 8 && std::memcmp(p, kMagic, 8) == 0) return truncated(n);
        PyErr_SetString(PyExc_ValueError, "not a saved gazetteer (no magic number)");
        return nullptr;
    }
    if (std::memcmp(p, kMagic, 8) != 0) {
        PyErr_SetString(PyExc_ValueError, "not a saved gazetteer (no magic number)");
        return nullptr;
    }
    r.pos = 8;
    const auto version = r.get<std::uint32_t>();
    if (version != kVersion) {
        PyErr_Format(PyExc_ValueError,
                     "saved gazetteer has format version %lu; this build reads version %lu only",
                     static_cast<unsigned long>(version), static_cast<unsigned long>(kVersion));
        return nullptr;
    }
    if (!r.has(kHeader - 12)) return truncated(n);
    const auto flags = r.get<std::uint32_t>();
    const auto size = r.get<std::int32_t>();
    const auto prefix_size = r.get<std::int32_t>();
    const auto error_rate = r.get<double>();
    const auto window = r.get<std::uint64_t>();
    const auto main_len = r.get<std::uint64_t>();
    const auto prefix_len = r.get<std::uint64_t>();
    const auto key_count = r.get<std::uint64_t>();
    if (!r.has(main_len)) return truncated(n);
    const char* main_bits = p + r.pos;
    r.pos += main_len;
    if (!r.has(prefix_len)) return truncated(n);
    std::string prefix_bits(p + r.pos, prefix_len);
    r.pos += prefix_len;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // offset, length
    for (std::uint64_t k = 0; k < key_count; ++k) {
        if (!r.has(8)) return truncated(n);
        const auto len = r.get<std::uint64_t>();
        if (!r.has(len)) return truncated(n);
        keys.emplace_back(r.pos, len);
        r.pos += len;
    }
    if (!r.has(8)) return truncated(n);
    const std::size_t body = r.pos;
    if (r.get<std::uint64_t>() != check_value(p, body)) return corrupt("check value mismatch");
    if (r.pos != n) return corrupt("bytes after the end");
    if ((flags & ~kExactFlag) != 0) return corrupt("unknown flags");
    if (BloomRecord::validate(size, error_rate) < 0 || BloomRecord::validate(prefix_size, error_rate) < 0) {
        return nullptr;
    }
    {
        // The class's restore copies what it is given: make sure it fits.
        BloomRecord probe{};
        std::memset(&probe.rec, 0, sizeof probe.rec);
        if (probe.init(size, error_rate) < 0) return nullptr;
        const std::size_t want = probe.byte_count();
        probe.release();
        if (want != main_len) return corrupt("main bit array does not match its size and rate");
    }

    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& k : keys) {
        PyRef key = PyRef::steal(PyBytes_FromStringAndSize(p + k.first, static_cast<Py_ssize_t>(k.second)));
        if (!key || PySet_Add(set.get(), key.get()) < 0) return nullptr;
    }
    PyRef bits = PyRef::steal(PyBytes_FromStringAndSize(main_bits, static_cast<Py_ssize_t>(main_len)));
    if (!bits) return nullptr;
    PyRef filter = PyRef::steal(PyObject_CallMethod(filter_class, "__new__", "O", filter_class));
    if (!filter) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethod(
        filter.get(), "_set_state", "OidKOO", bits.get(), size, error_rate,
        static_cast<unsigned long long>(window), (flags & kExactFlag) ? Py_True : Py_False, set.get()));
    if (!done) return nullptr;
    PyObject* made = make_gazetteer(filter.get(), prefix_size, &prefix_bits);
    if (made != nullptr) drop_filter(as_gazetteer(made));
    return made;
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
