// The Gazetteer type: construction, adding entities, its properties.
//
// Every entity of add and add_all goes through add_prepared(), which puts it
// into the private SkorvelBloomFilter (by the class's own add, so keys,
// exact set and window are the class's) and then its key into the scanner's
// copy of the main bits and every word prefix of the key into the prefix
// filter. from_entities builds a new gazetteer's arrays on several threads
// (bulk.hpp) from the keys the class's add makes (lower, strip, UTF-8) and
// hands the class their main bits, the window and the set of keys through
// its own restore, as a load does: the state its adds would have reached.
// Nothing else can reach the filter, so the three never disagree.
//
// Without the exact set the scanner's copy of the main bits, with size,
// rate and window, is all the filter holds, and nothing but its own add
// reads it (to_filter and the saved form are made from the copy): the
// filter is let go after bulk work and before scans, and made again from
// the copy, through the class's own restore, for the next add. Adds that
// follow each other share one.
#include "scanner/gazetteer/gazetteer.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "scanner/entry/parameters.hpp"
#include "scanner/file/file_binding.hpp"
#include "scanner/gazetteer/bulk.hpp"
#include "scanner/gazetteer/word_prefixes.hpp"
#include "common/capi/args.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/names.hpp"
#include "common/capi/type_slots.hpp"
#include "common/text/text.hpp"

namespace skorvel {
namespace scanner {

PyObject* filter_class = nullptr;

namespace {

// An entity made ready to insert: the exact str, its key and its word count
// (len(s.split()), the class's measure for the window).
struct Prepared {
    PyRef str;
    PyRef key;
    std::size_t words = 0;
};

int prepare_entity(PyObject* entity, Prepared& out) {
    if (!PyUnicode_Check(entity)) {
        PyErr_Format(PyExc_TypeError, "entities must be str, not %.200s", Py_TYPE(entity)->tp_name);
        return -1;
    }
    // A str subclass is taken as its plain text: its methods never run.
    out.str = PyRef::steal(PyUnicode_FromObject(entity));
    if (!out.str || text::ready(out.str.get()) < 0) return -1;
    out.key = entity_key(out.str.get());
    if (!out.key) return -1;
    if (check_key_length(static_cast<std::size_t>(PyBytes_GET_SIZE(out.key.get()))) < 0) return -1;
    out.words = text::count_words(out.str.get());
    return 0;
}

// The arrays, unshared: copied first if a scan holds them.
Arrays* writable_arrays(GazetteerObject* self) {
    std::shared_ptr<Arrays>& current = *self->arrays;
    if (current.use_count() > 1) {
        std::shared_ptr<Arrays> copy = Arrays::clone(*current);
        if (!copy) return nullptr;
        current = std::move(copy);
    }
    return current.get();
}

int add_prepared(GazetteerObject* self, const Prepared& p) {
    // Held here: code run by a collection may drop or replace the field.
    PyRef filter = held_filter(self);
    if (!filter) return -1;
    Arrays* writable = writable_arrays(self);
    if (writable == nullptr) return -1;
    const char* key = PyBytes_AS_STRING(p.key.get());
    const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(p.key.get()));
    // Room first, so that once the class holds the key its copy cannot fail.
    if (self->exact) writable->keys.reserve_one(len);
    PyRef done = PyRef::steal(
        PyObject_CallMethodObjArgs(filter.get(), names.add, p.str.get(), nullptr));
    if (!done) return -1;
    // The class's add on an exact str runs no Python code: the arrays are
    // still the unshared ones.
    Arrays& a = **self->arrays;
    if (self->exact) a.keys.insert(key, len);
    if (a.main.add(key, len) < 0) return -1;
    int added = 0;
    for_each_prefix(std::string_view(key, len), [&](std::size_t n) {
        if (added == 0) added = a.prefix.add(key, n);
    });
    if (added < 0) return -1;
    self->window = std::max(self->window, p.words);
    return 0;
}

int clamp_entries(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(n, 1000), INT_MAX));
}

PyObject* bytes_of(const BloomRecord& r) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.data()),
                                     static_cast<Py_ssize_t>(r.byte_count()));
}

