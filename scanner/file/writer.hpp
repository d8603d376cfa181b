// The writer: sorted inputs merged into a new gazetteer file in one pass
// (records and index written, keys and word prefixes counted), then the
// written records read back to fill the two Bloom filters on threads, then
// the bits and the header. It holds the index, the bit arrays (once per
// thread) and buffers, never every key. Runs without the interpreter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skorvel {
namespace scanner {
namespace file {

struct WriteRequest {
    std::string path;
    std::vector<std::string> inputs;
    std::string meta;
    double error_rate = 0.001;
    std::size_t threads = 1;
};

struct WriteSummary {
    std::uint64_t keys = 0;
    std::uint64_t prefixes = 0;  // distinct word prefixes, as estimated for sizing
    std::uint64_t bytes = 0;
    std::uint64_t window = 0;
    std::uint64_t blocks = 0;
    int main_entries = 0;
    int prefix_entries = 0;
};

// Throws FileError (the input or output named) or std::bad_alloc.
WriteSummary write_file(const WriteRequest& request);

// len(key.decode().split()): Python's white space, from UTF-8 bytes.
std::size_t count_words(const std::string& key) noexcept;

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
