#include "scanner/file/mapping.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner/file/errors.hpp"

namespace skorvel {
namespace scanner {
namespace file {

void system_error(const std::string& path, const char* doing) {
    const int e = errno;
    throw FileError(FileError::Kind::os, e, path, std::string(doing) + ": " + std::strerror(e));
}

namespace {

// Closes the descriptor when it goes: the mapping outlives it.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::shared_ptr<const Mapping> Mapping::open(const std::string& path) {
    Descriptor d{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (d.fd < 0) system_error(path, "cannot open");
    struct stat st;
    if (::fstat(d.fd, &st) != 0) system_error(path, "cannot stat");
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        system_error(path, "not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::shared_ptr<const Mapping>(new Mapping(path, nullptr, 0));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, d.fd, 0);
    if (p == MAP_FAILED) system_error(path, "cannot map");
    return std::shared_ptr<const Mapping>(new Mapping(path, static_cast<const unsigned char*>(p), size));
}

Mapping::~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