// A new SkorvelBloomFilter restored by the class from the arrays' main bits
// and the gazetteer's size, rate and window, with `keys` as its
// in_memory_set. Null with an exception set.
PyRef filter_from_arrays(GazetteerObject* g, PyObject* keys) {
    PyRef made = PyRef::steal(PyObject_CallMethod(filter_class, "__new__", "O", filter_class));
    if (!made) return PyRef();
    PyRef bits = PyRef::steal(bytes_of((*g->arrays)->main));
    if (!bits) return PyRef();
    if (restore_filter(made.get(), bits.get(), g->size, g->error_rate, g->window, g->exact, keys) < 0) {
        return PyRef();
    }
    return made;
}

PyObject* new_filter(PyObject* size, PyObject* error_rate, bool exact) {
    return PyObject_CallFunctionObjArgs(filter_class, size, error_rate, exact ? Py_True : Py_False,
                                        nullptr);
}

PyObject* gazetteer_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef bound[4];
        if (bind_arguments(gazetteer_signature, args, kwargs, bound) < 0) return nullptr;
        PyObject* size = bound[0].get();
        PyObject* error_rate = bound[1].get();
        PyObject* prefix_size = bound[3] ? bound[3].get() : Py_None;
        const int exact = flag_of(bound[2]);
        if (exact < 0) return nullptr;
        PyRef filter = PyRef::steal(new_filter(size, error_rate, exact != 0));
        if (!filter) return nullptr;
        int prefixes = 0;
        if (prefix_size == Py_None) {
            // Word prefixes of real name lists number 1.1 to 1.2 per name.
            int n = 0;
            if (to_int32(size, &n) < 0) return nullptr;
            const std::size_t entries = static_cast<std::size_t>(std::max(n, 1000));
            prefixes = clamp_entries(entries + entries / 4);
        } else {
            if (to_int32(prefix_size, &prefixes) < 0) return nullptr;
            prefixes = std::max(prefixes, 1000);
        }
        return make_gazetteer(filter.get(), prefixes, nullptr);
    });
}

void gazetteer_dealloc(PyObject* o) {
    GazetteerObject* self = as_gazetteer(o);
    delete self->arrays;
    self->arrays = nullptr;
    delete self->key_names;  // releases its names: the lock is held here
    self->key_names = nullptr;
    Py_CLEAR(self->exact_set);
    Py_CLEAR(self->filter);
    Py_CLEAR(self->path);
    Py_TYPE(o)->tp_free(o);
}

PyObject* gazetteer_add(PyObject* self, PyObject* entity) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (is_mapped(as_gazetteer(self))) return refuse_read_only(self, "add");
        Prepared p;
        if (prepare_entity(entity, p) < 0 || add_prepared(as_gazetteer(self), p) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* gazetteer_add_all(PyObject* self, PyObject* entities) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (is_mapped(as_gazetteer(self))) return refuse_read_only(self, "add_all");
        PyRef held = PyRef::borrow(self);  // the iterator may drop every other reference
        PyRef it = PyRef::steal(PyObject_GetIter(entities));
        if (!it) return nullptr;
        GazetteerObject* g = as_gazetteer(self);
        for (;;) {
            PyRef item = PyRef::steal(PyIter_Next(it.get()));
            if (!item) break;
            Prepared p;
            if (prepare_entity(item.get(), p) < 0 || add_prepared(g, p) < 0) {
                drop_filter(g);
                return nullptr;
            }
        }
        drop_filter(g);
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    });
}

// The key leaves the class's set of keys and the scanner's copy; its bits
// stay (a Bloom filter cannot forget), so only the exact set makes the
// removal sound: without it this refuses.
PyObject* gazetteer_discard(PyObject* self, PyObject* entity) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GazetteerObject* g = as_gazetteer(self);
        if (is_mapped(g)) return refuse_read_only(self, "discard");
        Prepared p;
        if (prepare_entity(entity, p) < 0) return nullptr;
        if (!g->exact) {
            PyErr_SetString(PyExc_ValueError,
                            "discard needs the exact set (use_in_memory_set=True): a Bloom filter "
                            "cannot forget a key");
            return nullptr;
        }
        const char* key = PyBytes_AS_STRING(p.key.get());
        const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(p.key.get()));
        if ((*g->arrays)->keys.find(key, len) == 0) Py_RETURN_FALSE;
        // The copy first: once the class's set has let the key go, nothing can fail.
        Arrays* writable = writable_arrays(g);
        if (writable == nullptr) return nullptr;
        if (PySet_Discard(g->exact_set, p.key.get()) < 0) return nullptr;
        writable->keys.erase(key, len);
        Py_RETURN_TRUE;
    });
}

