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
