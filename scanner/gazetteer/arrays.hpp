// The scanner's own copies of the two bit arrays, the main filter (the same
// bits as the gazetteer's SkorvelBloomFilter) and the filter of word
// prefixes, and of the exact set's keys when it is on. Scans read them without the interpreter's lock; the gazetteer
// changes them only under the lock and only while no scan holds them
// (copy-on-write, see gazetteer.cpp).
//
// A gazetteer file's arrays are its mapping instead: the two records' bits
// point into it, and its keys are the exact store (`mapped`, which keeps
// the mapping alive as long as a scan holds the arrays).
#pragma once
#include <Python.h>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "scanner/file/mapped_keys.hpp"
#include "scanner/gazetteer/keys.hpp"
#include "common/bloom/bloom_record.hpp"

namespace skorvel {
namespace scanner {

struct Arrays {
    BloomRecord main{};
    BloomRecord prefix{};
    KeySet keys;  // empty without the exact set, and for a gazetteer file
    std::shared_ptr<const file::MappedKeys> mapped;  // a gazetteer file's keys, else null
    bool bits_mapped = false;  // the records' bits are the mapping's: never freed here

    Arrays() noexcept { clear(); }
    ~Arrays() {
        if (bits_mapped) {
            clear();
        } else {
            main.release();
            prefix.release();
        }
    }

    // The exact store's id for the key, or 0. Only reads.
    KeySet::Id find(const char* p, std::size_t len) const noexcept {
        if (__builtin_expect(mapped != nullptr, 0)) return mapped->find(p, len);
        return keys.find(p, len);
    }

    // The bytes of key `id` (a found one): from the set, or decoded into
    // `buffer`; false when a gazetteer file's block is damaged.
    bool key(KeySet::Id id, std::string& buffer, std::string_view& out) const {
        if (mapped == nullptr) {
            out = keys.key(id);
            return true;
        }
        if (!mapped->key(id, buffer)) return false;
        out = buffer;
        return true;
    }
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;

    // libbloom's test, through libbloom. A saturated record (no bits)
    // passes everything, as in the class. Only reads the record, so any
    // number of threads may test one record at once.
    static bool passes(BloomRecord& r, const char* data, int len) noexcept {
        return r.saturated() || bloom_check(&r.rec, data, len) != 0;
    }

    // A record sized like `from` (bloom_init with its entries and rate)
    // holding its bits. -1 with an exception set.
    static int copy_record(BloomRecord& to, const BloomRecord& from) {
        if (to.init(from.rec.entries, from.rec.error) < 0) return -1;
        const std::size_t n = from.byte_count();
        if (n != to.byte_count()) {
            PyErr_SetString(PyExc_SystemError, "libbloom sized two equal records differently");
            return -1;
        }
        if (n != 0) std::memcpy(to.mutable_data(), from.data(), n);
        return 0;
    }

    // A deep copy, or null with an exception set.
    static std::shared_ptr<Arrays> clone(const Arrays& from) {
        auto copy = std::make_shared<Arrays>();
        if (copy_record(copy->main, from.main) < 0 || copy_record(copy->prefix, from.prefix) < 0) {
            return nullptr;
        }
        copy->keys = from.keys;
        copy->mapped = from.mapped;
        return copy;
    }

private:
    void clear() noexcept {
        std::memset(&main.rec, 0, sizeof main.rec);
        std::memset(&prefix.rec, 0, sizeof prefix.rec);
    }
};

}  // namespace scanner
}  // namespace skorvel