// from_entities's `threads`: 0 for None (the build's default). -1 with an
// exception set.
int build_threads(PyObject* arg, std::size_t& threads) {
    threads = 0;
    if (arg == Py_None) return 0;
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 1 || static_cast<std::size_t>(n) > kMaxBuildThreads) {
        PyErr_Format(PyExc_ValueError, "threads must be from 1 to %zu, got %zd", kMaxBuildThreads, n);
        return -1;
    }
    threads = static_cast<std::size_t>(n);
    return 0;
}

// Every entity of the iterable made ready, in order. -1 with an exception set.
int prepare_all(PyObject* entities, std::vector<Prepared>& items) {
    PyRef list = PyRef::steal(PySequence_List(entities));
    if (!list) return -1;
    items.resize(static_cast<std::size_t>(PyList_GET_SIZE(list.get())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The list is ours: no other code can change it meanwhile.
        if (prepare_entity(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i)), items[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

// The size, rate and (empty) set of a new filter, as the class holds them.
struct ClassSizing {
    int entries = 0;
    double error = 0.0;
    PyRef store;
};

int class_sizing(PyObject* filter, ClassSizing& out) {
    PyRef state = PyRef::steal(PyObject_CallMethod(filter, "__getstate__", nullptr));
    if (!state) return -1;
    PyObject* held_size = PyDict_GetItem(state.get(), names.key_size);
    PyObject* held_rate = PyDict_GetItem(state.get(), names.key_error_rate);
    out.store = PyRef::borrow(PyDict_GetItem(state.get(), names.key_in_memory_set));
    if (held_size == nullptr || held_rate == nullptr || !out.store || !PySet_CheckExact(out.store.get())) {
        PyErr_SetString(PyExc_SystemError, "unexpected SkorvelBloomFilter state");
        return -1;
    }
    return to_int32(held_size, &out.entries) < 0 || to_double(held_rate, &out.error) < 0 ? -1 : 0;
}

// The arrays filled with `keys` on `threads` threads while this one puts
// the keys into `store` (with the exact set), in the order the class's own
// adds would. -1 with an exception set.
int fill_arrays(Arrays& arrays, const std::vector<std::string_view>& keys,
                const std::vector<Prepared>& items, bool exact, std::size_t threads, PyObject* store) {
    ArrayFill fill(arrays, keys, exact);  // joined before it returns
    if (fill.start(threads) < 0) return -1;
    if (exact) {
        for (const Prepared& p : items) {
            if (PySet_Add(store, p.key.get()) < 0) return -1;
        }
    }
    fill.finish();
    return 0;
}

// A gazetteer sized for this list, the prefix filter for its distinct word
// prefixes. The class takes the entities on this thread while the others
// fill the prefix filter and the keys' copy (bulk.hpp); the main bits are
// then the class's own.
PyObject* build_from_entities(PyObject* entities, PyObject* error_rate, bool exact, std::size_t threads) {
    std::vector<Prepared> items;
    if (prepare_all(entities, items) < 0) return nullptr;
    // The keys' bytes, held by `items` until the end: the workers read them.
    std::vector<std::string_view> keys(items.size());
    std::size_t window = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* key = items[i].key.get();
        keys[i] = std::string_view(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
        window = std::max(window, items[i].words);
    }
    if (threads == 0) threads = default_build_threads(keys.size());
    PyRef size = PyRef::steal(PyLong_FromSize_t(items.size()));
    PyRef rate = error_rate ? PyRef::borrow(error_rate) : PyRef::steal(PyFloat_FromDouble(0.001));
    if (!size || !rate) return nullptr;
    PyRef filter = PyRef::steal(new_filter(size.get(), rate.get(), exact));
    if (!filter) return nullptr;
    ClassSizing sizing;
    if (class_sizing(filter.get(), sizing) < 0) return nullptr;
    auto arrays = std::make_shared<Arrays>();
    if (arrays->main.init(sizing.entries, sizing.error) < 0 ||
        arrays->prefix.init(clamp_entries(count_prefixes(keys, threads)), sizing.error) < 0 ||
        fill_arrays(*arrays, keys, items, exact, threads, sizing.store.get()) < 0) {
        return nullptr;
    }
    // The class takes the bits, the window and the set as a load gives
    // them: they are those its adds would have made.
    PyRef bits = PyRef::steal(bytes_of(arrays->main));
    if (!bits || restore_filter(filter.get(), bits.get(), sizing.entries, sizing.error, window, exact,
                                sizing.store.get()) < 0) {
        return nullptr;
    }
    PyRef made = PyRef::steal(make_gazetteer(filter.get(), 0, nullptr, std::move(arrays)));
    if (!made) return nullptr;
    drop_filter(as_gazetteer(made.get()));
    return made.release();
}

// Gazetteer.from_entities(entities, error_rate=0.001, use_in_memory_set=False,
// threads=None).
PyObject* gazetteer_from_entities(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef bound[4];
        if (bind_arguments(from_entities_signature, args, kwargs, bound) < 0) return nullptr;
        const int exact = flag_of(bound[2]);
        if (exact < 0) return nullptr;
        std::size_t threads = 0;
        if (build_threads(bound[3] ? bound[3].get() : Py_None, threads) < 0) return nullptr;
        return build_from_entities(bound[0].get(), bound[1].get(), exact != 0, threads);
    });
}

// An independent SkorvelBloomFilter equal to the one held: the same state,
// with a set of its own.
PyObject* gazetteer_to_filter(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GazetteerObject* g = as_gazetteer(self);
        if (is_mapped(g)) return refuse_read_only(self, "to_filter");
        if (!g->exact) {
            // Made from the arrays directly: the held filter, if any, is no
            // different, and none is made just for this.
            PyRef keys = PyRef::steal(PySet_New(g->exact_set));
            if (!keys) return nullptr;
            return filter_from_arrays(g, keys.get()).release();
        }
        PyRef state = PyRef::steal(PyObject_CallMethod(g->filter, "__getstate__", nullptr));
        if (!state) return nullptr;
        PyRef keys = PyRef::steal(PySet_New(g->exact_set));
        if (!keys || PyDict_SetItem(state.get(), names.key_in_memory_set, keys.get()) < 0) {
            return nullptr;
        }
        PyRef copy = PyRef::steal(PyObject_CallMethod(filter_class, "__new__", "O", filter_class));
        if (!copy) return nullptr;
        PyRef done = PyRef::steal(PyObject_CallMethod(copy.get(), "__setstate__", "O", state.get()));
        if (!done) return nullptr;
        return copy.release();
    });
}

