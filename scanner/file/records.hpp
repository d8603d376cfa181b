// The records section read in order: every key (made whole again from its
// front coding) with its rows blob, block by block. Bounds-checked: a
// damaged block ends the walk as damaged, never past its bytes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/file/file_view.hpp"
#include "scanner/file/varint.hpp"

namespace skorvel {
namespace scanner {
namespace file {

// The index's two arrays: each block's first eight key bytes (big-endian,
// zero-padded, so that they order as the keys do) and its offset in the
// records (one more offset: the records' end).
class Index {
public:
    explicit Index(const FileView& v) noexcept
        : at_(v.section(Section::index)), blocks_(static_cast<std::size_t>(v.header.block_count)),
          records_(v.length(Section::records)) {}

    std::size_t blocks() const noexcept { return blocks_; }
    std::uint64_t prefix(std::size_t b) const noexcept { return get_u64(at_ + 8 * b); }

    // Block b's bytes in the records as [begin, end), false when the index
    // puts them outside the records.
    bool extent(std::size_t b, std::uint64_t& begin, std::uint64_t& end) const noexcept {
        begin = get_u64(at_ + 8 * (blocks_ + b));
        end = get_u64(at_ + 8 * (blocks_ + b + 1));
        return begin <= end && end <= records_;
    }

private:
    const unsigned char* at_;
    std::size_t blocks_;
    std::uint64_t records_;
};

// The first eight bytes of a key as the index holds them.
inline std::uint64_t prefix8(const char* p, std::size_t len) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v = (v << 8) | (i < len ? static_cast<unsigned char>(p[i]) : 0u);
    }
    return v;
}

// The keys of blocks [first, end) in order.
class RecordWalk {
public:
    enum class Step { record, end, damaged };

    RecordWalk(const FileView& v, std::size_t first, std::size_t end) noexcept
        : view_(v), index_(v), block_(first), end_(end), cursor_(nullptr, nullptr) {}

    // The next key (into key()) and its blob.
    Step next() {
        if (left_ == 0) {
            if (block_ >= end_) return Step::end;
            if (!open_block(block_++)) return Step::damaged;
            std::uint64_t len = cursor_.varint();
            const unsigned char* bytes = cursor_.take(len);
            if (bytes == nullptr) return Step::damaged;
            key_.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
        } else {
            std::uint64_t shared = 0, len = 0;
            cursor_.lengths(shared, len);
            const unsigned char* bytes = cursor_.take(len);
            if (bytes == nullptr || shared > key_.size()) return Step::damaged;
            key_.resize(static_cast<std::size_t>(shared));
            key_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
        }
        const std::uint64_t blob_len = cursor_.varint();
        const unsigned char* blob = cursor_.take(blob_len);
        if (blob == nullptr || key_.empty()) return Step::damaged;
        blob_ = std::string_view(reinterpret_cast<const char*>(blob), static_cast<std::size_t>(blob_len));
        --left_;
        // A block's bytes end with its last key.
        if (left_ == 0 && !cursor_.at_end()) return Step::damaged;
        return Step::record;
    }

    const std::string& key() const noexcept { return key_; }
    std::string_view blob() const noexcept { return blob_; }

private:
    bool open_block(std::size_t b) noexcept {
        std::uint64_t begin = 0, end = 0;
        if (!index_.extent(b, begin, end)) return false;
        const unsigned char* records = view_.section(Section::records);
        cursor_ = Cursor(records + begin, records + end);
        const std::uint64_t keys = view_.header.key_count;
        const std::uint64_t per = view_.header.block_keys;
        left_ = static_cast<std::size_t>(std::min<std::uint64_t>(per, keys - per * b));
        return true;
    }

    const FileView& view_;
    Index index_;
    std::size_t block_;
    std::size_t end_;
    std::size_t left_ = 0;
    Cursor cursor_;
    std::string key_;
    std::string_view blob_;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
