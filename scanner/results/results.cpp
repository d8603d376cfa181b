#include "scanner/results/results.hpp"

#include "common/capi/pyref.hpp"

namespace skorvel {
namespace scanner {

namespace {

PyObject* occurrence_name(NamesMet& names_met, const Occurrence& hit) {
    return hit.id != 0 ? names_met.of_key(hit.id) : names_met.of_bytes(hit.bytes);
}

// (name, first_word, end_word, first_char, end_char); null with an exception set.
PyObject* position_of(PyObject* name, const Occurrence& hit) {
    PyRef entry = PyRef::steal(PyTuple_New(5));
    if (!entry) return nullptr;
    const std::size_t values[4] = {hit.first, hit.last + 1, hit.char_begin, hit.char_end};
    Py_INCREF(name);
    PyTuple_SET_ITEM(entry.get(), 0, name);
    for (int k = 0; k < 4; ++k) {
        PyObject* v = PyLong_FromSize_t(values[k]);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(entry.get(), k + 1, v);
    }
    return entry.release();
}

// The names of one text appended to a list, each once. Two keys can share a
// name (keys "ssa" and "\u00dfa" both title as "Ssa"): a set would hold it
// once. Few names are compared in place, by their hashes first (a str
// keeps its hash, and a key's name is made once): comparing the strings
// themselves was most of the calling thread's work on texts with many
// names, while the others waited. Past that many, a set tells them apart.
class DistinctNames {
public:
    explicit DistinctNames(PyObject* names) noexcept
        : names_(names), before_(PyList_GET_SIZE(names)) {}

    // Appends `name` unless there; -1 with an exception set.
    int add(PyObject* name) {
        const Py_ssize_t n = count();
        if (seen_) {
            if (PySet_Add(seen_.get(), name) < 0) return -1;
            if (PySet_GET_SIZE(seen_.get()) == n) return 0;  // already there
            return PyList_Append(names_, name);
        }
        const Py_hash_t hash = PyObject_Hash(name);
        if (hash == -1) return -1;
        const int there = among_few(name, hash, n);
        if (there != 0) return there < 0 ? -1 : 0;
        if (n < kCompareUpTo) hashes_[n] = hash;
        if (n == kCompareUpTo && start_set(name, n) < 0) return -1;
        return PyList_Append(names_, name);
    }

    Py_ssize_t count() const noexcept { return PyList_GET_SIZE(names_) - before_; }

private:
    static constexpr Py_ssize_t kCompareUpTo = 16;

    // 1 when `name` is among the n appended, 0 if not, -1 with an exception set.
    int among_few(PyObject* name, Py_hash_t hash, Py_ssize_t n) const {
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* other = PyList_GET_ITEM(names_, before_ + k);
            if (other == name) return 1;
            if (hashes_[k] != hash) continue;
            const int same = PyObject_RichCompareBool(other, name, Py_EQ);
            if (same != 0) return same;
        }
        return 0;
    }

    // The set of the n appended and `name`.
    int start_set(PyObject* name, Py_ssize_t n) {
        seen_ = PyRef::steal(PySet_New(nullptr));
        if (!seen_) return -1;
        for (Py_ssize_t k = 0; k <= n; ++k) {
            PyObject* one = k < n ? PyList_GET_ITEM(names_, before_ + k) : name;
            if (PySet_Add(seen_.get(), one) < 0) return -1;
        }
        return 0;
    }

    PyObject* names_;
    Py_ssize_t before_;
    Py_hash_t hashes_[kCompareUpTo];
    PyRef seen_;
};

}  // namespace

void raise_failure(ScanError error) {
    if (error == ScanError::out_of_memory) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(PyExc_SystemError, "the scan failed");
    }
}

PyObject* result_of(NamesMet& names_met, const TextOutcome& outcome, bool positions) {
    if (outcome.error != ScanError::none) {
        raise_failure(outcome.error);
        return nullptr;
    }
    PyRef result = PyRef::steal(positions ? PyList_New(0) : PySet_New(nullptr));
    if (!result) return nullptr;
    for (std::size_t k = 0; k < outcome.inline_count; ++k) {
        PyObject* name = names_met.of_key(outcome.inline_ids[k]);
        if (name == nullptr || PySet_Add(result.get(), name) < 0) return nullptr;
    }
    for (const Occurrence& hit : outcome.occurrences) {
        PyObject* name = occurrence_name(names_met, hit);
        if (name == nullptr) return nullptr;
        if (!positions) {
            if (PySet_Add(result.get(), name) < 0) return nullptr;
            continue;
        }
        PyRef entry = PyRef::steal(position_of(name, hit));
        if (!entry || PyList_Append(result.get(), entry.get()) < 0) return nullptr;
    }
    return result.release();
}

Py_ssize_t append_packed(NamesMet& names_met, const TextOutcome& outcome, PyObject* names) {
    if (outcome.error != ScanError::none) {
        raise_failure(outcome.error);
        return -1;
    }
    DistinctNames distinct(names);
    for (std::size_t k = 0; k < outcome.inline_count; ++k) {
        PyObject* name = names_met.of_key(outcome.inline_ids[k]);
        if (name == nullptr || distinct.add(name) < 0) return -1;
    }
    for (const Occurrence& hit : outcome.occurrences) {
        PyObject* name = occurrence_name(names_met, hit);
        if (name == nullptr || distinct.add(name) < 0) return -1;
    }
    return distinct.count();
}

}  // namespace scanner
}  // namespace skorvel