// The scanner's copies of the two bit arrays, for tests.
PyObject* gazetteer_arrays(PyObject* self, PyObject*) {
    const Arrays& a = **as_gazetteer(self)->arrays;
    PyRef main = PyRef::steal(bytes_of(a.main));
    PyRef prefix = PyRef::steal(bytes_of(a.prefix));
    if (!main || !prefix) return nullptr;
    return PyTuple_Pack(2, main.get(), prefix.get());
}

PyObject* get_size(PyObject* self, void*) { return PyLong_FromLong(as_gazetteer(self)->size); }
PyObject* get_error_rate(PyObject* self, void*) {
    return PyFloat_FromDouble(as_gazetteer(self)->error_rate);
}
PyObject* get_prefix_size(PyObject* self, void*) {
    return PyLong_FromLong((*as_gazetteer(self)->arrays)->prefix.rec.entries);
}
PyObject* get_window(PyObject* self, void*) { return PyLong_FromSize_t(as_gazetteer(self)->window); }
PyObject* get_exact(PyObject* self, void*) { return PyBool_FromLong(as_gazetteer(self)->exact); }
PyObject* get_filter_bytes(PyObject* self, void*) {
    const Arrays& a = **as_gazetteer(self)->arrays;
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(a.main.byte_count()),
                         static_cast<Py_ssize_t>(a.prefix.byte_count()));
}

