// The exact store of a gazetteer file: a key's id (its ordinal plus one, as
// KeySet's ids are never 0), a key's bytes by id, a key's rows blob. The
// index's eight-byte prefixes find the block (a binary search over one
// array of integers); the first keys are compared whole only among blocks
// whose prefixes are equal; the block is then walked. Every read is
// bounds-checked: a damaged block answers "absent" (or "damaged" where the
// caller must tell), never past the file. Only reads: any number of threads
// may look up one store at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/file/file_view.hpp"
#include "scanner/file/records.hpp"

namespace skorvel {
namespace scanner {
namespace file {

class MappedKeys {
public:
    using Id = std::uint64_t;  // 0: not a key

    explicit MappedKeys(FileView view) noexcept : view_(std::move(view)), index_(view_) {}

    const FileView& view() const noexcept { return view_; }
    std::uint64_t size() const noexcept { return view_.header.key_count; }

    enum class Status { found, absent, damaged };
    struct Located {
        Status status;
        Id id;
        std::string_view blob;
    };

    // Where the key is, and its blob.
    Located locate(const char* p, std::size_t len) const noexcept;

    Id find(const char* p, std::size_t len) const noexcept {
        const Located at = locate(p, len);
        return at.status == Status::found ? at.id : 0;
    }

    // The bytes of key `id` into `out`; false when its block is damaged.
    bool key(Id id, std::string& out) const;

private:
    // The block that holds the key if any does; false when none can.
    bool block_of(const char* p, std::size_t len, std::size_t& block) const noexcept;
    // Block b's first key against the query: <0, 0, >0; damaged reads as greater.
    int compare_first(std::size_t b, const char* p, std::size_t len) const noexcept;
    Located walk(std::size_t b, const char* p, std::size_t len) const noexcept;
    std::size_t keys_in(std::size_t b) const noexcept;

    FileView view_;
    Index index_;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
