/*
 * Writes a file front to back through a buffer, advancing the offset and, in the body, a running
 * CRC as bytes are handed in, before they reach the descriptor. write_at goes straight to the
 * descriptor and changes neither buffer, offset nor CRC, so a caller flushes first when the order
 * of writes matters.
 */
#include "scanner/file/output.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "scanner/file/crc32.hpp"
#include "scanner/file/errors.hpp"
#include "scanner/file/layout.hpp"
#include "scanner/file/regular_file.hpp"

namespace skorvel {
namespace scanner {
namespace file {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 20;

// write may take fewer bytes than asked, so the loop goes on from where it stopped.
void write_all(int fd, const std::string& path, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            system_error(path, "cannot write");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
    fd_ = open_regular(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    buffer_.reserve(kBuffer);
}

Output::~Output() {
    if (fd_ >= 0) ::close(fd_);
}

void Output::write(const void* p, std::size_t n) {
    if (in_body_) crc_ = crc32(crc_, p, n);
    offset_ += n;
    const char* c = static_cast<const char*>(p);
    if (buffer_.size() + n > kBuffer) {
        // Flushed first, so that a large block written directly still lands after the bytes
        // buffered before it.
        flush();
        if (n >= kBuffer) {
            write_all(fd_, path_, c, n);
            return;
        }
    }
    buffer_.insert(buffer_.end(), c, c + n);
}

void Output::align() {
    static const char zeros[kAlign] = {};
    write(zeros, static_cast<std::size_t>(align_up(offset_) - offset_));
}

void Output::flush() {
    write_all(fd_, path_, buffer_.data(), buffer_.size());
    buffer_.clear();
}

void Output::write_at(std::uint64_t at, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, c, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            system_error(path_, "cannot write");
        }
        c += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
}

void Output::close() {
    flush();
    const int fd = fd_;
    // Cleared before the close, so that the destructor cannot close the same number again if this
    // throws.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) system_error(path_, "cannot close");
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
