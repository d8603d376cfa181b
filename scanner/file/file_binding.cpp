// The Python side of the gazetteer file. The writer and verify() run
// without the interpreter's lock (they read and write whole files); their
// C++ errors (file/errors.hpp) become ValueError or OSError under it again.
#include "scanner/file/file_binding.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/capi/args.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/pyref.hpp"
#include "scanner/entry/parameters.hpp"
#include "scanner/file/errors.hpp"
#include "scanner/file/file_view.hpp"
#include "scanner/file/mapped_keys.hpp"
#include "scanner/file/writer.hpp"
#include "scanner/gazetteer/bulk.hpp"
#include "scanner/gazetteer/gazetteer.hpp"

namespace skorvel {
namespace scanner {

namespace {

using file::FileError;

// A FileError as the Python exception it stands for; always null.
PyObject* raise(const FileError& e) {
    // OSError is called with the errno, the message and the file name, and may answer with a
    // subclass, such as FileNotFoundError for ENOENT. The exception is therefore set under the
    // type of the object made, not under OSError. If the name or the error object cannot be made,
    // the exception from that failure stays set instead.
    if (e.kind == FileError::Kind::os) {
        PyRef name = PyRef::steal(PyUnicode_DecodeFSDefault(e.path.c_str()));
        if (!name) return nullptr;
        PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.error_number, e.what(), name.get()));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
}

// Runs body() without the lock; false with the Python exception set when it
// threw a FileError or ran out of memory.
template <typename F>
bool unlocked(F&& body) {
    // Nothing may leave the block with the lock let go: every C++ error is
    // carried past it (the body calls nothing of the interpreter's, so no
    // forced unwind can start there).
    std::exception_ptr error;
    // This macro opens a block and saves the thread state, and its partner below restores it. A
    // return or a C++ exception that jumped over the partner would leave the thread running
    // without the lock.
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!error) return true;
    // The lock is held again here, which setting a Python exception requires. FileError and
    // bad_alloc are both std::exceptions, so their handlers must stay ahead of the general one.
    try {
        std::rethrow_exception(error);
    } catch (const FileError& e) {
        raise(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return false;
}

// A path argument (str, bytes or os.PathLike) as the bytes the system takes.
bool path_of(PyObject* arg, std::string& out) {
    PyObject* converted = nullptr;
    // The converter encodes a str with the file system's encoding and refuses embedded null bytes,
    // so the path can later be passed as a C string. It hands back a new reference, which `bytes`
    // owns; `out` gets a copy that outlives it.
    if (!PyUnicode_FSConverter(arg, &converted)) return false;
    PyRef bytes = PyRef::steal(converted);
    out.assign(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    return true;
}

// Follows g->arrays and its mapped keys without a null check, so `g` must be a gazetteer file:
// test is_mapped() or need_file() first. The reference lasts only as long as the arrays do.
const file::MappedKeys& mapped_keys(GazetteerObject* g) { return *(*g->arrays)->mapped; }

// -1 with ValueError unless `self` is a gazetteer file.
int need_file(GazetteerObject* g, const char* method) {
    if (is_mapped(g)) return 0;
    PyErr_Format(PyExc_ValueError, "%s: only a gazetteer file (Gazetteer.open) has it", method);
    return -1;
}

// The record's bits made the mapping's: sized by libbloom for the stored
// entries and rate, whose byte count must be the section's.
void map_bits(BloomRecord& r, const file::FileView& v, file::Section s, int entries, double error,
              const char* which) {
    // The stored numbers are tested before init_quiet() sees them, so that a bad size is reported
    // as damage and a failure of init_quiet() can be taken for a lack of memory.
    if (BloomRecord::fit(entries, error) != BloomRecord::Fit::ok) {
        file::damaged(v.path(), std::string("damaged gazetteer file (bad ") + which + " filter size)");
    }
    if (!r.init_quiet(entries, error)) throw std::bad_alloc();
    // The record's own size must match the section exactly: with a shorter section, a probe for a
    // high bit would read past its end.
    if (r.byte_count() != v.length(s)) {
        r.release();
        file::damaged(v.path(), std::string("damaged gazetteer file (its ") + which +
                                    " bits are not the size its entries and rate give)");
    }
    // The record keeps its computed parameters, but its own bit array is freed and replaced by the
    // section's address. From here on the bits belong to the mapping and must be neither freed nor
    // written, whatever the const_cast allows.
    std::free(r.rec.bf);
    r.rec.bf = const_cast<unsigned char*>(v.section(s));
}

// Builds the arrays around the two filters and the keys of one view. The view is moved only at the
// end, because `h` and both map_bits() calls still read it; the move leaves the mapped bytes where
// they are, so the filters' pointers stay good.
std::shared_ptr<Arrays> mapped_arrays(file::FileView view) {
    auto arrays = std::make_shared<Arrays>();
    const file::Header& h = view.header;
    map_bits(arrays->main, view, file::Section::main_bits, h.main_entries, h.main_error, "main");
    try {
        map_bits(arrays->prefix, view, file::Section::prefix_bits, h.prefix_entries, h.prefix_error, "prefix");
    } catch (...) {
        // The main filter already points into the mapping when the prefix filter fails, so the
        // flag must be set before the exception destroys the arrays.
        arrays->bits_mapped = true;
        throw;
    }
    arrays->bits_mapped = true;
    arrays->mapped = std::make_shared<const file::MappedKeys>(std::move(view));
    return arrays;
}

// Works in two stages: the file is mapped and checked without the lock, using only C++ data, then
// the Python object is made under it. A null `build_id` accepts any build; otherwise it must point
// to kIdBytes bytes. Callers wrap this in guarded(), since the second stage can still throw.
PyObject* open_file(PyObject* path_arg, bool verify, const unsigned char* build_id) {
    std::string path;
    if (!path_of(path_arg, path)) return nullptr;
    std::shared_ptr<Arrays> arrays;
    if (!unlocked([&]() {
            file::FileView view = file::open_view(path);
            if (build_id != nullptr && std::memcmp(view.header.build_id, build_id, file::kIdBytes) != 0) {
                file::damaged(path, "not the gazetteer file that was pickled (it was built again since)");
            }
            // The check of the body must come before the next line, which moves the view away.
            if (verify) file::verify_body(view);
            arrays = mapped_arrays(std::move(view));
        })) {
        return nullptr;
    }
    // Absolute, so that a pickle opens the same file from another folder.
    PyRef given = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!given) return nullptr;
    PyRef os_path = PyRef::steal(PyImport_ImportModule("os.path"));
    if (!os_path) return nullptr;
    PyRef name = PyRef::steal(PyObject_CallMethod(os_path.get(), "abspath", "O", given.get()));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "os.path.abspath did not return a str");
        return nullptr;
    }
    PyRef made = PyRef::steal(GazetteerType.tp_alloc(&GazetteerType, 0));
    if (!made) return nullptr;
    GazetteerObject* g = as_gazetteer(made.get());
    // `h` refers into the Arrays object itself, so it stays valid when the shared pointer to it is
    // moved below.
    const file::Header& h = arrays->mapped->view().header;
    g->exact = true;
    g->size = h.main_entries;
    g->error_rate = h.main_error;
    // Where size_t has 32 bits, a stored window of 2^32 would wrap to 0 in a plain cast; it is
    // held at 2^32 - 1 instead.
    g->window = h.window > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(h.window);
    g->arrays = new std::shared_ptr<Arrays>(std::move(arrays));
    g->path = name.release();
    return made.release();
}

// The dict is returned only as a sign of success, with no new reference, so the calls can be
// chained. The dict takes its own reference to the value, and `v` drops the one held here.
PyObject* set_item(PyObject* dict, const char* key, std::uint64_t value) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict, key, v.get()) < 0) return nullptr;
    return dict;
}