// Scans come after the adds that build a gazetteer: the filter is let go
// first.
PyObject* scan_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    drop_filter(as_gazetteer(self));
    return gazetteer_scan_fast(self, args, nargs, kwnames);
}

// scan is called once per text: its arguments come as an array, without a
// tuple and a dict made per call (3.6 names that convention METH_FASTCALL).
#if PY_VERSION_HEX >= 0x03070000
constexpr int kScanCall = METH_FASTCALL | METH_KEYWORDS;
#else
constexpr int kScanCall = METH_FASTCALL;
#endif

PyObject* scan_many_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    drop_filter(as_gazetteer(self));
    return gazetteer_scan_many(self, args, kwargs);
}

// The saved form holds a gazetteer in memory; a gazetteer file is saved
// already, and pickles by its path.
PyObject* to_bytes_entry(PyObject* self, PyObject* unused) {
    if (is_mapped(as_gazetteer(self))) return refuse_read_only(self, "to_bytes");
    return gazetteer_to_bytes(self, unused);
}

PyObject* save_entry(PyObject* self, PyObject* path) {
    if (is_mapped(as_gazetteer(self))) return refuse_read_only(self, "save");
    return gazetteer_save(self, path);
}

PyObject* reduce_entry(PyObject* self, PyObject* unused) {
    if (is_mapped(as_gazetteer(self))) return gazetteer_file_reduce(self);
    return gazetteer_reduce(self, unused);
}

