// A mapped gazetteer file whose header has been checked: the sections lie
// inside the file, in order, of the sizes their counts give, and the
// header's check value (header and meta) holds. Only the header and the
// meta are read: the rest is checked on use (bounds-checked decoding) or by
// verify().
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scanner/file/layout.hpp"
#include "scanner/file/mapping.hpp"

namespace skorvel {
namespace scanner {
namespace file {

struct FileView {
    std::shared_ptr<const Mapping> mapping;
    Header header;

    const std::string& path() const noexcept { return mapping->path(); }
    const unsigned char* section(Section s) const noexcept {
        return mapping->data() + header.sections[s].offset;
    }
    std::size_t length(Section s) const noexcept {
        return static_cast<std::size_t>(header.sections[s].length);
    }
    std::string_view meta() const noexcept {
        return std::string_view(reinterpret_cast<const char*>(section(Section::meta)), length(Section::meta));
    }
};

// Whether the bytes start as a gazetteer file does (at least 8 of them).
bool has_file_magic(const unsigned char* p, std::size_t n) noexcept;

// Maps `path` and checks its header; throws FileError (ValueError naming
// the file for one that is not a sound gazetteer file, OSError for I/O).
FileView open_view(const std::string& path);

// The check value of every byte after the meta, read sequentially.
std::uint32_t body_crc(const FileView& view) noexcept;

// Throws FileError naming the file unless the body's check value holds.
void verify_body(const FileView& view);

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
