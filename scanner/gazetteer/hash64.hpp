// The scanner's one 64-bit hash of a byte string (not libbloom's): the
// saved form's check value, and the hash of the keys' table and of the
// prefix count. The saved form's check value is this function's output,
// so files saved before are read only while it stays as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace skorvel {
namespace scanner {

inline std::uint64_t hash64(const char* p, std::size_t n) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
        h ^= h >> 31;
    }
    for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
    return h ^ (h >> 29);
}

}  // namespace scanner
}  // namespace skorvel