PyMethodDef gazetteer_methods[] = {
    {"add", gazetteer_add, METH_O, "add(entity): adds one entity (a str)."},
    {"add_all", gazetteer_add_all, METH_O, "add_all(entities): adds every str of an iterable."},
    {"discard", gazetteer_discard, METH_O,
     "discard(entity): takes the entity's key out of the exact set; whether it was there.\n"
     "ValueError without the exact set: a Bloom filter cannot forget a key."},
    {"from_entities", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gazetteer_from_entities)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_entities(entities, error_rate=0.001, use_in_memory_set=False, threads=None): a "
     "gazetteer sized for this list, built on `threads` threads (None: as many as pay)."},
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_entry)), kScanCall,
     "scan(text, positions=False, keys=False, blanks=None): the entities in a str, as find_all\n"
     "finds them; keys: named by their keys; blanks: a Blanks object, whose characters are\n"
     "read as spaces."},
    {"scan_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_many_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "scan_many(texts, threads=1, positions=False, keys=False, blanks=None, packed=False): scan()\n"
     "of each text, in a list; packed: (counts, names) instead, text i's names being the\n"
     "counts[i] of names that follow those of the texts before it (no set is made)."},
    {"to_filter", gazetteer_to_filter, METH_NOARGS,
     "to_filter(): an independent SkorvelBloomFilter equal to the one held."},
    {"to_bytes", to_bytes_entry, METH_NOARGS, "to_bytes(): the saved form, as bytes."},
    {"from_bytes", gazetteer_from_bytes, METH_O | METH_CLASS,
     "from_bytes(data): the gazetteer saved by to_bytes()."},
    {"save", save_entry, METH_O, "save(path): writes the saved form to a file."},
    {"load", gazetteer_load, METH_O | METH_CLASS, "load(path): the gazetteer saved by save()."},
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gazetteer_open)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "open(path, verify=False): the gazetteer file at path, mapped read-only; verify: its\n"
     "check value tested over every byte first."},
    {"rows", gazetteer_rows, METH_O,
     "rows(key): a gazetteer file's rows blob of the key (a str), or None."},
    {"rows_many", gazetteer_rows_many, METH_O, "rows_many(keys): [rows(key) for key in keys]."},
    {"verify", gazetteer_verify, METH_NOARGS,
     "verify(): tests a gazetteer file's check value over every byte; ValueError when damaged."},
    {"__reduce__", reduce_entry, METH_NOARGS, nullptr},
    {"_arrays", gazetteer_arrays, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gazetteer_getset[] = {
    {const_cast<char*>("size"), get_size, nullptr, const_cast<char*>("entries the main filter is sized for"), nullptr},
    {const_cast<char*>("error_rate"), get_error_rate, nullptr, const_cast<char*>("false-positive rate of both filters"), nullptr},
    {const_cast<char*>("prefix_size"), get_prefix_size, nullptr, const_cast<char*>("entries the prefix filter is sized for"), nullptr},
    {const_cast<char*>("window"), get_window, nullptr, const_cast<char*>("word count of the longest entity"), nullptr},
    {const_cast<char*>("use_in_memory_set"), get_exact, nullptr, const_cast<char*>("whether hits are confirmed in the exact set"), nullptr},
    {const_cast<char*>("filter_bytes"), get_filter_bytes, nullptr, const_cast<char*>("(main, prefix): bytes of the two bit arrays"), nullptr},
    {const_cast<char*>("path"), gazetteer_get_path, nullptr, const_cast<char*>("a gazetteer file's path; None in memory"), nullptr},
    {const_cast<char*>("meta"), gazetteer_get_meta, nullptr, const_cast<char*>("a gazetteer file's meta bytes; None in memory"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyRef held_filter(GazetteerObject* g) {
    // With the exact set the filter is never let go.
    if (g->exact || g->filter != nullptr) return PyRef::borrow(g->filter);
    PyRef made = filter_from_arrays(g, g->exact_set);
    if (!made) return PyRef();
    // Code run by a collection while it was made may have made one too.
    if (g->filter == nullptr) g->filter = made.release();
    return PyRef::borrow(g->filter);
}

void drop_filter(GazetteerObject* g) {
    if (!g->exact) Py_CLEAR(g->filter);
}

namespace {

// entity_key of a one-byte str, from the host's Latin-1 tables: written
// straight into the bytes, as the class's own add does.
PyRef latin1_key(PyObject* s) {
    const text::Latin1Tables& t = text::latin1;
    const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    while (begin < end && t.space[p[begin]]) ++begin;
    while (end > begin && t.space[p[end - 1]]) --end;
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i) size += text::utf8_width(t.lower[p[i]]);
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) return PyRef();
    char* out = PyBytes_AS_STRING(bytes.get());
    for (std::size_t i = begin; i < end; ++i) out = text::put_utf8(out, t.lower[p[i]]);
    return bytes;
}

}  // namespace

PyRef entity_key(PyObject* exact_str) {
    if (PyUnicode_KIND(exact_str) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
        return latin1_key(exact_str);
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(exact_str, names.lower, nullptr));
    if (!lowered) return PyRef();
    PyRef stripped = PyRef::steal(PyObject_CallMethodObjArgs(lowered.get(), names.strip, nullptr));
    if (!stripped) return PyRef();
    return PyRef::steal(PyUnicode_AsUTF8String(stripped.get()));
}

namespace {

// What a new gazetteer takes from its filter's state.
struct FilterState {
    PyRef state;  // holds the objects below
    PyObject* bits = nullptr;
    PyObject* keys = nullptr;
    int entries = 0;
    double error = 0.0;
    std::size_t window = 0;
    bool exact = false;
};

int read_filter_state(PyObject* filter, FilterState& out) {
    out.state = PyRef::steal(PyObject_CallMethod(filter, "__getstate__", nullptr));
    if (!out.state) return -1;
    auto item = [&](PyObject* key) { return PyDict_GetItem(out.state.get(), key); };
    out.bits = item(names.key_bf_bytes);
    out.keys = item(names.key_in_memory_set);
    PyObject* size = item(names.key_size);
    PyObject* rate = item(names.key_error_rate);
    PyObject* window = item(names.key_window);
    PyObject* exact = item(names.key_use_in_memory_set);
    if (!out.bits || !size || !rate || !window || !exact || !out.keys || !PyBytes_Check(out.bits) ||
        !PySet_CheckExact(out.keys)) {
        PyErr_SetString(PyExc_SystemError, "unexpected SkorvelBloomFilter state");
        return -1;
    }
    if (to_int32(size, &out.entries) < 0 || to_double(rate, &out.error) < 0 ||
        to_size_t(window, &out.window) < 0) {
        return -1;
    }
    const int use = PyObject_IsTrue(exact);
    if (use < 0) return -1;
    out.exact = use != 0;
    return 0;
}

// `n` bytes into the record's bits, which must have as many; -1 with
// ValueError naming `what` otherwise.
int copy_bits(BloomRecord& r, const char* data, std::size_t n, const char* what) {
    if (r.byte_count() != n) {
        PyErr_Format(PyExc_ValueError, "%s has %zu bytes, its size and rate give %zu", what, n,
                     r.byte_count());
        return -1;
    }
    if (n != 0) std::memcpy(r.mutable_data(), data, n);
    return 0;
}

// The exact set's keys (bytes) into the scanner's copy. -1 with an exception set.
int copy_keys(KeySet& to, PyObject* set) {
    PyRef it = PyRef::steal(PyObject_GetIter(set));
    if (!it) return -1;
    for (;;) {
        PyRef item = PyRef::steal(PyIter_Next(it.get()));
        if (!item) break;
        PyObject* k = item.get();
        if (!PyBytes_Check(k)) {
            PyErr_SetString(PyExc_SystemError, "unexpected SkorvelBloomFilter state");
            return -1;
        }
        const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(k));
        to.reserve_one(n);
        to.insert(PyBytes_AS_STRING(k), n);
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int restore_filter(PyObject* filter, PyObject* bits, int size, double error_rate, std::size_t window,
                   bool exact, PyObject* keys) {
    PyRef done = PyRef::steal(PyObject_CallMethod(
        filter, "_set_state", "OidKOO", bits, size, error_rate,
        static_cast<unsigned long long>(window), exact ? Py_True : Py_False, keys));
    return done ? 0 : -1;
}

PyObject* make_gazetteer(PyObject* filter, int prefix_size, const std::string* prefix_bits,
                         std::shared_ptr<Arrays> built) {
    FilterState f;
    if (read_filter_state(filter, f) < 0) return nullptr;
    const bool filled = built != nullptr;
    std::shared_ptr<Arrays> arrays = filled ? std::move(built) : std::make_shared<Arrays>();
    if (arrays->main.init(f.entries, f.error) < 0 ||
        copy_bits(arrays->main, PyBytes_AS_STRING(f.bits), static_cast<std::size_t>(PyBytes_GET_SIZE(f.bits)),
                  "the filter's bit array") < 0) {
        return nullptr;
    }
    if (!filled) {
        if (arrays->prefix.init(prefix_size, f.error) < 0) return nullptr;
        if (prefix_bits != nullptr &&
            copy_bits(arrays->prefix, prefix_bits->data(), prefix_bits->size(), "the prefix filter") < 0) {
            return nullptr;
        }
        if (f.exact && copy_keys(arrays->keys, f.keys) < 0) return nullptr;
    }
    PyRef made = PyRef::steal(GazetteerType.tp_alloc(&GazetteerType, 0));
    if (!made) return nullptr;
    GazetteerObject* g = as_gazetteer(made.get());
    g->arrays = new std::shared_ptr<Arrays>(std::move(arrays));
    g->filter = PyRef::borrow(filter).release();
    g->exact_set = PyRef::borrow(f.keys).release();
    g->exact = f.exact;
    g->size = f.entries;
    g->error_rate = f.error;
    g->window = f.window;
    return made.release();
}

// The slot layout differs between interpreter versions: the slots are
// filled in by name below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject GazetteerType = {PyVarObject_HEAD_INIT(nullptr, 0) "skorvel_scanner.Gazetteer"};
#pragma GCC diagnostic pop

int ready_gazetteer_type() {
    TypeSlots slots;
    slots.basicsize = sizeof(GazetteerObject);
    slots.doc =
        "Gazetteer(size, error_rate, use_in_memory_set=False, prefix_size=None)\n\n"
        "A SkorvelBloomFilter with a second Bloom filter of the word prefixes of its keys,\n"
        "and a scanner that tests a run of words only while it is still the beginning of\n"
        "some entity. prefix_size defaults to 1.25 times size.";
    slots.new_object = gazetteer_new;
    slots.dealloc = gazetteer_dealloc;
    slots.methods = gazetteer_methods;
    slots.getset = gazetteer_getset;
    return ready_type(GazetteerType, slots);
}

}  // namespace scanner
}  // namespace skorvel
