#include "scanner/file/mapped_keys.hpp"

#include <algorithm>
#include <cstring>

#include "scanner/file/varint.hpp"

namespace skorvel {
namespace scanner {
namespace file {

namespace {

// memcmp's order, then the shorter first: the order of Python's bytes.
int compare_bytes(const unsigned char* a, std::size_t alen, const char* b, std::size_t blen) noexcept {
    const std::size_t n = std::min(alen, blen);
    const int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) return c;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

std::size_t common_prefix(const unsigned char* a, std::size_t alen, const char* b, std::size_t blen) noexcept {
    const std::size_t n = std::min(alen, blen);
    std::size_t i = 0;
    while (i < n && a[i] == static_cast<unsigned char>(b[i])) ++i;
    return i;
}

}  // namespace

std::size_t MappedKeys::keys_in(std::size_t b) const noexcept {
    const std::uint64_t per = view_.header.block_keys;
    return static_cast<std::size_t>(std::min<std::uint64_t>(per, view_.header.key_count - per * b));
}

int MappedKeys::compare_first(std::size_t b, const char* p, std::size_t len) const noexcept {
    std::uint64_t begin = 0, end = 0;
    if (!index_.extent(b, begin, end)) return 1;
    const unsigned char* records = view_.section(Section::records);
    Cursor c(records + begin, records + end);
    const std::uint64_t n = c.varint();
    const unsigned char* key = c.take(n);
    if (key == nullptr) return 1;
    return compare_bytes(key, static_cast<std::size_t>(n), p, len);
}

bool MappedKeys::block_of(const char* p, std::size_t len, std::size_t& block) const noexcept {
    const std::size_t blocks = index_.blocks();
    if (blocks == 0) return false;
    const std::uint64_t q = prefix8(p, len);
    // The first block whose prefix is above the query's...
    std::size_t lo = 0, hi = blocks;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (index_.prefix(mid) <= q) lo = mid + 1; else hi = mid;
    }
    if (lo == 0) return false;
    const std::size_t last = lo - 1;
    if (index_.prefix(last) != q) {
        block = last;
        return true;
    }
    // ...and among those whose prefix equals it, the last whose first key
    // is not above the query; else the block before them.
    std::size_t first = 0;
    hi = last;
    while (first < hi) {
        const std::size_t mid = first + (hi - first) / 2;
        if (index_.prefix(mid) < q) first = mid + 1; else hi = mid;
    }
    lo = first;
    hi = last + 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (compare_first(mid, p, len) <= 0) lo = mid + 1; else hi = mid;
    }
    if (lo == first) {
        if (first == 0) return false;
        block = first - 1;
    } else {
        block = lo - 1;
    }
    return true;
}

MappedKeys::Located MappedKeys::walk(std::size_t b, const char* p, std::size_t len) const noexcept {
    const Located damaged{Status::damaged, 0, {}};
    const Located absent{Status::absent, 0, {}};
    std::uint64_t begin = 0, end = 0;
    if (!index_.extent(b, begin, end)) return damaged;
    const unsigned char* records = view_.section(Section::records);
    Cursor c(records + begin, records + end);
    const std::size_t count = keys_in(b);
    // `matched`: the bytes the query shares with the key before; that key
    // is below the query (else the walk would have stopped).
    std::size_t matched = 0;
    std::size_t previous = 0;  // the key before's length
    for (std::size_t j = 0; j < count; ++j) {
        std::uint64_t shared = 0, n = 0;
        if (j > 0) {
            c.lengths(shared, n);
            if (shared > previous) return damaged;
        } else {
            n = c.varint();
        }
        const unsigned char* suffix = c.take(n);
        const std::uint64_t blob_len = c.varint();
        const unsigned char* blob = c.take(blob_len);
        if (suffix == nullptr || blob == nullptr) return damaged;
        previous = static_cast<std::size_t>(shared + n);
        // More shared with the key before than the query shares: still
        // below the query, by the same byte.
        if (shared > matched) continue;
        // The key is the query's first `shared` bytes, then `suffix`. (The
        // writer shares all it can, but any sorted block reads right.)
        const std::size_t s = static_cast<std::size_t>(shared);
        const char* rest = p + s;
        const std::size_t rest_len = len - s;
        const int order = compare_bytes(suffix, static_cast<std::size_t>(n), rest, rest_len);
        if (order == 0) {
            const Id id = static_cast<Id>(b) * view_.header.block_keys + j + 1;
            return Located{Status::found, id,
                           std::string_view(reinterpret_cast<const char*>(blob), static_cast<std::size_t>(blob_len))};
        }
        if (order > 0) return absent;
        matched = s + common_prefix(suffix, static_cast<std::size_t>(n), rest, rest_len);
    }
    return absent;
}

MappedKeys::Located MappedKeys::locate(const char* p, std::size_t len) const noexcept {
    std::size_t b = 0;
    if (!block_of(p, len, b)) return Located{Status::absent, 0, {}};
    return walk(b, p, len);
}

bool MappedKeys::key(Id id, std::string& out) const {
    if (id == 0 || id > view_.header.key_count) return false;
    const std::uint64_t ordinal = id - 1;
    const auto b = static_cast<std::size_t>(ordinal / view_.header.block_keys);
    const auto j = static_cast<std::size_t>(ordinal % view_.header.block_keys);
    RecordWalk w(view_, b, b + 1);
    for (std::size_t k = 0; k <= j; ++k) {
        if (w.next() != RecordWalk::Step::record) return false;
    }
    out = w.key();
    return true;
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
