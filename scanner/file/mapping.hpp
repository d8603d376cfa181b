// A file mapped read-only and shared (MAP_SHARED), so that every process
// scanning it shares its pages through the page cache and pages are read
// as a scan touches them. Owned by shared_ptr: a scan holding the arrays
// keeps the mapping after its gazetteer goes.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace skorvel {
namespace scanner {
namespace file {

class Mapping {
public:
    // Maps the whole file; throws FileError (OSError) when it cannot.
    static std::shared_ptr<const Mapping> open(const std::string& path);

    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    const unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    const std::string& path() const noexcept { return path_; }

private:
    Mapping(std::string path, const unsigned char* data, std::size_t size) noexcept
        : path_(std::move(path)), data_(data), size_(size) {}

    std::string path_;
    const unsigned char* data_;  // null for an empty file
    std::size_t size_;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
