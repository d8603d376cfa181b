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
    double error_rate = 0.0;         // the main filter's, as asked
    double prefix_error_rate = 0.0;  // the prefix filter's: see prefix_rate
};

// The prefix filter's rate for `entries` prefixes: `error` when libbloom's
// int bit count holds the filter, else about the smallest rate that
// fits (a rate a few percent lower would not). The prefix filter only stops runs from growing; the main filter
// and the exact store decide every answer, so a higher rate there costs
// tests, never answers. The main filter's rate is never raised: a list it
// cannot hold is refused.
double prefix_rate(int entries, double error) noexcept;

// Throws FileError (the input or output named) or std::bad_alloc.
WriteSummary write_file(const WriteRequest& request);

// len(key.decode().split()): Python's white space, from UTF-8 bytes.
std::size_t count_words(const std::string& key) noexcept;

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
