// The file being written: buffered, in order, with the running check value
// of what is written once the body starts; the header goes last, in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skorvel {
namespace scanner {
namespace file {

class Output {
public:
    // Creates (or truncates) the file; throws FileError.
    explicit Output(std::string path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(const void* p, std::size_t n);
    // Zeros up to the next section boundary.
    void align();
    std::uint64_t offset() const noexcept { return offset_; }

    // What is written from here on counts towards body_crc().
    void start_body() noexcept { in_body_ = true; }
    std::uint32_t body_crc() const noexcept { return crc_; }

    // Writes out what is buffered.
    void flush();
    // Writes n bytes at `at`, past the buffer (the header, at the end).
    void write_at(std::uint64_t at, const void* p, std::size_t n);
    // Flushes and closes, reporting a failed close (a full disk may tell only there).
    void close();

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;
    std::uint32_t crc_ = 0;
    bool in_body_ = false;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
