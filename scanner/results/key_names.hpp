// The names hits are reported by: title-cased as find_all names them, or
// (a scan with keys=True) the keys themselves.
//
// A confirmed key's name depends only on its bytes, and a key's id lasts as
// long as the gazetteer (the keys are only ever added to, and copies keep
// the ids), so a gazetteer makes the name of a frequent key once for all its
// scans instead of once per call: with many threads the calling thread
// reports every text, and making names there is time the other threads
// wait for. Used only under the interpreter's lock.
#pragma once
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scanner/gazetteer/arrays.hpp"
#include "scanner/gazetteer/keys.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"
#include "common/text/words.hpp"

namespace skorvel {
namespace scanner {

// The title-cased name of a hit's bytes; null with an exception set.
inline PyObject* title_of(std::string_view bytes) {
    if (is_ascii(bytes)) return ascii_title(bytes);
    PyRef decoded = PyRef::steal(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    if (!decoded) return nullptr;
    return PyObject_CallMethodObjArgs(decoded.get(), names.title, nullptr);
}

// The key itself, as a str; null with an exception set.
inline PyObject* key_of(std::string_view bytes) {
    if (is_ascii(bytes)) {
        PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
        if (out != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(out), bytes.data(), bytes.size());
        return out;
    }
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
}

inline PyObject* name_of(std::string_view bytes, bool as_key) {
    return as_key ? key_of(bytes) : title_of(bytes);
}

// Owned names by key id in an open-addressed table: looked up for every
// hit under the lock, where a node-based map's division and pointer chase
// were a tenth of the calling thread's work with many threads.
class IdNames {
public:
    std::size_t size() const noexcept { return count_; }

    // Borrowed, or null when absent.
    PyObject* find(KeySet::Id id) const noexcept {
        if (count_ == 0) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = index(id, mask);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.id == id) return s.name.get();
            if (s.id == 0) return nullptr;
        }
    }

    // Keeps `name` for `id` (absent, not 0); borrowed back. Throws std::bad_alloc.
    PyObject* keep(KeySet::Id id, PyRef name) {
        if (2 * (count_ + 1) > slots_.size()) grow(slots_.empty() ? 256 : 2 * slots_.size());
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = index(id, mask);
        while (slots_[i].id != 0) i = (i + 1) & mask;
        slots_[i].id = id;
        slots_[i].name = std::move(name);
        ++count_;
        return slots_[i].name.get();
    }

private:
    struct Slot {
        KeySet::Id id = 0;  // 0: empty
        PyRef name;
    };

    static std::size_t index(KeySet::Id id, std::size_t mask) noexcept {
        return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
    }

    void grow(std::size_t capacity) {
        std::vector<Slot> fresh(capacity);
        const std::size_t mask = capacity - 1;
        for (Slot& s : slots_) {
            if (s.id == 0) continue;
            std::size_t i = index(s.id, mask);
            while (fresh[i].id != 0) i = (i + 1) & mask;
            fresh[i].id = s.id;
            fresh[i].name = std::move(s.name);
        }
        slots_.swap(fresh);
    }

    std::vector<Slot> slots_;  // a power of two, at most half full
    std::size_t count_ = 0;
};

// The names a gazetteer has made, by key id (titles and keys apart). Bounded: past kMost keys a
// call names the rest itself (NamesMet), so that scanning everything a huge
// list holds does not keep a str per key.
class KeyNames {
public:
    static constexpr std::size_t kMost = std::size_t{1} << 16;

    // Borrowed, or null when not kept.
    PyObject* find(KeySet::Id id, bool as_key) const noexcept {
        return (as_key ? keys_ : titles_).find(id);
    }

    bool full() const noexcept { return titles_.size() + keys_.size() >= kMost; }

    // Keeps `name` for `id` (not full()); borrowed back.
    PyObject* keep(KeySet::Id id, bool as_key, PyRef name) {
        return (as_key ? keys_ : titles_).keep(id, std::move(name));
    }

private:
    IdNames titles_;
    IdNames keys_;
};

// The names of the hits met in one call. With the exact set a hit is a key
// already confirmed by the scan (its id), named through the gazetteer's
// KeyNames; without it, the candidate's bytes, named once per call.
class NamesMet {
public:
    NamesMet(const Arrays& arrays, KeyNames& kept, bool as_keys) noexcept
        : arrays_(arrays), kept_(kept), as_keys_(as_keys) {}

    // Borrowed, or null with an exception set.
    PyObject* of_key(KeySet::Id id) {
        // A text names a few keys: those are looked for in a short list
        // first, which costs no hashing.
        for (std::size_t k = 0; k < few_count_; ++k) {
            if (few_[k].first == id) return few_[k].second;
        }
        PyObject* name = kept_.find(id, as_keys_);
        if (name == nullptr) {
            auto found = overflow_.find(id);
            if (found != overflow_.end()) {
                name = found->second.get();
            } else {
                std::string_view bytes;
                if (!arrays_.key(id, buffer_, bytes)) {
                    PyErr_SetString(PyExc_ValueError, "damaged gazetteer file (a block of its records cannot be read)");
                    return nullptr;
                }
                PyRef made = PyRef::steal(name_of(bytes, as_keys_));
                if (!made) return nullptr;
                name = kept_.full() ? overflow_.emplace(id, std::move(made)).first->second.get()
                                    : kept_.keep(id, as_keys_, std::move(made));
            }
        }
        if (few_count_ < kFew) {
            few_[few_count_++] = std::make_pair(id, name);
        } else {
            few_[next_few_] = std::make_pair(id, name);
            next_few_ = (next_few_ + 1) % kFew;
        }
        return name;
    }

    // Borrowed, or null with an exception set.
    PyObject* of_bytes(const std::string& bytes) {
        auto found = by_bytes_.find(bytes);
        if (found != by_bytes_.end()) return found->second.get();
        PyRef name = PyRef::steal(name_of(bytes, as_keys_));
        if (!name) return nullptr;
        return by_bytes_.emplace(bytes, std::move(name)).first->second.get();
    }

private:
    static constexpr std::size_t kFew = 16;
    const Arrays& arrays_;
    std::string buffer_;  // a gazetteer file's key, decoded
    KeyNames& kept_;
    bool as_keys_;
    // Borrowed from kept_ or overflow_, which outlive this; in place, since
    // a call for one short text would otherwise allocate for it.
    std::array<std::pair<KeySet::Id, PyObject*>, kFew> few_{};
    std::size_t few_count_ = 0;
    std::size_t next_few_ = 0;
    std::unordered_map<KeySet::Id, PyRef> overflow_;
    std::unordered_map<std::string, PyRef> by_bytes_;
};

}  // namespace scanner
}  // namespace skorvel
