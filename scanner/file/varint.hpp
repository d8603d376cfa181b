// Unsigned LEB128 varints, and a cursor that reads them (and byte runs)
// from untrusted bytes: every read is bounds-checked and a bad one leaves
// the cursor failed instead of reading past the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace skorvel {
namespace scanner {
namespace file {

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// A front-coded key's two lengths (shared with the key before, and the
// rest) in one byte of two nibbles when both are below 15, as most are; a
// nibble of 15 says that the length less 15 follows as a varint.
inline void put_lengths(std::string& out, std::uint64_t shared, std::uint64_t rest) {
    const std::uint64_t hi = shared < 15 ? shared : 15;
    const std::uint64_t lo = rest < 15 ? rest : 15;
    out.push_back(static_cast<char>((hi << 4) | lo));
    if (hi == 15) put_varint(out, shared - 15);
    if (lo == 15) put_varint(out, rest - 15);
}

class Cursor {
public:
    Cursor(const unsigned char* begin, const unsigned char* end) noexcept : p_(begin), end_(end) {}

    bool ok() const noexcept { return ok_; }
    bool at_end() const noexcept { return p_ == end_; }
    const unsigned char* position() const noexcept { return p_; }

    // A varint of at most 10 bytes; 0 and failed past the end or when too long.
    std::uint64_t varint() noexcept {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return fail();
            const unsigned char b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return fail();
    }

    // The two lengths put_lengths wrote; false (and failed) past the end.
    bool lengths(std::uint64_t& shared, std::uint64_t& rest) noexcept {
        if (p_ == end_) {
            fail();
            return false;
        }
        const unsigned char b = *p_++;
        shared = b >> 4;
        rest = b & 15;
        if (shared == 15) shared = add_15(varint());
        if (rest == 15) rest = add_15(varint());
        return ok_;
    }

    // The next n bytes, or null and failed when fewer are left.
    const unsigned char* take(std::uint64_t n) noexcept {
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) {
            fail();
            return nullptr;
        }
        const unsigned char* at = p_;
        p_ += n;
        return at;
    }

private:
    std::uint64_t add_15(std::uint64_t v) noexcept { return v > ~std::uint64_t{0} - 15 ? fail() : v + 15; }

    std::uint64_t fail() noexcept {
        ok_ = false;
        p_ = end_;
        return 0;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
