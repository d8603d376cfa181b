/*
 * Reads the two kinds of sorted input through one interface. open_input() looks at the first eight
 * bytes and picks the reader; each next() then loads one entry, and check_order() compares its key
 * with the one before. Run files are streamed through a buffer, while gazetteer files are mapped
 * and verified whole before their first record.
 */
#include "scanner/file/inputs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "scanner/file/errors.hpp"
#include "scanner/file/file_view.hpp"
#include "scanner/file/layout.hpp"
#include "scanner/file/records.hpp"
#include "scanner/file/regular_file.hpp"

namespace skorvel {
namespace scanner {
namespace file {

void Input::check_order(const std::string& previous, bool first, bool repeats, unsigned long long entry) const {
    if (key_.empty()) damaged(path_, "entry " + std::to_string(entry) + " has an empty key");
    if (first) return;
    const int order = key_.compare(previous);
    // Keys compare as unsigned bytes, a prefix before its extensions. "ab" after "ab" passes in a
    // run file, where `repeats` is true, but is refused in a gazetteer file.
    if (order < 0 || (order == 0 && !repeats)) {
        damaged(path_, "not sorted: entry " + std::to_string(entry) + "'s key comes before the one above it");
    }
}

namespace {

// A run file read through a buffer of its own: the entries are streamed,
// never all held.
class RunInput : public Input {
public:
    explicit RunInput(const std::string& path) : Input(path), buffer_(kBuffer) {
        fd_ = open_regular(path, O_RDONLY);
        struct stat st;
        if (::fstat(fd_, &st) != 0) system_error(path, "cannot stat");
        size_ = static_cast<std::uint64_t>(st.st_size);
        char magic[8];
        if (!read_exact(magic, 8) || std::memcmp(magic, kRunMagic, 8) != 0) {
            damaged(path, "not a run file or gazetteer file");
        }
    }
    ~RunInput() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool next() override {
        // The swap saves a copy and reuses both buffers. It happens before the end is known, so
        // key() no longer holds the last entry once next() has returned false.
        previous_.swap(key_);
        unsigned char len[4];
        // Only here, between entries, may the file end. An entry is a length and the key, then a
        // length and the blob: "ab" with a 3-byte blob takes 4 + 2 + 4 + 3 = 13 bytes.
        if (!read_exact(reinterpret_cast<char*>(len), 4, true)) return false;
        ++entry_;
        key_.resize(length(get_u32(len)));
        if (!read_exact(&key_[0], key_.size()) || !read_exact(reinterpret_cast<char*>(len), 4)) truncated();
        blob_bytes_.resize(length(get_u32(len)));
        if (!read_exact(&blob_bytes_[0], blob_bytes_.size())) truncated();
        check_order(previous_, entry_ == 1, true, entry_);
        // A view into blob_bytes_, good until the following next() overwrites it.
        blob_ = blob_bytes_;
        return true;
    }

private:
    static constexpr std::size_t kBuffer = std::size_t{1} << 20;

    // A length read from the file, checked against what is left of it
    // before anything is allocated for it.
    std::size_t length(std::uint32_t n) const {
        // A file that grew after it was opened can yield more than size_ bytes; without the first
        // test the subtraction would then wrap to a huge allowance.
        if (consumed_ > size_ || n > size_ - consumed_) truncated();
        return n;
    }

    [[noreturn]] void truncated() const {
        damaged(path_, "truncated run file (entry " + std::to_string(entry_) + " is cut short)");
    }

    // n bytes into `out`; false at a clean end when `may_end` and nothing
    // was read, else a truncated input throws.
    bool read_exact(char* out, std::size_t n, bool may_end = false) {
        std::size_t got = 0;
        while (got < n) {
            if (at_ == end_) {
                const ssize_t r = ::read(fd_, buffer_.data(), buffer_.size());
                if (r < 0) {
                    if (errno == EINTR) continue;
                    system_error(path_, "cannot read");
                }
                if (r == 0) {
                    if (may_end && got == 0) return false;
                    // Serves the constructor's read of the magic: a file shorter than 8 bytes is
                    // reported as not being a run file, rather than as a truncated entry.
                    if (entry_ == 0 && n == 8) return false;
                    truncated();
                }
                at_ = 0;
                end_ = static_cast<std::size_t>(r);
            }
            const std::size_t take = std::min(n - got, end_ - at_);
            std::memcpy(out + got, buffer_.data() + at_, take);
            at_ += take;
            consumed_ += take;
            got += take;
        }
        return true;
    }

    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    unsigned long long entry_ = 0;
    std::uint64_t size_ = 0;      // the file's size when opened
    std::uint64_t consumed_ = 0;  // bytes read from it
    std::string previous_;
    std::string blob_bytes_;
};

// A gazetteer file's records, checked whole first (a partition merged into
// a bigger file must not carry damage into it).
class FileInput : public Input {
public:
    explicit FileInput(const std::string& path)
        : Input(path), view_(open_view(path)), walk_(view_, 0, static_cast<std::size_t>(view_.header.block_count)) {
        verify_body(view_);
    }

    bool next() override {
        previous_ = key_;
        switch (walk_.next()) {
        case RecordWalk::Step::end:
            return false;
        case RecordWalk::Step::damaged:
            damaged(path_, "damaged gazetteer file (a block of its records cannot be read)");
        case RecordWalk::Step::record:
            break;
        }
        ++entry_;
        key_ = walk_.key();
        check_order(previous_, entry_ == 1, false, entry_);
        blob_ = walk_.blob();
        return true;
    }

private:
    // Must stay declared before walk_: members are built in this order, and the constructor makes
    // walk_ from view_.
    FileView view_;
    RecordWalk walk_;
    unsigned long long entry_ = 0;
    std::string previous_;
};

}  // namespace

std::unique_ptr<Input> open_input(const std::string& path) {
    // Zeroed because the read may fill fewer than 8 bytes. The last byte of the magic is not zero,
    // so a short file cannot match and goes to RunInput, which refuses it.
    unsigned char magic[8] = {};
    {
        // The inner block closes this descriptor before the chosen reader opens the file again
        // from its start.
        const Descriptor d{open_regular(path, O_RDONLY)};
        ssize_t r;
        do {
            r = ::read(d.fd, magic, 8);
        } while (r < 0 && errno == EINTR);
        if (r < 0) system_error(path, "cannot read");
    }
    if (has_file_magic(magic, 8)) return std::unique_ptr<Input>(new FileInput(path));
    return std::unique_ptr<Input>(new RunInput(path));
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
