/*
 * Maps a whole regular file for reading and hands it out as a shared object that unmaps it when
 * the last holder lets go. The size comes from the opened descriptor, and a failed stat or map
 * throws.
 */
#include "scanner/file/mapping.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner/file/errors.hpp"
#include "scanner/file/regular_file.hpp"

namespace skorvel {
namespace scanner {
namespace file {

std::shared_ptr<const Mapping> Mapping::open(const std::string& path) {
    // The mapping outlives the descriptor.
    Descriptor d{open_regular(path, O_RDONLY)};
    struct stat st;
    if (::fstat(d.fd, &st) != 0) system_error(path, "cannot stat");
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file gets a null pointer, which the destructor
    // skips.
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
