/*
 * Turns a path into a checked view of a mapped gazetteer file. open_view() runs its checks in an
 * order where each relies on those before it: magic, header length, version, file size, section
 * table and counts, and last the check value over header and meta. The body's check value is left
 * to verify_body(), which reads the rest of the file.
 */
#include "scanner/file/file_view.hpp"

#include <cstring>

#include "scanner/file/crc32.hpp"
#include "scanner/file/errors.hpp"

namespace skorvel {
namespace scanner {
namespace file {

bool has_file_magic(const unsigned char* p, std::size_t n) noexcept {
    return n >= 8 && std::memcmp(p, kMagic, 8) == 0;
}

namespace {

// Blocks past this many keys would make a lookup's walk long: no writer
// makes them, so a header that says so is damaged.
constexpr std::uint32_t kMostBlockKeys = 4096;

void check_sections(const FileView& v) {
    const Header& h = v.header;
    const std::string& path = v.path();
    std::uint64_t end = kHeaderBytes;
    for (std::size_t s = 0; s < section_count; ++s) {
        const Extent& e = h.sections[s];
        const bool placed = s == Section::meta ? e.offset == kHeaderBytes
                                               : e.offset >= end && e.offset % kAlign == 0;
        // The length is tested first so that the subtraction cannot wrap: in a file of 1000 bytes,
        // a section of 10 may start at 990 at the latest.
        if (!placed || e.length > h.file_size || e.offset > h.file_size - e.length) {
            damaged(path, "damaged gazetteer file (its section table is wrong)");
        }
        end = e.offset + e.length;
    }
    if (h.block_keys == 0 || h.block_keys > kMostBlockKeys) {
        damaged(path, "damaged gazetteer file (bad block size)");
    }
    // Division rounded up; block_keys is known to be non-zero by now. With 32 keys a block, 65
    // keys need 3 blocks, and the index must hold 8 * (2 * 3 + 1) = 56 bytes.
    const std::uint64_t blocks = h.key_count / h.block_keys + (h.key_count % h.block_keys != 0);
    // Each key takes at least three bytes of records.
    if (h.block_count != blocks || h.key_count > v.length(Section::records) / 3 + 1 ||
        v.length(Section::index) != 8 * (2 * blocks + 1)) {
        damaged(path, "damaged gazetteer file (its counts disagree with its sections)");
    }
    const unsigned char* last_offset = v.section(Section::index) + 8 * (2 * blocks);
    if (get_u64(last_offset) != v.length(Section::records)) {
        damaged(path, "damaged gazetteer file (its index does not end with its records)");
    }
}

}  // namespace

FileView open_view(const std::string& path) {
    FileView v;
    v.mapping = Mapping::open(path);
    const unsigned char* p = v.mapping->data();
    const std::size_t n = v.mapping->size();
    if (!has_file_magic(p, n)) damaged(path, "not a gazetteer file");
    if (n < kHeaderBytes) damaged(path, "truncated gazetteer file");
    v.header = decode_header(p);
    if (v.header.version != kVersion) {
        damaged(path, "gazetteer file format version " + std::to_string(v.header.version) +
                          " is not supported (this build reads version " + std::to_string(kVersion) + ")");
    }
    if (v.header.file_size != n) {
        damaged(path, n < v.header.file_size ? "truncated gazetteer file"
                                             : "damaged gazetteer file (longer than its header says)");
    }
    check_sections(v);
    // This must follow check_sections(), since it reads the meta through the section table. The
    // second call continues the first, giving one value over both pieces.
    std::uint32_t crc = crc32(0, p, kAtHeaderCrc);
    crc = crc32(crc, v.section(Section::meta), v.length(Section::meta));
    if (crc != v.header.header_crc) damaged(path, "damaged gazetteer file (its header's check value is wrong)");
    return v;
}

std::uint32_t body_crc(const FileView& v) noexcept {
    // Starts right at the end of the meta, so the padding before the records is covered too.
    const std::size_t from = kHeaderBytes + v.length(Section::meta);
    return crc32(0, v.mapping->data() + from, v.mapping->size() - from);
}

void verify_body(const FileView& v) {
    if (body_crc(v) != v.header.body_crc) damaged(v.path(), "damaged gazetteer file (its check value is wrong)");
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
