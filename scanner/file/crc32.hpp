// CRC-32 (the IEEE polynomial, reflected, as zlib's crc32 computes it),
// slicing by eight: the file's check values.
#pragma once
#include <cstddef>
#include <cstdint>

namespace skorvel {
namespace scanner {
namespace file {

// The CRC of `n` bytes at `p` continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, const void* p, std::size_t n) noexcept;

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