PyObject* set_rate(PyObject* dict, const char* key, double value) {
    PyRef v = PyRef::steal(PyFloat_FromDouble(value));
    if (!v || PyDict_SetItemString(dict, key, v.get()) < 0) return nullptr;
    return dict;
}

// A key argument as its UTF-8 bytes; false with an exception set.
bool key_bytes(PyObject* key, const char*& data, Py_ssize_t& len) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "keys must be str, not %.200s", Py_TYPE(key)->tp_name);
        return false;
    }
    // The bytes are cached inside the str object, so `data` is good only while `key` lives and
    // must not be freed. A str with a lone surrogate has no UTF-8 form and fails here with its
    // exception set.
    data = PyUnicode_AsUTF8AndSize(key, &len);
    return data != nullptr;
}

// The key's blob as bytes, None when absent; null with ValueError when damaged.
PyObject* rows_of(GazetteerObject* g, PyObject* key) {
    const char* data = nullptr;
    Py_ssize_t len = 0;
    if (!key_bytes(key, data, len)) return nullptr;
    const file::MappedKeys& keys = mapped_keys(g);
    const file::MappedKeys::Located at = keys.locate(data, static_cast<std::size_t>(len));
    // Found and absent return from within the switch; only damage falls out of it to the error
    // below. A key stored with an empty blob gives b"", which stays distinct from the None of an
    // absent key.
    switch (at.status) {
    case file::MappedKeys::Status::found:
        return PyBytes_FromStringAndSize(at.blob.data(), static_cast<Py_ssize_t>(at.blob.size()));
    case file::MappedKeys::Status::absent:
        Py_RETURN_NONE;
    case file::MappedKeys::Status::damaged:
        break;
    }
    PyErr_Format(PyExc_ValueError, "%s: damaged gazetteer file (a block of its records cannot be read)",
                 keys.view().path().c_str());
    return nullptr;
}

}  // namespace

