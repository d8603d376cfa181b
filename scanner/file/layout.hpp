// The gazetteer file's layout: its constants and its fixed header, read and
// written field by field (little-endian, whatever the host).
//
//   header (kHeaderBytes) | meta | records | index | main bits | prefix bits
//
// Every section after the meta starts on a kAlign boundary; the gaps are
// zero. The header's check value covers the header (before its two check
// fields) and the meta, and is checked at open; the body's covers every
// byte after the meta, and is checked only on request (verify), since it
// reads the whole file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace skorvel {
namespace scanner {
namespace file {

constexpr char kMagic[8] = {'S', 'K', 'V', 'G', 'Z', 'F', 'L', '\n'};
constexpr char kRunMagic[8] = {'S', 'K', 'V', 'R', 'U', 'N', '1', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kAlign = 64;
// Keys a block holds (the last may hold fewer): see docs/gazetteer-file.md
// for the measurements behind it.
constexpr std::uint32_t kBlockKeys = 32;
constexpr std::size_t kIdBytes = 16;

enum Section : std::size_t { meta = 0, records, index, main_bits, prefix_bits, section_count };

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Header {
    std::uint32_t version = kVersion;
    std::uint32_t block_keys = kBlockKeys;
    unsigned char build_id[kIdBytes] = {};
    std::uint64_t file_size = 0;
    std::uint64_t key_count = 0;
    std::uint64_t window = 0;
    std::uint64_t block_count = 0;
    Extent sections[section_count];
    std::int32_t main_entries = 0;   // as given to bloom_init
    std::int32_t prefix_entries = 0;
    double main_error = 0.0;
    double prefix_error = 0.0;
    std::uint32_t header_crc = 0;  // of the bytes before it, then the meta
    std::uint32_t body_crc = 0;    // of every byte after the meta
};

// Byte offsets of the fields.
constexpr std::size_t kAtVersion = 8;
constexpr std::size_t kAtBlockKeys = 12;
constexpr std::size_t kAtBuildId = 16;
constexpr std::size_t kAtFileSize = 32;
constexpr std::size_t kAtKeyCount = 40;
constexpr std::size_t kAtWindow = 48;
constexpr std::size_t kAtBlockCount = 56;
constexpr std::size_t kAtSections = 64;
constexpr std::size_t kAtMainEntries = kAtSections + 16 * section_count;  // 144
constexpr std::size_t kAtPrefixEntries = kAtMainEntries + 4;
constexpr std::size_t kAtMainError = kAtMainEntries + 8;
constexpr std::size_t kAtPrefixError = kAtMainEntries + 16;
constexpr std::size_t kAtHeaderCrc = kAtMainEntries + 24;  // 168
constexpr std::size_t kAtBodyCrc = kAtHeaderCrc + 4;
constexpr std::size_t kHeaderBytes = kAtBodyCrc + 4;  // 176

static_assert(sizeof(double) == 8, "doubles are stored as 8 bytes");

inline void put_u32(unsigned char* at, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_u64(unsigned char* at, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint32_t get_u32(const unsigned char* at) noexcept {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
inline std::uint64_t get_u64(const unsigned char* at) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
inline void put_f64(unsigned char* at, double d) noexcept {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    put_u64(at, v);
}
inline double get_f64(const unsigned char* at) noexcept {
    const std::uint64_t v = get_u64(at);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// The header as kHeaderBytes bytes.
inline void encode_header(const Header& h, unsigned char* out) noexcept {
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, kMagic, 8);
    put_u32(out + kAtVersion, h.version);
    put_u32(out + kAtBlockKeys, h.block_keys);
    std::memcpy(out + kAtBuildId, h.build_id, kIdBytes);
    put_u64(out + kAtFileSize, h.file_size);
    put_u64(out + kAtKeyCount, h.key_count);
    put_u64(out + kAtWindow, h.window);
    put_u64(out + kAtBlockCount, h.block_count);
    for (std::size_t s = 0; s < section_count; ++s) {
        put_u64(out + kAtSections + 16 * s, h.sections[s].offset);
        put_u64(out + kAtSections + 16 * s + 8, h.sections[s].length);
    }
    put_u32(out + kAtMainEntries, static_cast<std::uint32_t>(h.main_entries));
    put_u32(out + kAtPrefixEntries, static_cast<std::uint32_t>(h.prefix_entries));
    put_f64(out + kAtMainError, h.main_error);
    put_f64(out + kAtPrefixError, h.prefix_error);
    put_u32(out + kAtHeaderCrc, h.header_crc);
    put_u32(out + kAtBodyCrc, h.body_crc);
}

// The fields of kHeaderBytes bytes; the magic is checked by the caller.
inline Header decode_header(const unsigned char* in) noexcept {
    Header h;
    h.version = get_u32(in + kAtVersion);
    h.block_keys = get_u32(in + kAtBlockKeys);
    std::memcpy(h.build_id, in + kAtBuildId, kIdBytes);
    h.file_size = get_u64(in + kAtFileSize);
    h.key_count = get_u64(in + kAtKeyCount);
    h.window = get_u64(in + kAtWindow);
    h.block_count = get_u64(in + kAtBlockCount);
    for (std::size_t s = 0; s < section_count; ++s) {
        h.sections[s].offset = get_u64(in + kAtSections + 16 * s);
        h.sections[s].length = get_u64(in + kAtSections + 16 * s + 8);
    }
    h.main_entries = static_cast<std::int32_t>(get_u32(in + kAtMainEntries));
    h.prefix_entries = static_cast<std::int32_t>(get_u32(in + kAtPrefixEntries));
    h.main_error = get_f64(in + kAtMainError);
    h.prefix_error = get_f64(in + kAtPrefixError);
    h.header_crc = get_u32(in + kAtHeaderCrc);
    h.body_crc = get_u32(in + kAtBodyCrc);
    return h;
}

inline std::uint64_t align_up(std::uint64_t n) noexcept {
    return (n + (kAlign - 1)) & ~static_cast<std::uint64_t>(kAlign - 1);
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
