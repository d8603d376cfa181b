// SkorvelBloomFilter.add: turns an entity into its key and inserts it.
//
// The key is item.lower().strip().encode("utf-8"); the word count is
// len(item.split()). An exact str takes a fast path that gives the same bytes
// and count (without Python-level calls for a one-byte str); anything else goes through ordinary
// attribute lookup so that overrides and duck-typed objects are honoured.
#include <climits>
#include <cstddef>
#include <string>

#include "module/filter_object.hpp"
#include "common/capi/compat.hpp"
#include "common/capi/guard.hpp"
#include "common/capi/objects.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"
#include "common/text/text.hpp"

namespace skorvel {

namespace {

// The key's bytes, owned either by a bytes object or by a local buffer.
struct EntityKey {
    PyRef object;     // bytes made by the module itself, reusable for the set
    std::string buf;  // ASCII fast path
    const char* data = nullptr;
    std::size_t len = 0;

    void own_buffer() {
        data = buf.data();
        len = buf.size();
    }
    void own_bytes(PyRef bytes) {
        object = std::move(bytes);
        data = PyBytes_AS_STRING(object.get());
        len = static_cast<std::size_t>(PyBytes_GET_SIZE(object.get()));
    }
};

// One-byte exact str (ASCII and Latin-1): lower, strip, encode and count the
// words in two passes over its characters. When the exact set is likely to
// want the key, it is written straight into a bytes object (the tables are
// usable).
int latin1_key(PyObject* item, EntityKey& key, std::size_t& words, bool as_bytes) {
    const text::Latin1Tables& t = text::latin1;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(item);
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
    std::size_t begin = 0;
    std::size_t end = n;
    while (begin < end && t.space[s[begin]]) ++begin;
    while (end > begin && t.space[s[end - 1]]) --end;
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i) size += text::utf8_width(t.lower[s[i]]);
    char* out;
    if (as_bytes) {
        PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!bytes) return -1;
        out = PyBytes_AS_STRING(bytes.get());
        key.own_bytes(std::move(bytes));
    } else {
        key.buf.resize(size);
        out = &key.buf[0];
        key.own_buffer();
    }
    std::size_t count = 0;
    bool in_word = false;
    for (std::size_t i = begin; i < end; ++i) {
        const bool space = t.space[s[i]];
        if (!space && !in_word) ++count;
        in_word = !space;
        out = text::put_utf8(out, t.lower[s[i]]);
    }
    words = count;
    return 0;
}

// Any other exact str: the host's own lower and strip (full Unicode rules),
// strict UTF-8, and the words counted without building the list.
int unicode_key(PyObject* item, EntityKey& key, std::size_t& words) {
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(item, names.lower, nullptr));
    if (!lowered) return -1;
    PyRef stripped = PyRef::steal(PyObject_CallMethodObjArgs(lowered.get(), names.strip, nullptr));
    if (!stripped) return -1;
    PyRef encoded = PyRef::steal(PyUnicode_AsUTF8String(stripped.get()));
    if (!encoded) return -1;
    key.own_bytes(std::move(encoded));
    words = text::count_words(item);
    return 0;
}

// Everything else: ordinary lookups and calls, as a Python caller would.
int generic_key(PyObject* item, EntityKey& key, std::size_t& words, PyRef& parts) {
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(item, names.lower, nullptr));
    if (!lowered) return -1;
    PyRef stripped = PyRef::steal(PyObject_CallMethodObjArgs(lowered.get(), names.strip, nullptr));
    if (!stripped) return -1;
    PyRef encoded = PyRef::steal(
        PyObject_CallMethodObjArgs(stripped.get(), names.encode, names.utf8_lower, nullptr));
    if (!encoded) return -1;
    // A copy: the encoded object may be mutable or reachable from Python code
    // that runs before the key is used.
    const char* data;
    std::size_t len;
    if (bytes_like_view(encoded.get(), &data, &len) < 0) return -1;
    key.buf.assign(data, len);
    key.own_buffer();
    encoded.reset();
    lowered.reset();
    stripped.reset();

    parts = PyRef::steal(PyObject_CallMethodObjArgs(item, names.split, nullptr));
    if (!parts) return -1;
    const Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return -1;
    words = static_cast<std::size_t>(n);
    return 0;
}

// Raises sliding_window_max_size to `words` when that is larger.
int track_longest(FilterObject* self, std::size_t words) {
    PyObject* current = self->sliding_window_max_size;
    if (PyLong_CheckExact(current)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(current, &overflow);
        if (value == -1 && overflow == 0 && PyErr_Occurred()) return -1;
        const bool greater =
            overflow < 0 ||
            (overflow == 0 && (value < 0 || words > static_cast<unsigned long long>(value)));
        if (!greater) return 0;
        PyObject* count = PyLong_FromSize_t(words);
        if (count == nullptr) return -1;
        replace_field_steal(self->sliding_window_max_size, count);
        return 0;
    }
    PyRef count = PyRef::steal(PyLong_FromSize_t(words));
    if (!count) return -1;
    PyRef held = PyRef::borrow(current);  // the comparison may replace the field
    PyRef result = PyRef::steal(PyObject_RichCompare(count.get(), held.get(), Py_GT));
    if (!result) return -1;
    const int greater = PyObject_IsTrue(result.get());
    if (greater <= 0) return greater;
    replace_field_steal(self->sliding_window_max_size, count.release());
    return 0;
}

// Adds the key's bytes to in_memory_set when use_in_memory_set is true.
int record_exact(FilterObject* self, EntityKey& key) {
    PyRef flag = PyRef::borrow(self->use_in_memory_set);
    const int use = PyObject_IsTrue(flag.get());
    if (use <= 0) return use;
    PyRef bytes = key.object ? key.object
                             : PyRef::steal(PyBytes_FromStringAndSize(
                                   key.data, static_cast<Py_ssize_t>(key.len)));
    if (!bytes) return -1;
    PyRef store = PyRef::borrow(self->in_memory_set);
    if (PySet_CheckExact(store.get())) return PySet_Add(store.get(), bytes.get());
    PyRef result =
        PyRef::steal(PyObject_CallMethodObjArgs(store.get(), names.add, bytes.get(), nullptr));
    return result ? 0 : -1;
}

PyObject* add_entity(FilterObject* self, PyObject* item) {
    EntityKey key;
    std::size_t words = 0;
    PyRef parts;  // the item's split() result, held until the call ends
    if (PyUnicode_CheckExact(item)) {
        if (text::ready(item) < 0) return nullptr;
        if (PyUnicode_KIND(item) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
            if (latin1_key(item, key, words, self->use_in_memory_set == Py_True) < 0) {
                return nullptr;
            }
        } else if (unicode_key(item, key, words) < 0) {
            return nullptr;
        }
    } else if (generic_key(item, key, words, parts) < 0) {
        return nullptr;
    }
    if (check_key_length(key.len) < 0) return nullptr;
    if (track_longest(self, words) < 0) return nullptr;
    if (record_exact(self, key) < 0) return nullptr;
    if (self->bloom_filter.add(key.data, key.len) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* filter_add(PyObject* self, PyObject* item) {
    return guarded<PyObject*>(nullptr, [&] { return add_entity(as_filter(self), item); });
}

}  // namespace skorvel