// Every argument is first copied into a WriteRequest under the lock, so that the writer, which
// runs without it, touches no Python object.
PyObject* write_gazetteer_file(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef bound[5];
        if (bind_arguments(write_signature, args, kwargs, bound) < 0) return nullptr;
        file::WriteRequest request;
        if (!path_of(bound[0].get(), request.path)) return nullptr;
        // A str is itself a sequence, so without this test "ab" would be taken as the two paths
        // "a" and "b".
        if (PyUnicode_Check(bound[1].get()) || PyBytes_Check(bound[1].get())) {
            PyErr_SetString(PyExc_TypeError, "inputs must be a list of paths, not one path");
            return nullptr;
        }
        // A list of its own: path_of() may run an object's __fspath__, and Python code there could
        // otherwise change the caller's list during the loop.
        PyRef inputs = PyRef::steal(PySequence_List(bound[1].get()));
        if (!inputs) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inputs.get()); ++i) {
            std::string input;
            if (!path_of(PyList_GET_ITEM(inputs.get(), i), input)) return nullptr;
            request.inputs.push_back(std::move(input));
        }
        if (!PyBytes_Check(bound[2].get())) {
            PyErr_Format(PyExc_TypeError, "meta must be bytes, not %.200s", Py_TYPE(bound[2].get())->tp_name);
            return nullptr;
        }
        request.meta.assign(PyBytes_AS_STRING(bound[2].get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bound[2].get())));
        if (to_double(bound[3].get(), &request.error_rate) < 0) return nullptr;
        // An omitted argument leaves its slot empty, and the request then keeps its own default
        // number of threads.
        if (bound[4]) {
            // -1 is both a possible value and the sign of failure, so only a pending exception
            // tells them apart. A number too big for Py_ssize_t raises OverflowError rather than
            // being clipped.
            const Py_ssize_t n = PyNumber_AsSsize_t(bound[4].get(), PyExc_OverflowError);
            if (n == -1 && PyErr_Occurred()) return nullptr;
            // The test for n < 1 comes first, so the cast to an unsigned type never sees a
            // negative number.
            if (n < 1 || static_cast<std::size_t>(n) > kMaxBuildThreads) {
                PyErr_Format(PyExc_ValueError, "threads must be from 1 to %zu, got %zd", kMaxBuildThreads, n);
                return nullptr;
            }
            request.threads = static_cast<std::size_t>(n);
        }
        file::WriteSummary s;
        if (!unlocked([&]() { s = file::write_file(request); })) return nullptr;
        PyRef out = PyRef::steal(PyDict_New());
        // The chain stops at the first entry that fails, leaving that exception set, and `out`
        // then frees the half-filled dict.
        if (!out || !set_item(out.get(), "keys", s.keys) || !set_item(out.get(), "prefixes", s.prefixes) ||
            !set_item(out.get(), "bytes", s.bytes) || !set_item(out.get(), "window", s.window) ||
            !set_item(out.get(), "blocks", s.blocks) || !set_rate(out.get(), "error_rate", s.error_rate) ||
            !set_rate(out.get(), "prefix_error_rate", s.prefix_error_rate)) {
            return nullptr;
        }
        return out.release();
    });
}

PyObject* gazetteer_open(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef bound[2];
        if (bind_arguments(open_signature, args, kwargs, bound) < 0) return nullptr;
        const int verify = flag_of(bound[1]);
        if (verify < 0) return nullptr;
        // No build id is asked for: an explicit open takes whichever build is at the path now.
        return open_file(bound[0].get(), verify != 0, nullptr);
    });
}

