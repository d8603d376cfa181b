// The gazetteer's saved form (files, bytes and pickles) as Python objects:
// the bytes themselves are read, checked and written in saved_layout.cpp.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/gazetteer/gazetteer.hpp"
#include "scanner/gazetteer/saved_layout.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/guard.hpp"

namespace skorvel {
namespace scanner {

// Saving walks one path for all outputs: serialise() builds the complete form in a string, which
// becomes a bytes object, a pickle's argument or a file. Loading mirrors it: file contents or a
// buffer reach parse(), which has the layout checked first, then builds the key set, the filter
// and the gazetteer, and last tests the keys against the filled arrays. A refusal travels as a
// FormError until refuse() turns it into a Python exception. restore_function is what a pickle
// names to get back in, so it must be set before gazetteer_reduce() runs.
PyObject* restore_function = nullptr;

namespace {

// Null with the refusal raised (ValueError, or MemoryError).
PyObject* refuse(const FormError& e, const SavedForm& f) {
    switch (e.fault) {
    case FormFault::bloom_values:
        // validate() raises the exception itself; the || stops at the first bad size, so the
        // second call never runs with an exception already set.
        if (BloomRecord::validate(f.size, f.error_rate) < 0 ||
            BloomRecord::validate(f.prefix_size, f.error_rate) < 0) {
            return nullptr;
        }
        // Reached only if both sizes pass here after all; without it null would be returned with
        // no exception set.
        PyErr_SetString(PyExc_SystemError, "a saved size and rate refused for no reason");
        return nullptr;
    case FormFault::no_memory:
        return PyErr_NoMemory();
    default:
        PyErr_SetString(PyExc_ValueError, e.message.c_str());
        return nullptr;
    }
}

// The exact set's keys, each once; -1 with an exception set.
PyRef key_set(const char* p, const SavedForm& f) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return PyRef();
    for (const auto& k : f.keys) {
        PyRef key = PyRef::steal(PyBytes_FromStringAndSize(p + k.first, static_cast<Py_ssize_t>(k.second)));
        if (!key || PySet_Add(set.get(), key.get()) < 0) return PyRef();
    }
    // Adding an equal key leaves a set unchanged, so a repeat shows only in the count: keys a, b,
    // a give a set of 2 against 3 saved.
    if (static_cast<std::size_t>(PySet_GET_SIZE(set.get())) != f.keys.size()) {
        refuse(duplicate_key_error(), f);
        return PyRef();
    }
    return set;
}

// The gazetteer saved in p[0..n). Runs Python code only through the class.
PyObject* parse(const char* p, std::size_t n) {
    SavedForm f;
    FormError e;
    if (!read_saved(p, n, f, e)) return refuse(e, f);
    PyRef set = key_set(p, f);
    if (!set) return nullptr;
    PyRef bits = PyRef::steal(PyBytes_FromStringAndSize(f.main_bits, static_cast<Py_ssize_t>(f.main_len)));
    if (!bits) return nullptr;
    // __new__ is called without __init__, so the filter's state comes from restore_filter() alone.
    // It is a static method, hence the class passed again as its argument.
    PyRef filter = PyRef::steal(PyObject_CallMethod(filter_class, "__new__", "O", filter_class));
    if (!filter || restore_filter(filter.get(), bits.get(), f.size, f.error_rate,
                                  static_cast<std::size_t>(f.window), f.exact(), set.get()) < 0) {
        return nullptr;
    }
    const std::string prefix_bits(f.prefix_bits, f.prefix_len);
    PyRef made = PyRef::steal(make_gazetteer(filter.get(), f.prefix_size, &prefix_bits));
    if (!made) return nullptr;
    // Only possible now that the arrays are filled; a refusal here frees the finished gazetteer
    // through `made`.
    if (!check_keys_in(**as_gazetteer(made.get())->arrays, p, f, e)) return refuse(e, f);
    drop_filter(as_gazetteer(made.get()));
    return made.release();
}

// The saved form of a gazetteer, as a string; -1 with an exception set.
// The main bits come from the scanner's copy, which equals the filter's
// (and without the exact set is the only one held).
int serialise(GazetteerObject* g, std::string& out) {
    const Arrays& a = **g->arrays;
    const auto bits = [](const BloomRecord& r) {
        return std::string_view(reinterpret_cast<const char*>(r.data()), r.byte_count());
    };
    // The key count is written as zero here and patched by finish_saved(), which must come last
    // because the check value covers the count too.
    start_saved(out, SavedHeader{g->exact, g->size, a.prefix.rec.entries, g->error_rate,
                                 static_cast<std::uint64_t>(g->window), bits(a.main), bits(a.prefix)});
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
        append_saved_key(out, PyBytes_AS_STRING(key.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(key.get())));
        ++written;
    }
    // PyIter_Next() gives null both at the end and on an error; only this test keeps a half-read
    // set from being saved as complete.
    if (PyErr_Occurred()) return -1;
    finish_saved(out, written);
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
            // Runs after parse() has returned, on refusals too, so the form never points into a
            // released buffer.
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        return parse(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    });
}

// Stricter than gazetteer_from_bytes(), which takes any object with a simple buffer.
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
        // Builds (restore_function, (data,)), the pair pickle calls as restore_function(data). "O"
        // takes its own reference, so `data` still drops its one.
        return Py_BuildValue("(O(O))", restore_function, data.get());
    });
}

PyObject* gazetteer_save(PyObject* self, PyObject* path) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef name = fs_path(path);
        if (!name) return nullptr;
        std::string out;
        // Before fopen(), since "wb" empties an existing file: a failure here leaves the old one
        // untouched.
        if (serialise(as_gazetteer(self), out) < 0) return nullptr;
        File f(std::fopen(PyBytes_AS_STRING(name.get()), "wb"));
        if (!f) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        // Buffered bytes may reach the disk only at fclose(), so its result counts as well.
        // release() prevents a second close; after a short write it is not reached and `f` closes
        // the file.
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
            // A short read means the end or an error, told apart by ferror() below. A file of
            // exactly 65536 bytes takes a second read, which gets 0.
            if (got < sizeof chunk) break;
        }
        if (std::ferror(f.get())) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        f.reset();
        return parse(data.data(), data.size());
    });
}

}  // namespace scanner
}  // namespace skorvel