PyObject* open_same_build(PyObject*, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* path = nullptr;
        PyObject* id = nullptr;
        if (!PyArg_ParseTuple(args, "OO!:_open_file", &path, &PyBytes_Type, &id)) return nullptr;
        // open_file() compares kIdBytes bytes without knowing the length of the object, so a
        // shorter id would be read past its end.
        if (static_cast<std::size_t>(PyBytes_GET_SIZE(id)) != file::kIdBytes) {
            PyErr_SetString(PyExc_ValueError, "a gazetteer file's build id is 16 bytes");
            return nullptr;
        }
        // The body is not verified here, so unpickling does not read the whole file; the id
        // comparison only tells whether it is the same build.
        return open_file(path, false, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(id)));
    });
}

PyObject* gazetteer_rows(PyObject* self, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GazetteerObject* g = as_gazetteer(self);
        if (need_file(g, "rows") < 0) return nullptr;
        return rows_of(g, key);
    });
}

// Gives one result per key in the order of the keys, with None in the place of an absent one. A
// repeated key is looked up again, and one bad key or damaged block fails the whole call.
PyObject* gazetteer_rows_many(PyObject* self, PyObject* keys) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GazetteerObject* g = as_gazetteer(self);
        if (need_file(g, "rows_many") < 0) return nullptr;
        PyRef list = PyRef::steal(PySequence_List(keys));
        if (!list) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(list.get());
        // The slots of the new list start out null, and the list can be freed in that state, so an
        // early return from the loop needs no cleanup. PyList_SET_ITEM takes over the reference to
        // each result.
        PyRef out = PyRef::steal(PyList_New(n));
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* rows = rows_of(g, PyList_GET_ITEM(list.get(), i));
            if (rows == nullptr) return nullptr;
            PyList_SET_ITEM(out.get(), i, rows);
        }
        return out.release();
    });
}

PyObject* gazetteer_verify(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GazetteerObject* g = as_gazetteer(self);
        if (need_file(g, "verify") < 0) return nullptr;
        // Held: the arrays (and the mapping) stay while the lock is let go.
        std::shared_ptr<Arrays> held = *g->arrays;
        if (!unlocked([&]() { file::verify_body(held->mapped->view()); })) return nullptr;
        Py_RETURN_NONE;
    });
}

// The pickle holds no keys, only a call of _open_file with the absolute path and the build id, so
// the file must exist where it is loaded. `self` must be a gazetteer file, as mapped_keys()
// requires.
PyObject* gazetteer_file_reduce(PyObject* self) {
    GazetteerObject* g = as_gazetteer(self);
    PyRef module = PyRef::steal(PyImport_ImportModule("skorvel_scanner"));
    if (!module) return nullptr;
    PyRef reopen = PyRef::steal(PyObject_GetAttrString(module.get(), "_open_file"));
    if (!reopen) return nullptr;
    const file::Header& h = mapped_keys(g).view().header;
    PyRef id = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h.build_id),
                                                      static_cast<Py_ssize_t>(file::kIdBytes)));
    if (!id) return nullptr;
    // The "O" codes add references of their own, so the PyRefs here may drop theirs on return.
    return Py_BuildValue("(O(OO))", reopen.get(), g->path, id.get());
}

PyObject* gazetteer_get_path(PyObject* self, void*) {
    GazetteerObject* g = as_gazetteer(self);
    if (!is_mapped(g)) Py_RETURN_NONE;
    // The object keeps its own reference to the path, so the caller needs a new one.
    Py_INCREF(g->path);
    return g->path;
}

PyObject* gazetteer_get_meta(PyObject* self, void*) {
    GazetteerObject* g = as_gazetteer(self);
    if (!is_mapped(g)) Py_RETURN_NONE;
    const std::string_view meta = mapped_keys(g).view().meta();
    // The meta is copied out of the mapping, so the bytes object may outlive the gazetteer. A file
    // with an empty meta gives b"", not None.
    return PyBytes_FromStringAndSize(meta.data(), static_cast<Py_ssize_t>(meta.size()));
}

// The message formats the path with %R, which needs a real object, so call this only for a
// gazetteer that has its path set.
PyObject* refuse_read_only(PyObject* self, const char* method) {
    PyErr_Format(PyExc_ValueError, "%s: the gazetteer file %R is read-only", method, as_gazetteer(self)->path);
    return nullptr;
}

}  // namespace scanner
}  // namespace skorvel
